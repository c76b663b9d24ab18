/*
 * Collects the helpers shared by the rest of the program: splitting and converting text, wildcard
 * matching, syntax checks for mail and news names, small file operations, and the making of
 * message identifiers. Text is handled as bytes, and letter case is changed or ignored for ASCII
 * letters only, so results do not depend on a locale. Most routines keep no state. The exception
 * is the identifier generator, where one process-wide TMidCounter, guarded by its own mutex,
 * numbers the identifiers made within the same second.
 */
#include "core/Utils.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/TimeZone.h"

namespace tolvane {
namespace {

// The cast matters where char is signed: without it, bytes from 0x80 up would be negative, count
// as blank and be trimmed away.
bool IsCtlOrBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool IsAsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// ---- TParser ------------------------------------------------------------------------------------------------

void TParser::Clear() {
  items_.clear();
  text_.clear();
}

void TParser::Parse(std::string_view text, char sep) { Split(text, sep, false); }

void TParser::ParseQuoted(std::string_view text, char sep) { Split(text, sep, true); }

// Cuts one field per round off the front of `rest`. An empty text gives no items, and a separator
// at the very end adds no empty item: "a,b," gives two.
void TParser::Split(std::string_view text, char sep, bool quoted) {
  text_.assign(text);
  items_.clear();
  const bool blankSep = sep == ' ';
  std::string_view rest = text;
  // Trimming here and after each field makes a run of blanks count as one separator: "a  b" gives
  // two items. With other separators empty fields are kept, so "a,,b" gives three.
  if (blankSep) rest = TrimView(rest);
  while (!rest.empty()) {
    const size_t p = rest.find(sep);
    if (p == std::string_view::npos) {
      std::string_view last = rest;
      // The last field loses one quote at each end, each independently, so an unclosed `"abc`
      // still gives abc.
      if (quoted) {
        if (!last.empty() && last.front() == '"') last.remove_prefix(1);
        if (!last.empty() && last.back() == '"') last.remove_suffix(1);
      }
      items_.emplace_back(last);
      break;
    }
    std::string field(rest.substr(0, p));
    rest.remove_prefix(p + 1);
    if (quoted && !field.empty() && field.front() == '"') {
      field.erase(0, 1);
      if (field.empty() || field.back() != '"') {
        // The quoted field goes on past the separator up to the closing quote, its blanks kept exactly.
        field += ' ';
        // Example with a blank separator: `"a b" c` is first cut to `"a`. The separator is put
        // back, the text up to the closing quote is added to give `a b`, and `c` remains for the
        // next round. Without a closing quote the field takes all the rest.
        const size_t q = rest.find('"');
        if (q == std::string_view::npos) {
          field += rest;
          rest = {};
        } else {
          field += rest.substr(0, q);
          rest.remove_prefix(q + 1);
        }
      } else {
        field.pop_back();
      }
    }
    items_.push_back(std::move(field));
    if (blankSep) rest = TrimView(rest);
  }
}

std::string TParser::Item(int index, std::string_view def) const {
  if (index < 0 || index >= Count()) return std::string(def);
  return items_[static_cast<size_t>(index)];
}

// `def` covers only an index out of range; an item that exists but is not a number gives 0.
int32_t TParser::ItemInt(int index, int32_t def) const {
  if (index < 0 || index >= Count()) return def;
  return SafeStrToInt(items_[static_cast<size_t>(index)]);
}

std::string TParser::ParseItem(int index, std::string_view def, std::string_view text, char sep) {
  TParser p;
  p.Parse(text, sep);
  return p.Item(index, def);
}

// ---- Text routines ------------------------------------------------------------------------------------------

bool TryStrToInt(std::string_view text, int32_t* out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') {  // from_chars takes "-" but not "+"
    ++b;
    // Without this test "+-5" would be read as -5, because from_chars accepts the minus sign
    // itself.
    if (b == e || *b == '-') return false;
  }
  int32_t v = 0;
  auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e) return false;
  *out = v;
  return true;
}

