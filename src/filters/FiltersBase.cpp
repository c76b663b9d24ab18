/*
 * Loads a filter file once, keeps its raw lines, and turns the sections that match a name into the
 * list of active filter lines. The constructor fills fileLines_; SelectSections then rebuilds the
 * active list from them without reading the file again, passing each header to SectionMatches and
 * each filter line to ParseAndAddLine. ScanPatternText cuts one pattern off a text, and
 * MatchPattern tests such a pattern as a regular expression, a numeric comparison or a plain
 * substring. Header and line patterns each have their own matcher and remembered pattern text, so
 * neither use makes the other compile again.
 */
#include "filters/FiltersBase.h"

#include <exception>

#include "core/Log.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "store/Article.h"

namespace tolvane {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The pattern list of a header line: the text after "[" up to the first "]" outside braces (the rest of the
// line when there is none).
std::string_view HeaderPatternList(std::string_view header) {
  // Drops the "[", so the header must not be empty; SectionMatches checks that first.
  header.remove_prefix(1);
  int depth = 0;
  for (size_t i = 0; i < header.size(); ++i) {
    const char c = header[i];
    // Braces are counted so that a "]" inside a regular expression does not end the list:
    // "[{a[0-9]} b]" gives "{a[0-9]} b". A "}" without an open brace is passed over and leaves the
    // depth at 0.
    if (c == '{')
      ++depth;
    else if (c == '}' && depth > 0)
      --depth;
    else if (c == ']' && depth == 0)
      return header.substr(0, i);
  }
  return header;
}

}  // namespace

std::string_view SkipBlanks(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  return text.substr(i);
}

std::string_view FirstWord(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !IsBlank(text[i])) ++i;
  return text.substr(0, i);
}

