#pragma once
// Small routines shared by every subsystem: splitting and trimming text, wildcard matching, syntax checks for
// mail and group names, small file routines, the string CRC-32, and the generators of Message-IDs and unique
// tokens. Date and time conversions live in core/DateTime.h.
//
// All text is 8-bit (one byte per character). Positions returned by these routines count from 1; 0 means
// "not found". None of the routines writes to the log, and none raises: bad input gives the documented
// default. Every routine works on any byte string, including empty ones and ones holding NUL bytes.
//
// Thread safety: every function may be called from any thread. The only shared state is the Message-ID
// generator's second and counter, which are guarded by a lock inside TMidCounter.
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// A string list filled by splitting a text at a separator character. Also keeps the text of the last split.
// Not thread-safe: one object belongs to one thread at a time.
class TParser {
 public:
  TParser() = default;

  // Clears the list and fills it with the fields of `text` split at `sep`. With a blank as separator, the
  // text is trimmed (every byte up to code 32 at both ends), runs of blanks count as one and no field is
  // empty. With any other separator empty fields are kept ("a,,b" gives "a", "", "b"), except after a final
  // separator ("a," gives only "a").
  void Parse(std::string_view text, char sep);
  // As Parse, but a field that begins with a double quote runs up to the next double quote, separators and
  // blanks inside kept exactly; the quotes are removed. The last field loses one leading and one trailing
  // double quote when present.
  void ParseQuoted(std::string_view text, char sep);

  // The item at `index` (from 0), or `def` when the index is out of range.
  std::string Item(int index, std::string_view def) const;
  // `def` when the index is out of range; otherwise SafeStrToInt of the item (a non-numeric item gives 0).
  int32_t ItemInt(int index, int32_t def) const;
  // Splits `text` with Parse into a temporary parser and returns its Item(index, def).
  static std::string ParseItem(int index, std::string_view def, std::string_view text, char sep);

  int Count() const { return static_cast<int>(items_.size()); }
  const std::vector<std::string>& Items() const { return items_; }
  const std::string& operator[](size_t i) const { return items_[i]; }  // REQUIRES: i < Count()
  const std::string& Text() const { return text_; }                    // the source text of the last split
  void Clear();
  void Add(std::string item) { items_.push_back(std::move(item)); }

 private:
  void Split(std::string_view text, char sep, bool quoted);

  std::vector<std::string> items_;
  std::string text_;
};

// ---- Text routines ------------------------------------------------------------------------------------------