int32_t SafeStrToInt(std::string_view text) { return StrToIntDef(text, 0); }

int32_t StrToIntDef(std::string_view text, int32_t def) {
  int32_t v = def;
  return TryStrToInt(text, &v) ? v : def;
}

// Positions count from 1: CopyStr("abcdef", 3, 2) is "cd". A position of 0 or past the end gives
// an empty view, and a count that is too large stops at the end. The result points into `text` and
// must not outlive it.
std::string_view CopyStr(std::string_view text, size_t pos, size_t count) {
  if (pos < 1 || pos > text.size()) return {};
  return text.substr(pos - 1, count);
}

std::string UpperCase(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string LowerCase(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int Sign(int64_t value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

// Removes blanks and tabs only, whereas TrimView also removes line ends and other control
// characters.
std::string TrimWhSpace(std::string_view text) {
  while (!text.empty() && IsBlankOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrTab(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Returns a part of the caller's text without copying, so that text must outlive the result; Trim
// makes a copy.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsCtlOrBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsCtlOrBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Trim(std::string_view text) { return std::string(TrimView(text)); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char x = text[i], y = prefix[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// With equal lengths, a prefix match is a match of the whole text.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && StartsWithNoCase(a, b); }

// Returns a position counted from 1, as CopyStr expects, so 0 is free to mean that there is none.
size_t PosWhSpace(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (IsBlankOrTab(text[i])) return i + 1;
  return 0;
}

std::string FillText(std::string text, std::initializer_list<std::string> args) {
  size_t from = 0;
  for (const std::string& a : args) {
    const size_t pos = text.find("%s", from);
    if (pos == std::string::npos) break;
    text.replace(pos, 2, a);
    // The search goes on behind the inserted text, so a "%s" inside an argument is not filled by
    // the next one. Surplus arguments are ignored and surplus "%s" stay in the text.
    from = pos + a.size();
  }
  return text;
}

std::string ReplaceChar(std::string_view text, char from, char to) {
  std::string s(text);
  for (char& c : s)
    if (c == from) c = to;
  return s;
}

namespace {

// One pattern element of WildMatch starting at `p` (not a star): sets *end past it and tells whether it
// matches the byte c. Every element matches exactly one byte, which lets the matcher backtrack to the last
// star only and stay within text × pattern steps.
bool WildElementMatches(std::string_view pat, size_t p, unsigned char c, size_t* end) {
  // Reads pattern bytes as unsigned, like `c`, so that ranges also work for bytes from 0x80 up.
  const auto at = [&](size_t i) { return static_cast<unsigned char>(pat[i]); };
  switch (pat[p]) {
    case '?':
      *end = p + 1;
      return true;
    case '\\':
      if (p + 1 >= pat.size()) {  // a lone "\" at the end stands for itself
        *end = p + 1;
        return c == '\\';
      }
      *end = p + 2;
      return c == at(p + 1);
    case '[': {
      size_t i = p + 1;
      bool negate = false;
      // Only a "^" directly after "[" negates the set; further on it is an ordinary member.
      if (i < pat.size() && pat[i] == '^') {
        negate = true;
        ++i;
      }
      bool matched = false;
      int prev = -1;  // the last single member, the start of a possible range
      // In first place "]" and "-" are members, so "[]a]" matches "]" or "a". Without this the "]"
      // would close an empty set.
      if (i < pat.size() && (pat[i] == ']' || pat[i] == '-')) {
        matched = c == at(i);
        prev = at(i);
        ++i;
      }
      while (i < pat.size() && pat[i] != ']') {
        // A "-" forms a range only between a previous member and a following one; in "[a-]" it
        // stands for itself. In "[a-f]", "a" is first taken as a single member, then the range a
        // to f is tested.
        if (pat[i] == '-' && prev >= 0 && i + 1 < pat.size() && pat[i + 1] != ']') {
          if (c >= prev && c <= at(i + 1)) matched = true;
          // The end of a range can start the next one: "[a-c-e]" covers a to c and c to e.
          prev = at(i + 1);
          i += 2;
        } else {
          if (c == at(i)) matched = true;
          prev = at(i);
          ++i;
        }
      }
      *end = i < pat.size() ? i + 1 : i;  // an unclosed set runs to the end of the pattern
      return matched != negate;
    }
    default:
      *end = p + 1;
      return c == at(p);
  }
}

}  // namespace

// The pattern must cover the whole text, and case counts. With "aab" and "*ab" the star first
// swallows nothing: "a" matches, then "b" fails on the second "a". The star then swallows one
// byte, matching restarts behind it, and "ab" fits to the end.
bool WildMatch(std::string_view text, std::string_view pattern) {
  size_t t = 0, p = 0;
  size_t starP = std::string_view::npos;  // pattern position after the last star seen
  size_t starT = 0;                       // text position that star currently swallows up to
  for (;;) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;  // a final star takes the rest
      starP = p;
      starT = t;
      continue;
    }
    if (t == text.size()) return p == pattern.size();  // text ran out: no later star position can help
    size_t end = p;
    if (p < pattern.size() && WildElementMatches(pattern, p, static_cast<unsigned char>(text[t]), &end)) {
      p = end;
      ++t;
      continue;
    }
    // Without an earlier star there is no other way to line up the two, so the mismatch is final.
    if (starP == std::string_view::npos) return false;
    t = ++starT;  // let the last star swallow one byte more
    p = starP;
  }
}

// Accepts printable ASCII other than the blank and the listed special characters. The dot is among
// those, so IsDotAtom has to handle it itself.
bool IsAtomChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u < 33 || u > 126) return false;
  return std::string_view("()<>@,;:\\\".[]").find(c) == std::string_view::npos;
}

bool IsDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char prev = 0;
  for (char c : text) {
    if (c == '.') {
      // Two dots in a row would enclose an empty atom; the first line already excludes a dot at
      // either end.
      if (prev == '.') return false;
    } else if (!IsAtomChar(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

// Each label must begin with a letter or digit and may go on with "+", "-" and "_" as well. A
// single label without any dot passes too.
bool IsDottedName(std::string_view text) {
  if (text.empty()) return false;
  bool labelStart = true;
  for (char c : text) {
    if (labelStart) {
      if (!IsAsciiLetterOrDigit(c)) return false;  // also rejects a leading or doubled dot
      labelStart = false;
    } else if (c == '.') {
      labelStart = true;
    } else if (!IsAsciiLetterOrDigit(c) && c != '+' && c != '-' && c != '_') {
      return false;
    }
  }
  return !labelStart;  // no trailing dot
}

bool IsValidMessageID(std::string_view mid) {
  // The shortest form that passes is "<a@b>", five bytes.
  if (mid.size() < 5 || mid.front() != '<' || mid.back() != '>') return false;
  const std::string_view inner = mid.substr(1, mid.size() - 2);
  for (char c : inner) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '<' || c == '>') return false;
  }
  const size_t at = inner.find('@');
  // Needs text before the first "@" and after the last one. Several "@" are accepted, as in
  // "<a@b@c>".
  return at != std::string_view::npos && at > 0 && inner.rfind('@') + 1 < inner.size();
}

// Replaces control characters other than the tab one for one, so the length stays the same and a
// line break within the text cannot split the log entry.
std::string PrintableForLog(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) c = '?';
  }
  return out;
}

std::string ExtractDisplayName(std::string_view address) {
  std::string_view name;
  const size_t open = address.find('(');
  if (open != std::string_view::npos) {
    name = address.substr(open + 1);
    const size_t close = name.find(')');
    if (close != std::string_view::npos) name = name.substr(0, close);
  } else {
    const size_t lt = address.find('<');
    // The part before "<" counts as a name only if it is at least four bytes long, including the
    // blank; otherwise the whole address is used.
    name = lt != std::string_view::npos && lt >= 4 ? TrimView(address.substr(0, lt)) : address;
    if (!name.empty() && name.front() == '"') name.remove_prefix(1);
    if (!name.empty() && name.back() == '"') name.remove_suffix(1);
  }
  name = TrimView(name);
  return std::string(name.empty() ? address : name);
}

// ---- File and system routines -------------------------------------------------------------------------------

void AppendListToFile(const std::vector<std::string>& lines, const std::string& fileName) {
  std::string data;
  for (const std::string& l : lines) {
    data += l;
    data += "\r\n";
  }
  (void)platform::AppendToFile(fileName, data);
}

void WriteLineToNewFile(const std::string& fileName, std::string_view text) {
  std::string data(text);
  data += "\r\n";
  (void)platform::WriteFileAtomic(fileName, data);
}

void AppendLineToFile(const std::string& fileName, std::string_view text) {
  std::string data(text);
  data += "\r\n";
  (void)platform::AppendToFile(fileName, data);
}

// Creates missing directories first, then the empty file. An existing file, or a directory of that
// name, is left alone.
void EnsureFileExists(const std::string& fileName) {
  const std::string dir = platform::ExtractFilePath(fileName);
  if (!dir.empty()) (void)platform::ForceDirectories(dir);
  if (!platform::FileExists(fileName) && !platform::DirectoryExists(fileName))
    (void)platform::AppendToFile(fileName, "");
}

// Backtracks to the last star as WildMatch does, but knows only "*" and "?"; brackets and
// backslashes are ordinary characters. Case counts.
bool FileMaskMatch(std::string_view name, std::string_view mask) {
  // Follows the Windows convention that "*.*" means every name, even one without a dot.
  if (mask == "*.*") return true;
  size_t t = 0, p = 0, starP = std::string_view::npos, starT = 0;
  for (;;) {
    if (p < mask.size() && mask[p] == '*') {
      while (p < mask.size() && mask[p] == '*') ++p;
      if (p == mask.size()) return true;
      starP = p;
      starT = t;
      continue;
    }
    if (t == name.size()) return p == mask.size();
    if (p < mask.size() && (mask[p] == '?' || mask[p] == name[t])) {
      ++p;
      ++t;
      continue;
    }
    if (starP == std::string_view::npos) return false;
    t = ++starT;
    p = starP;
  }
}

namespace {

// Calls fn(path) for each entry (not a directory, name not beginning with ".") that matches the file name or
// its mask, until fn returns true. Returns whether fn returned true.
template <typename Fn>
bool ForEachMatchingFile(const std::string& fileName, Fn fn) {
  const std::string dir = platform::ExtractFilePath(fileName);
  const std::string mask = platform::ExtractFileName(fileName);
  if (mask.empty()) return false;
  // A plain name is tested directly without listing the directory. Wildcards are looked for in the
  // file name only, not in the directory part.
  if (mask.find_first_of("*?") == std::string::npos) {
    if (mask.front() == '.' || !platform::FileExists(fileName)) return false;
    return fn(fileName);
  }
  // "./" is used for the listing alone; the paths passed to fn keep the form the caller gave,
  // without a directory.
  for (const std::string& name : platform::ListDirectory(dir.empty() ? "./" : dir)) {
    if (name.empty() || name.front() == '.' || !FileMaskMatch(name, mask)) continue;
    const std::string path = dir + name;
    if (!platform::FileExists(path)) continue;
    if (fn(path)) return true;
  }
  return false;
}

}  // namespace

int64_t FileSizeByName(const std::string& fileName) {
  int64_t size = 0;
  ForEachMatchingFile(fileName, [&](const std::string& path) {
    size = platform::FileSize(path);
    // Stops at the first match, so a mask gives the size of one file in listing order and not a
    // sum.
    return true;
  });
  // No match and a negative size from the platform both come out as 0.
  return size < 0 ? 0 : size;
}

bool FileMatchExists(const std::string& fileName) {
  return ForEachMatchingFile(fileName, [](const std::string&) { return true; });
}

std::string WindowsDir() { return "/etc/"; }
std::string SystemDir() { return "/usr/lib/"; }

// ---- Identifiers and hashing --------------------------------------------------------------------------------

namespace {

// Builds the usual table for the reflected CRC-32 polynomial at compile time, one entry per byte
// value.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// One counter for the whole process, built on first use; the language makes that construction
// thread-safe.
TMidCounter& MidCounter() {
  static TMidCounter counter;
  return counter;
}

// Seconds of the local clock since 1991-05-05 04:00:00, rounded to the nearest second. Kept in 32 bits by
// wrapping, so the generator never fails.
int32_t MidSecond() {
  const int64_t ms = platform::UnixNowMs();
  const platform::TZoneState z = platform::ZoneAtUnix(ms / 1000);
  // If the zone lookup fails the offset is 0, so UTC is used.
  const int64_t localMs = ms + (z.ok ? z.gmtoff * 1000 : 0);
  const int64_t local = (localMs + 500) / 1000;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(local - 673416000)));
}

}  // namespace

