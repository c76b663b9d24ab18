// Compiles patterns with PCRE2, runs them over byte strings and builds matching, extracting and
// splitting on top of that. A pattern has to be compiled before it is studied or searched, and a
// successful search leaves its end in startOffset_ for the next call to go on from. The capture
// readers combine the offsets in matchData_ with the view in subject_, so they speak of the latest
// search only. The width macro must stand before pcre2.h, which uses it to map its generic names
// to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/PCRE.h"

#include <pcre2.h>

#include <climits>

namespace tolvane {
namespace {

// The library's own bit values differ from the classic ones, so each bit is translated by itself:
// 0x0005 gives PCRE2_CASELESS | PCRE2_DOTALL. Bits without a line here are dropped silently.
uint32_t ToPcre2Options(uint32_t o) {
  uint32_t r = 0;
  if (o & kPcreCaseless) r |= PCRE2_CASELESS;
  if (o & kPcreMultiline) r |= PCRE2_MULTILINE;
  if (o & kPcreDotAll) r |= PCRE2_DOTALL;
  if (o & kPcreExtended) r |= PCRE2_EXTENDED;
  if (o & kPcreAnchored) r |= PCRE2_ANCHORED;
  if (o & kPcreDollarEndOnly) r |= PCRE2_DOLLAR_ENDONLY;
  if (o & kPcreUngreedy) r |= PCRE2_UNGREEDY;
  if (o & kPcreUtf8) r |= PCRE2_UTF;
  if (o & kPcreNoAutoCapture) r |= PCRE2_NO_AUTO_CAPTURE;
  return r;
}

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  // A negative result means there is no complete text for this code, so the bare number is
  // reported.
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

}  // namespace

TPCRE::TPCRE(bool autoStudy, uint32_t compileOptions) : autoStudy_(autoStudy), compileOptions_(compileOptions) {}

TPCRE::~TPCRE() {
  Free();
  // Freed here and not in Free, because the match data outlives a change of pattern.
  if (matchData_ != nullptr) pcre2_match_data_free(matchData_);
}

void TPCRE::Free() {
  if (code_ != nullptr) pcre2_code_free(code_);
  code_ = nullptr;
  studied_ = false;
}

void TPCRE::Compile(std::string_view pattern) {
  Free();
  int err = 0;
  PCRE2_SIZE errOffset = 0;
  // A default-constructed view has a null pointer; it compiles as the empty pattern.
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data() != nullptr ? pattern.data() : ""), pattern.size(),
                        ToPcre2Options(compileOptions_), &err, &errOffset, nullptr);
  if (code_ == nullptr) throw EPCRE("PCRE/compile: " + ErrorText(err));
  if (matchData_ == nullptr) {
    // The size is fixed and not taken from the pattern, so one block serves every later pattern
    // too.
    matchData_ = pcre2_match_data_create(kPairs, nullptr);
    if (matchData_ == nullptr) {
      // Code left without match data would pass the check in Exec and hand pcre2_match a null
      // block.
      Free();
      throw EPCRE("PCRE/compile: " + ErrorText(PCRE2_ERROR_NOMEMORY));
    }
  }
  startOffset_ = 0;
  matchCount_ = -1;
  if (autoStudy_) Study();
}

void TPCRE::Study() {
  if (code_ == nullptr) throw EPCRE("PCRE/study: .Study without .Compile");
  if (studied_) return;
  // A JIT failure (no JIT in this build, executable memory refused) leaves the interpreter in charge, which
  // gives the same results; it is not an error of the pattern.
  studied_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

bool TPCRE::Exec(std::string_view subject, int startOffset) {
  if (code_ == nullptr) throw EPCRE("PCRE/exec: .Exec without .Compile");
  if (subject.data() == nullptr) throw EPCRE("PCRE/exec: .Exec without Subject");
  subject_ = subject;
  if (startOffset != -1) startOffset_ = startOffset;
  // An offset equal to the size is valid, since a pattern such as "$" can match there. Any
  // negative value other than -1 ends here too.
  if (startOffset_ < 0 || static_cast<size_t>(startOffset_) > subject.size()) {
    matchCount_ = PCRE2_ERROR_BADOFFSET;
    return false;
  }
  matchCount_ = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                            static_cast<PCRE2_SIZE>(startOffset_), 0, matchData_, nullptr);
  if (matchCount_ < 0) return false;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(matchData_);
  startOffset_ = ov[1] > static_cast<PCRE2_SIZE>(INT_MAX) ? INT_MAX : static_cast<int>(ov[1]);
  return true;
}