// Compares at every start position, folding ASCII letters only; an empty needle is found in any
// text.
bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && LowerAscii(haystack[i + k]) == LowerAscii(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// Takes one pattern from the front of *rest and moves *rest behind it. The caller skips leading
// blanks, since a blank at the front gives an empty word and kEmpty. Without a closing brace or
// quote, the remaining text becomes the pattern and *rest ends up empty.
TPatternScan ScanPatternText(std::string_view* rest, bool numeric, TFilterPatternBase* pattern) {
  std::string_view r = *rest;
  pattern->regex = false;
  pattern->text.clear();
  if (r.empty()) return TPatternScan::kEmpty;
  if (r[0] == '{') {
    pattern->regex = true;
    // Nested braces belong to the expression: "{a{2}}b" gives the text "a{2}" and leaves "b". The
    // first byte raises the depth to 1 and the scan returns at 0, so the depth cannot go negative.
    int depth = 0;
    for (size_t i = 0; i < r.size(); ++i) {
      if (r[i] == '{') {
        ++depth;
      } else if (r[i] == '}' && --depth == 0) {
        pattern->text = std::string(r.substr(1, i - 1));
        *rest = r.substr(i + 1);
        return pattern->text.empty() ? TPatternScan::kEmpty : TPatternScan::kOk;
      }
    }
    pattern->text = std::string(r.substr(1));
    *rest = {};
    return TPatternScan::kUnclosed;
  }
  if (r[0] == '"') {
    const size_t close = r.find('"', 1);
    if (close == std::string_view::npos) {
      pattern->text = std::string(r.substr(1));
      *rest = {};
      return TPatternScan::kUnclosed;
    }
    pattern->text = std::string(r.substr(1, close - 1));
    *rest = r.substr(close + 1);
    return pattern->text.empty() ? TPatternScan::kEmpty : TPatternScan::kOk;
  }
  // Blanks between the operator and its number are dropped, so "%> 100 x" is stored as "%>100" and
  // leaves " x". A "%" followed by a blank is read as a plain word.
  if (numeric && r[0] == '%' && r.size() >= 2 && !IsBlank(r[1])) {
    pattern->text = std::string(r.substr(0, 2));
    r = SkipBlanks(r.substr(2));
    const std::string_view number = FirstWord(r);
    pattern->text += number;
    *rest = r.substr(number.size());
    return TPatternScan::kOk;
  }
  const std::string_view word = FirstWord(r);
  pattern->text = std::string(word);
  *rest = r.substr(word.size());
  return word.empty() ? TPatternScan::kEmpty : TPatternScan::kOk;
}

std::string PatternTextForm(const TFilterPatternBase& pattern) {
  if (pattern.regex) return "{" + pattern.text + "}";
  // A text with a leading brace came in quoted (plain, it would open a regular expression), so it holds no
  // double quote and is quoted again.
  const std::string& t = pattern.text;
  if ((!t.empty() && t[0] == '{') || t.find_first_of(" \t") != std::string::npos) return "\"" + t + "\"";
  return t;
}

bool PatternTextNeedsField(const TFilterPatternBase& pattern) {
  return !pattern.regex && !pattern.text.empty() &&
         std::string_view("@+-#;").find(pattern.text[0]) != std::string_view::npos;
}

bool MatchNumericPattern(std::string_view pattern, std::string_view value, size_t minLength) {
  // A minLength of 3 rejects an operator without a number, which would otherwise compare with 0.
  if (pattern.size() < 2 || pattern.size() < minLength || pattern[0] != '%') return false;
  const int64_t have = SafeStrToInt(TrimView(value));
  // At most nine characters are read, so the number fits into 32 bits. Text that is not a valid
  // integer counts as 0 on either side.
  const int64_t want = SafeStrToInt(pattern.substr(2, 9));
  switch (pattern[1]) {
    case '>':
      return have > want;
    case '<':
      return have < want;
    case '=':
      return have == want;
    default:
      return false;
  }
}

TFiltersBase::TFiltersBase(std::string fileName) : fileName_(std::move(fileName)) {
  // A missing file is no error and gives no warning; the object just has no lines.
  if (!platform::FileExists(fileName_) && !platform::DirectoryExists(fileName_)) return;
  std::string text;
  std::string error;
  if (!platform::ReadFileText(fileName_, &text, &error)) {
    Log(kLogWarning, "Couldn't load filter-file " + fileName_);
    Log(kLogWarning, "Load-Error: " + error);
    return;
  }
  fileLines_ = SplitAnyEndLinesToNul(text);
}

TFiltersBase::~TFiltersBase() = default;

// The list keeps ownership, so the pointer is valid only until that line is removed.
const TFilterLineBase* TFiltersBase::Line(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return lines_[static_cast<size_t>(index)].get();
}

// Lines behind the deleted one move down by one index; an index out of range changes nothing.
void TFiltersBase::Delete(int index) {
  if (index >= 0 && index < Count()) lines_.erase(lines_.begin() + index);
}

// Takes ownership of the line and returns its index, which holds until an earlier line is deleted.
int TFiltersBase::AddLine(std::unique_ptr<TFilterLineBase> line) {
  lines_.push_back(std::move(line));
  return Count() - 1;
}

std::string TFiltersBase::ActiveLinesText() const {
  std::string text;
  for (const auto& line : lines_) text += line->TextForm() + "\r\n";
  return text;
}

void TFiltersBase::SelectSections(std::string_view name) {
  try {
    Clear();
    bool selected = false;  // lines before the first header belong to no section
    for (const std::string& raw : fileLines_) {
      const std::string line = TrimWhSpace(raw);
      if (line.empty()) continue;
      // Tested before "[", so a line that IsFilterLine accepts is never taken as a header. Filter
      // lines of sections that were not selected are skipped silently.
      if (IsFilterLine(line)) {
        if (selected) (void)ParseAndAddLine(line);
      } else if (line[0] == '[') {
        // Each header decides anew, so the lines of several matching sections add up in file
        // order.
        selected = SectionMatches(line, name);
      } else if (line[0] != '#' && line[0] != ';') {
        Log(kLogWarning, "Filterfile-line ignored: " + line);
        Log(kLogWarning, "Filterfile: " + fileName_);
        Log(kLogWarning, "Reason: starts with invalid char");
      }
    }
  } catch (const std::exception& e) {
    // Lines added before the exception stay active.
    Log(kLogError, std::string("SelectSections.Exception: ") + e.what());
  }
}

bool TFiltersBase::SectionMatches(std::string_view headerLine, std::string_view name) {
  if (headerLine.empty() || headerLine[0] != '[') return false;
  std::string_view rest = HeaderPatternList(headerLine);
  std::vector<TFilterPatternBase> patterns;
  // Each round consumes a sign, a pattern or both, so the loop ends even when patterns are empty.
  for (rest = SkipBlanks(rest); !rest.empty(); rest = SkipBlanks(rest)) {
    TFilterPatternBase p;
    if (rest[0] == '+' || rest[0] == '-') {
      p.prefix = rest[0];
      rest.remove_prefix(1);
    }
    // A sign must touch its pattern: "+ abc" logs the error for the "+", then reads "abc" as a
    // pattern without a sign.
    const TPatternScan scan =
        rest.empty() || IsBlank(rest[0]) ? TPatternScan::kEmpty : ScanPatternText(&rest, false, &p);
    if (scan == TPatternScan::kEmpty) {
      if (p.prefix != ' ') Log(kLogError, "Missing pattern after +/-:" + std::string(headerLine));
      continue;
    }
    patterns.push_back(std::move(p));
  }
  return MatchPatternList(patterns, [&](const TFilterPatternBase& p) -> int {
    if (p.regex) return RegexFind(sectionMatcher_, &sectionCompiled_, p.text, name) ? 1 : 0;
    return p.text == "*" || ContainsNoCase(name, p.text) ? 1 : 0;
  });
}

bool TFiltersBase::MatchPattern(const TFilterPatternBase& pattern, std::string_view value, size_t numericMinLength) {
  if (pattern.regex) return RegexFind(lineMatcher_, &lineCompiled_, pattern.text, value);
  // A plain text beginning with "%" is always taken as a numeric comparison, never searched as a
  // substring.
  if (!pattern.text.empty() && pattern.text[0] == '%')
    return MatchNumericPattern(pattern.text, value, numericMinLength);
  // Must come before the test for an empty value, because "*" matches that too while other plain
  // texts do not.
  if (pattern.text == "*") return true;
  if (value.empty()) return false;
  return ContainsNoCase(value, pattern.text);
}

bool TFiltersBase::RegexFind(TPCRE& matcher, std::string* compiled, std::string_view pattern,
                             std::string_view subject) {
  try {
    if (*compiled != pattern) {
      // Forgotten before compiling: if Compile throws, the next call with this pattern compiles
      // again instead of running a matcher that was not set up for it.
      compiled->clear();
      matcher.Compile(pattern);
      *compiled = std::string(pattern);
    }
    // A default-constructed view has a null data pointer; Exec gets an empty text with a real
    // address instead.
    if (subject.data() == nullptr) subject = "";
    return matcher.Exec(subject, 0);
  } catch (const EPCRE& e) {
    // A faulty expression counts as no match, so the other patterns are still tried.
    Log(kLogError, "Regex-error in {" + std::string(pattern) + "}:" + e.what());
    return false;
  }
}

}  // namespace tolvane
