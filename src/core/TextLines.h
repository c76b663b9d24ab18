#pragma once
// Cutting a text into lines and joining lines into a text. Each rule a caller may need has one named function,
// so a file format says which rule it reads by the name it calls. Common to every splitting rule: line ends are
// not part of the lines, a last line without a line end counts, a line end at the very end of the text gives no
// empty last line, and the empty text has no lines.
//
//   LF rule        LF ends a line; one CR right before it is dropped; a lone CR stays inside the line.
//   any-end rule   CR LF, a lone LF and a lone CR each end a line.
//
// Thread safety: pure functions.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Calls fn(line) for each line of the LF rule, in order, while fn returns true. False when fn stopped it.
template <class Fn>
bool ForEachLfLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return false;
    pos = end + 1;
  }
  return true;
}

// One line of the any-end rule: [begin, end) is the line without its line end, `next` where the next one begins.
struct TLineSpan {
  size_t begin, end, next;
};
// The line of the any-end rule that begins at `from`; false at the end of the text.
inline bool NextAnyEndLine(std::string_view text, size_t from, TLineSpan* span) {
  const char* base = text.data();
  const size_t n = text.size();
  if (from >= n) return false;
  // The next LF, then a CR before it (which ends the line earlier): two memchr calls, not a byte loop.
  const void* lf = std::memchr(base + from, '\n', n - from);
  size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - base) : n;
  if (const void* cr = std::memchr(base + from, '\r', end - from); cr != nullptr)
    end = static_cast<size_t>(static_cast<const char*>(cr) - base);
  size_t next = end < n ? end + 1 : n;
  if (end < n && base[end] == '\r' && next < n && base[next] == '\n') ++next;
  *span = {from, end, next};
  return true;
}

// Calls fn(line) for each line of the any-end rule, in order, while fn returns true.
template <class Fn>
void ForEachAnyEndLine(std::string_view text, Fn&& fn) {
  TLineSpan span;
  for (size_t pos = 0; NextAnyEndLine(text, pos, &span); pos = span.next)
    if (!fn(text.substr(span.begin, span.end - span.begin))) return;
}

// The same for the text up to its first NUL byte (stored articles and mails end there).
template <class Fn>
void ForEachAnyEndLineToNul(std::string_view text, Fn&& fn) {
  if (const void* zero = std::memchr(text.data(), '\0', text.size()); zero != nullptr)
    text = text.substr(0, static_cast<size_t>(static_cast<const char*>(zero) - text.data()));
  ForEachAnyEndLine(text, fn);
}

// The lines of the LF rule.
std::vector<std::string> SplitLfLines(std::string_view text);
// The same lines as views into `text`, which must outlive them.
std::vector<std::string_view> SplitLfLineViews(std::string_view text);
// The lines of the LF rule, empty lines left out.
std::vector<std::string> SplitLfLinesNonEmpty(std::string_view text);
// As the LF rule, but every CR right before the LF is dropped ("a\r\r\n" gives "a").
std::vector<std::string> SplitLfLinesAllCr(std::string_view text);
// The lines of the any-end rule.
std::vector<std::string> SplitAnyEndLines(std::string_view text);
// The lines of the any-end rule of the text up to its first NUL byte (stored articles and mails end there).
std::vector<std::string> SplitAnyEndLinesToNul(std::string_view text);

// Every line followed by CR LF, the last one included.
std::string JoinCrLfLines(const std::vector<std::string>& lines);

}  // namespace tolvane