bool TPCRE::Match(std::string_view pattern, std::string_view subject) {
  Compile(pattern);
  // Compile has just set the start offset to 0, so -1 means the beginning.
  return Exec(subject, -1);
}

int TPCRE::CaptureStart(int i) const {
  if (i < 0 || i >= matchCount_ || i >= kPairs || matchData_ == nullptr) return -1;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(matchData_);
  const PCRE2_SIZE s = ov[2 * i];
  // With "(a)|(b)" on "b" the count is 3 and group 1 is unset; on "a" the count is 2, so group 2
  // already fails the check above.
  if (s == PCRE2_UNSET || s > subject_.size()) return -1;
  return static_cast<int>(s);
}

int TPCRE::CaptureLength(int i) const {
  const int s = CaptureStart(i);
  if (s < 0) return 0;
  const PCRE2_SIZE e = pcre2_get_ovector_pointer(matchData_)[2 * i + 1];
  // The end can lie before the start when \K is used in a lookahead; the unsigned subtraction
  // below would then wrap.
  if (e == PCRE2_UNSET || e < static_cast<PCRE2_SIZE>(s) || e > subject_.size()) return 0;
  return static_cast<int>(e - static_cast<PCRE2_SIZE>(s));
}

std::string TPCRE::CaptureText(int i) const {
  const int s = CaptureStart(i);
  if (s < 0) return {};
  return std::string(subject_.substr(static_cast<size_t>(s), static_cast<size_t>(CaptureLength(i))));
}

namespace {
// Exec raises on a null pointer, so a default-constructed subject is searched as empty text.
std::string_view NonNull(std::string_view s) { return s.data() != nullptr ? s : std::string_view(""); }
}  // namespace

bool RegexMatch(std::string_view subject, std::string_view pattern, uint32_t options) {
  TPCRE re(false, options);
  re.Compile(pattern);
  return re.Exec(NonNull(subject), 0);
}

std::string RegexExtract(std::string_view subject, std::string_view pattern, uint32_t options) {
  TPCRE re(false, options);
  re.Compile(pattern);
  return re.Exec(NonNull(subject), 0) ? re.CaptureText(0) : std::string();
}

void RegexExtractAll(std::string_view subject, std::string_view pattern, uint32_t options,
                     std::vector<std::string>* out) {
  out->clear();
  TPCRE re(false, options);
  re.Compile(pattern);
  if (!re.Exec(NonNull(subject), 0)) return;
  // An unset group adds "", which keeps later groups in position: "(a)|(b)" on "b" gives "" and
  // "b".
  for (int i = 1; i < re.CaptureCount(); ++i) out->push_back(re.CaptureText(i));
}

void RegexSplit(std::string_view subject, std::string_view pattern, uint32_t options, std::vector<std::string>* out,
                int maxParts) {
  out->clear();
  subject = NonNull(subject);
  TPCRE re(false, options);
  re.Compile(pattern);
  size_t pos = 0;         // start of the next part
  size_t searchFrom = 0;  // where the next match may start
  const auto allowed = [&] {
    // The last slot is reserved for the rest: "a,b,c" split at "," with maxParts 2 gives "a" and
    // "b,c".
    return maxParts < 0 || static_cast<int64_t>(maxParts) - static_cast<int64_t>(out->size()) > 1;
  };
  while (pos < subject.size() && allowed() && searchFrom <= subject.size() &&
         re.Exec(subject, static_cast<int>(searchFrom))) {
    const size_t ms = static_cast<size_t>(re.CaptureStart(0));
    const size_t me = ms + static_cast<size_t>(re.CaptureLength(0));
    if (me == ms && ms == pos) {  // an empty match where the part begins: look one byte further on
      // Without this step the same empty match would be found forever. The part still begins at
      // pos, so an empty pattern cuts "abc" into "a", "b" and "c".
      searchFrom = pos + 1;
      continue;
    }
    out->emplace_back(subject.substr(pos, ms - pos));
    pos = me;
    searchFrom = pos;
  }
  // A separator at the very end leaves no rest, so "a,b," gives just "a" and "b" when there is no
  // limit.
  if (pos < subject.size()) out->emplace_back(subject.substr(pos));
  if (maxParts > 0)
    while (out->size() < static_cast<size_t>(maxParts)) out->emplace_back();
}

std::string RegexQuote(std::string_view text) {
  static constexpr std::string_view kSpecial = "!$()*+,-.:=?[\\]^{|}";
  std::string out;
  // Twice the size covers the worst case, where every byte gets a backslash.
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tolvane
