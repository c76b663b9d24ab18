#pragma once
// The frame shared by the news score file and the mail filters: a filter file read once into memory, the
// selection of its sections for a name (a group, a mail filter section), the parsed lines of the selected
// sections, and the pattern forms and tests both kinds of line use.
//
// File frame (one item per line, blanks and TABs at both ends ignored, empty lines skipped):
//   a filter line (each kind says which lines are its own)  used while a section is selected
//   "[" pattern list "]"   section header; the first "]" outside braces closes it
//   "#..." or ";..."       comment
//   anything else          logged and ignored
// Pattern list of a header: patterns separated by blanks or TABs, each optionally prefixed "+" (must match)
// or "-" (must not match): "{regex}", "\"quoted text\"" or plain text. Text matches as a case-insensitive
// substring of the name, "*" matches every name; a header matches when every "+" matches, no "-" matches
// and, if there are patterns without prefix, at least one of them matches.
//
// Thread safety: a filter object belongs to one thread (its regex wrappers keep match state).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/PCRE.h"

namespace tolvane {

// One pattern of a section header or a filter line.
struct TFilterPatternBase {
  char prefix = ' ';   // ' ' optional, '+' must match, '-' must not match
  bool regex = false;  // `text` is a regular expression (written "{...}")
  std::string text;    // without its delimiters
};

// How reading one pattern text went.
enum class TPatternScan { kOk, kEmpty, kUnclosed };

// Reads the pattern proper at the front of *rest, which must not begin with a blank: "{...}" (braces inside
// are counted, the outer pair is removed), "\"...\"" (up to the next double quote) or plain text up to the
// next blank or TAB. With `numeric`, plain text beginning with "%" is a comparison whose operator may be
// followed by blanks, which are dropped ("%> 100" gives "%>100"). Sets pattern->regex and pattern->text
// (for kUnclosed the text after the opening delimiter) and moves *rest behind what was read.
TPatternScan ScanPatternText(std::string_view* rest, bool numeric, TFilterPatternBase* pattern);
// "{text}" for a regular expression, the text in double quotes when it holds a blank or TAB or begins with "{",
// else the text.
std::string PatternTextForm(const TFilterPatternBase& pattern);
// Whether a text pattern begins with what the parser would take for a prefix, a field or a comment ("+", "-",
// "@", "#", ";"): the text forms then write it after its field ("@Subject:-text"), where it is read as text.
bool PatternTextNeedsField(const TFilterPatternBase& pattern);
// The text without leading blanks and TABs.
std::string_view SkipBlanks(std::string_view text);
// Up to (not including) the first blank or TAB.
std::string_view FirstWord(std::string_view text);
// ASCII case-insensitive substring test; the empty needle is found everywhere.
bool ContainsNoCase(std::string_view haystack, std::string_view needle);
// The comparison "%>n", "%<n" or "%=n" of the value (trimmed, read as a decimal integer, 0 when it is not
// one) with n (up to nine characters after the operator, 0 when not a number). False for another operator
// and for a pattern shorter than `minLength`.
bool MatchNumericPattern(std::string_view pattern, std::string_view value, size_t minLength);

// The prefix rule of a pattern list: a "+" pattern that does not match or a "-" pattern that matches fails
// the list at once; if there are patterns without prefix, at least one must match (once one has matched,
// the others are not tested). `test(pattern)` gives true, false, or -1 for a pattern to be skipped.
template <class Pattern, class Test>
bool MatchPatternList(const std::vector<Pattern>& patterns, Test&& test) {
  bool hasOptional = false;
  bool optionalMatched = false;
  for (const Pattern& p : patterns) {
    if (p.prefix == ' ') {
      hasOptional = true;
      if (optionalMatched) continue;
    }
    const int result = test(p);
    if (result < 0) continue;
    if (p.prefix == '+' && result == 0) return false;
    if (p.prefix == '-' && result != 0) return false;
    if (p.prefix == ' ' && result != 0) optionalMatched = true;
  }
  return !hasOptional || optionalMatched;
}

// The pattern list of a filter line, appended to *patterns: patterns separated by blanks or TABs, a "#" or ";"
// after the first pattern starting a comment to the end of the line. Each pattern starts as a copy of `blank`
// (the line's default field), takes an optional "+" or "-" prefix and an optional "@name:" that names another
// field, and then the pattern proper. `atField(name, &pattern)` is given the name with its colon ("From:") and
// returns the failure reason for a name it does not take, else ""; `scan(&rest, &pattern)` reads the pattern
// proper (rest does not begin with a blank) and returns false when it is not closed. Returns the failure
// reason, or "" when the list parsed and holds at least one pattern.
template <class Pattern, class AtField, class Scan>
std::string ParsePatternList(std::string_view rest, const Pattern& blank, std::vector<Pattern>* patterns,
                             AtField&& atField, Scan&& scan) {
  for (rest = SkipBlanks(rest); !rest.empty(); rest = SkipBlanks(rest)) {
    if (!patterns->empty() && (rest[0] == '#' || rest[0] == ';')) break;
    Pattern p = blank;
    if (rest[0] == '+' || rest[0] == '-') {
      p.prefix = rest[0];
      rest.remove_prefix(1);
    }
    if (!rest.empty() && rest[0] == '@') {
      const std::string_view word = FirstWord(rest);
      const size_t colon = word.find(':');
      if (colon == std::string_view::npos || colon == 1) return "missing: \"fieldname:\" on \"@\"";
      if (std::string reason = atField(word.substr(1, colon), &p); !reason.empty()) return reason;
      rest.remove_prefix(colon + 1);
    }
    if (rest.empty() || rest[0] == ' ' || rest[0] == '\t') return "missing: pattern";
    if (!scan(&rest, &p)) return "missing: pattern/-delimiter";
    patterns->push_back(std::move(p));
  }
  return patterns->empty() ? "missing: pattern" : "";
}

// One parsed filter line of a selected section.
class TFilterLineBase {
 public:
  TFilterLineBase() = default;
  virtual ~TFilterLineBase() = default;
  TFilterLineBase(const TFilterLineBase&) = delete;
  TFilterLineBase& operator=(const TFilterLineBase&) = delete;

