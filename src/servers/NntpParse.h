#pragma once
// The parsers of the local NNTP server: each one a function from the client's text (and the group's numbers)
// to a result, with no other inputs, so that they can be tested by tables.
//
// Thread safety: all functions may be called from any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// A command line split at its first blank or tab: the command in upper case and the arguments (at most 512
// characters after the separator, trimmed of blanks and tabs).
struct TNntpCommandLine {
  std::string command;
  std::string args;
};
TNntpCommandLine SplitNntpCommand(std::string_view line);

// An article number as a client writes it: 0 when the text is empty or not all decimal digits; a number
// beyond the 32-bit range counts as the largest one, so a huge number never wraps round.
int32_t ParseArticleNumber(std::string_view text);

// The range of XOVER and XHDR: "n" is n..n, "n-m" n..m and "n-" n up to `high`; the result is cut to
// low..high, so that only numbers that can exist are walked. An empty result has from > to.
struct TNntpRange {
  int32_t from = 1;
  int32_t to = 0;
  bool Empty() const { return from > to; }
};
TNntpRange ParseNntpRange(std::string_view text, int32_t low, int32_t high);

// Whether a range of OVER, HDR and LISTGROUP is well formed: "n", "n-" or "n-m" (decimal digits), and, as
// the older commands take it, "-m" and "-".
bool IsNntpRangeSyntax(std::string_view text);

// A wildmat list (RFC 3977: patterns separated by ",", "!" in front to exclude): the last pattern that
// matches the name decides, and no matching pattern is no match. Ok() is false for a list with an empty item.
class TWildmatList {
 public:
  explicit TWildmatList(std::string_view text);
  bool Ok() const { return ok_; }
  bool Matches(std::string_view name) const;

 private:
  struct TItem {
    bool exclude;
    std::string pattern;
  };
  std::vector<TItem> items_;
  bool ok_ = true;
};

// The range of XPAT: "n" is n..n; with a "-" from the larger of n and low to the smaller of m and high (to
// high when m is missing); "-" alone is low..high. False for a range holding "@" (a Message-ID).
[[nodiscard]] bool ParseXpatRange(std::string_view text, int32_t low, int32_t high, TNntpRange* out);

// The time of a NEWGROUPS request ("yymmdd hhmmss [GMT]" and its variants) as "yyyymmddhhnnss" and as a
// date-time value; false when the arguments give no valid date and time.
[[nodiscard]] bool ParseNewgroupsTime(std::string_view args, std::string* stamp, double* when);

// Whether a list of group patterns (regular expressions separated by blanks, "!" in front to exclude) lets the
// group in: the first pattern found anywhere in the name (without regard to case) decides. A pattern that does
// not compile ends the walk with no match and its message in *error.
bool GroupPatternsMatch(std::string_view patterns, std::string_view group, std::string* error);

// True when a stored text (CR LF line ends) holds the empty line that ends its header; *head is then the text
// before that empty line.
bool FindHeaderPart(std::string_view text, std::string_view* head);

// Number of lines after the first empty line of a text (0 when there is none), counted as
// ForEachAnyEndLineToNul splits.
int32_t BodyLineCount(std::string_view text);

// A header value made fit for one overview field: every TAB, CR and LF becomes a blank.
std::string OverviewField(std::string_view value);

// The values of several header fields of `text` in one pass, without splitting the text into lines: for each
// name (with its colon, matched as a prefix ignoring case) the first header line that begins with it, its rest
// trimmed of blanks and tabs, and each continuation line after it trimmed and joined with one blank; as
// TArticle::GetHeader gives them (lines end at CR LF, CR or LF; the header ends at the first empty line; the
// text ends at a NUL). values[i] and found[i] belong to names[i]; found[i] is false (values[i] empty) when no
// line begins with the name.  REQUIRES: values and found hold names.size() elements.
void HeaderFields(std::string_view text, std::span<const std::string_view> names, std::string* values, bool* found);

}  // namespace tolvane