// Starts at 0 and does not invert the result, so the values differ from the common CRC-32 as zlib
// computes it. An empty text gives 0.
uint32_t StrCrc32(std::string_view text) {
  uint32_t crc = 0;
  for (char ch : text) crc = kCrcTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::string ToBase32(uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  // Seven digits hold 35 bits, enough for any 32-bit value.
  char buf[8];
  size_t n = 0;
  // Runs at least once, so 0 gives "0". The lowest digit comes first and the return reverses them:
  // 1000 is 31 * 32 + 8 and gives "v8".
  do {
    buf[n++] = kDigits[value & 31];
    value >>= 5;
  } while (value != 0);
  return std::string(std::make_reverse_iterator(buf + n), std::make_reverse_iterator(buf));
}

int32_t TMidCounter::Next(int32_t second) {
  std::lock_guard<std::mutex> guard(mutex_);
  return NextLocked(second);
}

// Reads the clock while holding the lock. Otherwise a thread could read second 100, wait while
// another counts second 101, and then restart at 1 for a second whose number 1 was already given
// out.
int32_t TMidCounter::Take(int32_t (*clock)(), int32_t* second) {
  std::lock_guard<std::mutex> guard(mutex_);
  *second = clock();
  return NextLocked(*second);
}

// The caller must hold mutex_. The count starts at 1 whenever the second differs from the previous
// call's, and rises by one while it stays the same.
int32_t TMidCounter::NextLocked(int32_t second) {
  if (second == lastSecond_) {
    ++counter_;
  } else {
    counter_ = 1;
    lastSecond_ = second;
  }
  return counter_;
}

std::string FormatMID(std::string_view domain, int32_t t, uint32_t threadId, int32_t counter) {
  std::string dom(domain.empty() ? std::string_view("FQDN-not-set") : domain);
  // A name without a dot, including the substitute for an empty one, is extended by ".h", eight
  // hexadecimal digits and ".invalid".
  if (dom.find('.') == std::string::npos) {
    // The signed thread id, second and counter mixed as 64-bit values, as the identifier format has it.
    const int64_t mix = static_cast<int64_t>(t) ^ static_cast<int64_t>(threadId) ^ static_cast<int64_t>(counter);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", StrCrc32(std::to_string(mix)));
    dom += ".h";
    dom += hex;
    dom += ".invalid";
  }
  std::string mid = "<";
  mid += ToBase32(static_cast<uint32_t>(t));
  mid += '.';
  mid += ToBase32(threadId);
  mid += '.';
  mid += std::to_string(counter);
  mid += '@';
  mid += dom;
  mid += '>';
  return mid;
}

std::string GenerateMID(std::string_view domain) {
  int32_t t = 0;
  // Take returns the counter together with the second it belongs to; reading the clock separately
  // here could pair a counter with the wrong second.
  const int32_t counter = MidCounter().Take(&MidSecond, &t);
  return FormatMID(domain, t, platform::ThreadId(), counter);
}

std::string GenerateUniqueToken() {
  std::string mid = GenerateMID("unique.invalid");
  const size_t at = mid.find('@');
  return mid.substr(1, at - 1);
}

}  // namespace tolvane
