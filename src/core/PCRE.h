#pragma once
// The one wrapper around the regular-expression library (PCRE2) used by every part of the system, and the
// free functions built on it. The wrapper owns the compiled pattern and its JIT code, keeps the offsets of
// the last match, and turns every library failure into an EPCRE with a fixed message prefix:
//   "PCRE/compile: " + the library's error text
//   "PCRE/study: .Study without .Compile"          "PCRE/exec: .Exec without .Compile"
//   "PCRE/exec: .Exec without Subject"
// Offsets are byte offsets from 0 into the subject.
//
// Thread safety: a TPCRE object belongs to one thread. The free functions create their own object per
// call, so they may be used from any thread at once.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace tolvane {

class EPCRE : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compile option bits as the settings and scripts give them (the classic PCRE values).
inline constexpr uint32_t kPcreCaseless = 0x0001;
inline constexpr uint32_t kPcreMultiline = 0x0002;
inline constexpr uint32_t kPcreDotAll = 0x0004;
inline constexpr uint32_t kPcreExtended = 0x0008;
inline constexpr uint32_t kPcreAnchored = 0x0010;
inline constexpr uint32_t kPcreDollarEndOnly = 0x0020;
inline constexpr uint32_t kPcreUngreedy = 0x0200;
inline constexpr uint32_t kPcreUtf8 = 0x0800;
inline constexpr uint32_t kPcreNoAutoCapture = 0x1000;

class TPCRE {
 public:
  // An empty wrapper: no pattern, match count -1, start offset 0. With autoStudy every pattern is prepared
  // for fast repeated matching (JIT) right after it compiles.
  explicit TPCRE(bool autoStudy = false, uint32_t compileOptions = 0);
  ~TPCRE();
  TPCRE(const TPCRE&) = delete;
  TPCRE& operator=(const TPCRE&) = delete;

  // Replaces the pattern. Raises EPCRE "PCRE/compile: ..." when it does not compile (the wrapper is empty
  // then). On success the start offset becomes 0 and the match count -1.
  void Compile(std::string_view pattern);
  // Prepares the pattern for fast matching. Raises EPCRE without a compiled pattern. When the JIT is not
  // available the pattern is matched by the interpreter, with the same results.
  void Study();
  // Searches the subject from `startOffset` (-1: the current start offset). Returns true on a match and
  // moves the start offset to the end of the whole match, so that repeated calls find the following
  // matches (a caller looping over an empty match must step on by itself). Returns false when there is no
  // match or the offset lies outside the subject. Raises EPCRE without a compiled pattern or when
  // subject.data() is null.
  // REQUIRES: the subject's bytes stay alive and unchanged while captures are read.
  bool Exec(std::string_view subject, int startOffset = -1);
  // Compile(pattern), then Exec(subject) from offset 0.
  bool Match(std::string_view pattern, std::string_view subject);

  // The library's result of the last Exec: the number of offset pairs set, 0 when more captures matched
  // than there is room for (13), negative when nothing matched; -1 after a compile.
  int MatchCount() const { return matchCount_; }
  int StartOffset() const { return startOffset_; }
  // The match count when above 0, else 0.
  int CaptureCount() const { return matchCount_ > 0 ? matchCount_ : 0; }
  // Capture i (0 = the whole match): start offset, length and text; -1, 0 and "" for i not below the match
  // count and for a capture group that took no part in the match.
  int CaptureStart(int i) const;
  int CaptureLength(int i) const;
  std::string CaptureText(int i) const;

 private:
  void Free();

  static constexpr int kPairs = 14;  // the whole match and 13 captured substrings

  pcre2_real_code_8* code_ = nullptr;             // owned, may be null
  pcre2_real_match_data_8* matchData_ = nullptr;  // owned, room for kPairs offset pairs
  bool studied_ = false;                          // JIT code present
  int matchCount_ = -1;
  std::string_view subject_;  // not owned: the subject of the last Exec
  int startOffset_ = 0;
  const bool autoStudy_;
  const uint32_t compileOptions_;
};

// True when the pattern matches anywhere in the subject. The Regex functions raise EPCRE for a pattern that
// does not compile.
bool RegexMatch(std::string_view subject, std::string_view pattern, uint32_t options);
// The whole match, or "".
std::string RegexExtract(std::string_view subject, std::string_view pattern, uint32_t options);
// Clears *out; on a match fills it with the captures 1 to count - 1.
void RegexExtractAll(std::string_view subject, std::string_view pattern, uint32_t options,
                     std::vector<std::string>* out);
// Clears *out and splits the subject at the matches of the pattern into at most maxParts parts (below 0: no
// limit), the last part holding the unsplit rest; with a positive maximum, empty parts are added up to
// maxParts. A pattern that matches the empty text splits between single bytes.
void RegexSplit(std::string_view subject, std::string_view pattern, uint32_t options, std::vector<std::string>* out,
                int maxParts);
// The text with a backslash before each of ! $ ( ) * + , - . : = ? [ \ ] ^ { | }, so that it matches itself.
std::string RegexQuote(std::string_view text);

}  // namespace tolvane