  // Parses the (trimmed) line; false with a reason the kind of line keeps.
  virtual bool Parse(std::string_view text) = 0;
  // The line as the logs and explanations show it.
  virtual std::string TextForm() const = 0;
};

class TFiltersBase {
 public:
  // Reads the whole file when it exists; a read error is logged at Warning and leaves no lines.
  explicit TFiltersBase(std::string fileName);
  virtual ~TFiltersBase();
  TFiltersBase(const TFiltersBase&) = delete;
  TFiltersBase& operator=(const TFiltersBase&) = delete;

  // Parses a filter line and appends it to the active lines; its index, or -1 (logged) when it does not parse.
  virtual int ParseAndAddLine(std::string_view text) = 0;
  // True when the (trimmed, non-empty) line is a filter line of this kind.
  virtual bool IsFilterLine(std::string_view text) const = 0;
  // Clears the active lines and adds the filter lines of every section whose header matches `name`.
  virtual void SelectSections(std::string_view name);

  int Count() const { return static_cast<int>(lines_.size()); }
  // nullptr for an index out of range.
  const TFilterLineBase* Line(int index) const;
  void Delete(int index);
  void Clear() { lines_.clear(); }
  // The text form of each active line followed by CR LF.
  std::string ActiveLinesText() const;

  const std::string& FileName() const { return fileName_; }
  const std::vector<std::string>& FileLines() const { return fileLines_; }

  // True when the section header line ("[" ... "]") matches the name. Errors in the header are logged.
  bool SectionMatches(std::string_view headerLine, std::string_view name);
  // The test of one line pattern against a value: a regular expression anywhere in the value, without
  // regard to case (a compile error is logged and counts as no match); text beginning with "%" a numeric
  // comparison (MatchNumericPattern with `numericMinLength`); otherwise an empty value matches only "*",
  // "*" matches every value and other text matches as a case-insensitive substring.
  bool MatchPattern(const TFilterPatternBase& pattern, std::string_view value, size_t numericMinLength);

 protected:
  int AddLine(std::unique_ptr<TFilterLineBase> line);

 private:
  // Regex match through `matcher`, compiling only when the pattern differs from the last one compiled.
  bool RegexFind(TPCRE& matcher, std::string* compiled, std::string_view pattern, std::string_view subject);

  std::string fileName_;
  std::vector<std::string> fileLines_;
  std::vector<std::unique_ptr<TFilterLineBase>> lines_;  // the active lines, in file order
  TPCRE sectionMatcher_{false, kPcreCaseless};
  TPCRE lineMatcher_{false, kPcreCaseless};
  std::string sectionCompiled_;  // the pattern now compiled in sectionMatcher_ ("" when none)
  std::string lineCompiled_;     // the same for lineMatcher_
};

}  // namespace tolvane