// Parses the whole text as a decimal integer: optional "+" or "-", then digits, within the signed 32-bit
// range. False (and *out untouched) for anything else, including the empty text and surrounding blanks.
[[nodiscard]] bool TryStrToInt(std::string_view text, int32_t* out);
// The value TryStrToInt finds, 0 when the text is not a valid integer.
int32_t SafeStrToInt(std::string_view text);
// The value TryStrToInt finds, `def` when the text is not a valid integer.
int32_t StrToIntDef(std::string_view text, int32_t def);
// Delphi-style Copy: up to `count` bytes from position `pos` (from 1); "" when pos is beyond the end.
std::string_view CopyStr(std::string_view text, size_t pos, size_t count);
// ASCII upper and lower case (other bytes unchanged).
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
int Sign(int64_t value);  // -1, 0 or 1
// Without leading and trailing blanks and tabs (other control characters stay).
std::string TrimWhSpace(std::string_view text);
// Without every byte up to code 32 at both ends (the general trim of the system).
std::string Trim(std::string_view text);
// The same as a view into `text`.
std::string_view TrimView(std::string_view text);
// ASCII case-insensitive equality and prefix test (other bytes compare exactly).
bool SameText(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Position (from 1) of the first blank or tab, whichever comes first; 0 when there is none.
size_t PosWhSpace(std::string_view text);
std::string ReplaceChar(std::string_view text, char from, char to);
// The "%s" placeholders of a language text, filled in order with `args` (extra placeholders stay as they are).
std::string FillText(std::string text, std::initializer_list<std::string> args);
// Case-sensitive whole-text wildcard match: "*" any run (also none), "?" one byte, "[set]" and "[^set]" one
// byte of (or not of) the set with x-y byte ranges, where a "]" or "-" first in the set is a member and an
// unclosed set runs to the end of the pattern; "\" makes the next pattern byte literal (a "\" at the very end
// matches itself). Works in place; the work is bounded by text length × pattern length however many stars
// the pattern holds.
bool WildMatch(std::string_view text, std::string_view pattern);
// True for codes 33 to 126 except the RFC 822 specials ( ) < > @ , ; : \ " . [ ]
bool IsAtomChar(char c);
// One or more runs of atom characters joined by single dots.
bool IsDotAtom(std::string_view text);
// A newsgroup or domain name: labels joined by single dots, each beginning with an ASCII letter or digit and
// going on with letters, digits, "+", "-" or "_". The empty text is false.
bool IsDottedName(std::string_view text);
// The display name of a mail address: the text inside the first "(...)" when there is one; otherwise the text
// before "<" when "<" stands at position 5 or later (else the whole text) without one leading and one
// trailing double quote. The result is trimmed; an empty result gives the whole input back.
std::string ExtractDisplayName(std::string_view address);
// A Message-ID as it may be posted: "<" + local part + "@" + domain + ">", both parts non-empty, with no blank,
// control byte, "<" or ">" inside.
bool IsValidMessageID(std::string_view mid);
// untrusted text on its way into the log (command lines, user and group names, Message-IDs, header values):
// every control byte except TAB becomes "?", so that one event stays one line in the log file.
std::string PrintableForLog(std::string_view text);

// ---- File and system routines (they swallow their own I/O errors) -------------------------------------------

// Appends every line, each ended by CR LF, creating the file when missing.
void AppendListToFile(const std::vector<std::string>& lines, const std::string& fileName);
// Creates or replaces the file with the text followed by CR LF.
void WriteLineToNewFile(const std::string& fileName, std::string_view text);
// Appends the text followed by CR LF, creating the file when missing; does nothing when it cannot be opened.
void AppendLineToFile(const std::string& fileName, std::string_view text);
// Creates all missing directories of the path, then an empty file when the file does not exist.
void EnsureFileExists(const std::string& fileName);
// Size of the first file (not a directory) matching the name, which may hold "*" and "?" in its last
// component; 0 when there is none.
int64_t FileSizeByName(const std::string& fileName);
// True when at least one entry that is not a directory and whose name does not begin with "." matches the
// name, which may hold "*" and "?" in its last component.
bool FileMatchExists(const std::string& fileName);
// Directory-mask match as file listings use it: "*" any run, "?" one byte, everything else itself;
// "*.*" matches every name.
bool FileMaskMatch(std::string_view name, std::string_view mask);
// The system's configuration and library directories ("/etc/" and "/usr/lib/"), ending with "/".
std::string WindowsDir();
std::string SystemDir();

// ---- Identifiers and hashing --------------------------------------------------------------------------------

// CRC-32 over the bytes with the reflected polynomial 0xEDB88320, start value 0 and no final inversion
// ("abc" gives 0xCA6598D0, "123456789" gives 0x2DFD2D88).
uint32_t StrCrc32(std::string_view text);
// Base 32 with the digits "0123456789abcdefghijklmnopqrstuv", no leading zeros; 0 gives "0".
std::string ToBase32(uint32_t value);

// The second and the counter within that second that keep Message-IDs of one thread distinct.
// Thread safety: Next may be called from any thread.
class TMidCounter {
 public:
  TMidCounter() = default;
  TMidCounter(const TMidCounter&) = delete;
  TMidCounter& operator=(const TMidCounter&) = delete;
  // The counter for `second`: one more than the last when the second is the remembered one, else 1.
  int32_t Next(int32_t second);
  // Reads the second from `clock` and steps the counter in one locked step, so that the seconds seen stay in
  // clock order and no two callers get the same pair.
  int32_t Take(int32_t (*clock)(), int32_t* second);

 private:
  int32_t NextLocked(int32_t second);  // REQUIRES: mutex_ held

  std::mutex mutex_;
  int32_t lastSecond_ = 0;  // guarded by mutex_
  int32_t counter_ = 0;     // guarded by mutex_
};

// Builds "<" + ToBase32(t) + "." + ToBase32(threadId) + "." + counter + "@" + domain + ">". An empty domain
// becomes "FQDN-not-set"; a domain without "." gets ".h", eight lower-case hex digits of StrCrc32 of the
// decimal text of (t xor threadId xor counter), and ".invalid" appended.
std::string FormatMID(std::string_view domain, int32_t t, uint32_t threadId, int32_t counter);
// A new Message-ID with angle brackets: t counts local-clock seconds since 1991-05-05 04:00:00.
std::string GenerateMID(std::string_view domain);
// "time.thread.counter" of a new Message-ID: unique on this machine.
std::string GenerateUniqueToken();

}  // namespace tolvane
