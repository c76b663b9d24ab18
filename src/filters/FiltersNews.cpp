/*
 * Turns score lines into pattern lists and adds up the values of the lines that match an article's
 * overview record. A line object reads the final mark, the value and the default field in that
 * order, then passes the rest to ParsePatternList. Scoring walks the lines in order, and each line
 * hands its patterns back to the filter object, whose MatchPattern does the test. The two queries
 * at the end build a new filter object per call and select the group's sections before using it.
 */
#include "filters/FiltersNews.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>

#include "core/Encodings.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Utils.h"

namespace tolvane {

// Returns false so that a parse step can end with "return Fail(...)". Clearing the patterns drops
// what ParsePatternList may have added before the error, so TextForm reports the line as not set.
bool TFilterLineNews::Fail(std::string reason) {
  reason_ = std::move(reason);
  patterns_.clear();
  return false;
}

bool TFilterLineNews::Parse(std::string_view text) {
  final_ = false;
  score_ = 0;
  decode_ = false;
  defaultField_ = kXOverInvalid;
  patterns_.clear();
  reason_ = "invalid line";
  // The views below are cut out of this copy, so it has to live until ParsePatterns returns.
  const std::string trimmed = TrimWhSpace(text);
  std::string_view rest = trimmed;
  if (rest.empty()) return false;

  if (rest[0] == '=') {
    final_ = true;
    rest.remove_prefix(1);
  }
  const std::string_view value = FirstWord(rest);
  if (value.size() < 2 || (value[0] != '+' && value[0] != '-')) return Fail("missing (+|-)scorevalue");
  if (!TryStrToInt(value, &score_)) return Fail("invalid scorevalue \"" + std::string(value) + "\"");
  rest = SkipBlanks(rest.substr(value.size()));

  // The default field must be followed by at least one pattern.
  std::string_view field = FirstWord(rest);
  rest = SkipBlanks(rest.substr(field.size()));
  if (field.empty() || rest.empty()) return Fail("missing: [~]default-field");
  if (field[0] == '~') {
    decode_ = true;
    field.remove_prefix(1);
    if (field.empty()) return Fail("missing default-field or invalid space between ~ and field");
  }
  defaultField_ = XOverFieldCode(field);
  if (defaultField_ == kXOverInvalid) return Fail("invalid default-field \"" + std::string(field) + "\"");
  return ParsePatterns(rest);
}

bool TFilterLineNews::ParsePatterns(std::string_view rest) {
  // The default field goes in with this pattern; the name callback replaces it when a pattern
  // names its own field, and an empty string from that callback means the name was accepted.
  TFilterPatternNews blank;
  blank.field = defaultField_;
  const std::string reason = ParsePatternList(
      rest, blank, &patterns_,
      [](std::string_view name, TFilterPatternNews* p) {
        name.remove_suffix(1);  // the colon
        p->field = XOverFieldCode(name);
        return p->field == kXOverInvalid ? "invalid field \"" + std::string(name) + "\"" : std::string();
      },
      [](std::string_view* text, TFilterPatternNews* p) {
        return ScanPatternText(text, true, p) == TPatternScan::kOk;
      });
  if (!reason.empty()) return Fail(reason);
  reason_.clear();
  return true;
}

std::string TFilterLineNews::TextForm() const {
  if (patterns_.empty()) return "(line not set)";
  std::string s = final_ ? "=" : "";
  s += score_ < 0 ? "-" : "+";
  // Widened before llabs because the lowest int32_t has no positive counterpart in 32 bits.
  s += std::to_string(std::llabs(static_cast<long long>(score_)));
  s += ' ';
  if (decode_) s += '~';
  s += XOverFieldText(defaultField_);
  for (const TFilterPatternNews& p : patterns_) {
    s += ' ';
    if (p.prefix != ' ') s += p.prefix;
    if (p.field != defaultField_ || PatternTextNeedsField(p)) s += "@" + std::string(XOverFieldText(p.field)) + ":";
    s += PatternTextForm(p);
  }
  return s;
}

bool TFilterLineNews::Matches(const TXOverRec& record, TFiltersBase& filters) const {
  return MatchPatternList(patterns_, [&](const TFilterPatternNews& p) -> int {
    const std::string& raw = record.Field(p.field);
    return filters.MatchPattern(p, decode_ ? DecodeHeaderWords(raw) : raw, 2) ? 1 : 0;
  });
}

TFiltersNews::TFiltersNews(std::string fileName) : TFiltersBase(std::move(fileName)) {}

// Looks at the first character only and trims nothing, so a line with leading blanks is not taken
// here, although Parse would trim it.
bool TFiltersNews::IsFilterLine(std::string_view text) const {
  return !text.empty() && (text[0] == '+' || text[0] == '-' || text[0] == '=');
}

int TFiltersNews::ParseAndAddLine(std::string_view text) {
  auto line = std::make_unique<TFilterLineNews>();
  if (!line->Parse(text)) {
    Log(kLogWarning, "Scorefile-line ignored: " + std::string(text));
    Log(kLogWarning, "Reason: " + line->Reason());
    return -1;
  }
  return AddLine(std::move(line));
}

const TFilterLineNews& TFiltersNews::NewsLine(int index) const {
  return static_cast<const TFilterLineNews&>(*Line(index));  // only score lines are ever added
}

int32_t TFiltersNews::Score(const TXOverRec& record) { return ScoreWithExplanation(record, nullptr); }

int32_t TFiltersNews::ScoreWithExplanation(const TXOverRec& record, std::string* explanation) {
  if (explanation != nullptr) explanation->clear();
  int64_t sum = 0;
  for (int i = 0; i < Count(); ++i) {
    const TFilterLineNews& line = NewsLine(i);
    if (!line.Matches(record, *this)) continue;
    if (explanation != nullptr) *explanation += line.TextForm() + "\r\n";
    // A final line replaces the sum: +5 followed by a matching =-100 gives -100, and the
    // explanation still lists the +5 line.
    if (line.Final()) {
      sum = line.Score();
      break;
    }
    sum += line.Score();
  }
  // Clamped once at the end, so 9000 + 9000 - 9000 gives 9000; clamping at each step would give
  // 999. The 64-bit sum keeps large values from overflowing before that.
  return static_cast<int32_t>(std::clamp<int64_t>(sum, kScoreMin, kScoreMax));
}

std::string NewsScoreListFor(std::string_view group) {
  try {
    TFiltersNews scores(MainDir + std::string(kScoreFileName));
    scores.SelectSections(group);
    return scores.ActiveLinesText();
  } catch (const std::exception& e) {
    Log(kLogError, std::string("NewsScoreListFor.Exception: ") + e.what());
    return "";
  }
}

// matchLog must not be null, because the failure path clears it without a test; a 0 caused by an
// exception therefore comes with an empty log.
int32_t NewsScoreTest(std::string_view group, std::string_view articleText, std::string* matchLog) {
  try {
    TFiltersNews scores(MainDir + std::string(kScoreFileName));
    scores.SelectSections(group);
    TXOverRec record;
    record.SetFromArticle(articleText);
    return scores.ScoreWithExplanation(record, matchLog);
  } catch (const std::exception& e) {
    Log(kLogError, std::string("NewsScoreTest.Exception: ") + e.what());
    matchLog->clear();
    return 0;
  }
}

}  // namespace tolvane
