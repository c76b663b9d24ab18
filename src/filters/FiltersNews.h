#pragma once
// The news score file "Scores.hst" in MainDir: sections headed by group patterns (the filter frame of
// FiltersBase.h) and score lines that add a value when their patterns match an article's overview record.
//
// Score line: ["="] ("+"|"-")value [blanks] ["~"]default-field [blanks] pattern {blanks pattern} [#|; comment]
//   "="        final: a match sets the score and ends scoring
//   value      the score with its sign, at least two characters ("+5", "-9999")
//   "~"        field values are decoded from MIME encoded words before matching
//   pattern    ["+"|"-"] ["@" field ":"] ( "{regex}" | "\"text\"" | "%>n" | "%<n" | "%=n" | text )
// Field names are those of TXOverRec (any case, optional ":"). The total score is limited to -9999..9999;
// a negative score kills the article.
//
// Thread safety: a TFiltersNews belongs to one thread (one per pull connection or score query).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filters/FiltersBase.h"
#include "filters/XOverRec.h"

namespace tolvane {

inline constexpr std::string_view kScoreFileName = "Scores.hst";
inline constexpr int32_t kScoreMax = 9999;
inline constexpr int32_t kScoreMin = -9999;

struct TFilterPatternNews : TFilterPatternBase {
  uint8_t field = kXOverInvalid;  // the record field the pattern tests
};

class TFilterLineNews : public TFilterLineBase {
 public:
  // Parses a score line; on failure Reason() says why and the line has no patterns.
  bool Parse(std::string_view text) override;
  // "(line not set)" for a line without patterns, else the line in its normal form ("=-9999 From foo").
  std::string TextForm() const override;
  // True when the line's patterns match the record.
  bool Matches(const TXOverRec& record, TFiltersBase& filters) const;

  const std::string& Reason() const { return reason_; }
  bool Final() const { return final_; }
  int32_t Score() const { return score_; }
  bool Decode() const { return decode_; }
  uint8_t DefaultField() const { return defaultField_; }
  const std::vector<TFilterPatternNews>& Patterns() const { return patterns_; }

 private:
  bool Fail(std::string reason);
  bool ParsePatterns(std::string_view rest);

  std::string reason_ = "invalid line";  // empty after a successful parse
  bool final_ = false;
  int32_t score_ = 0;
  bool decode_ = false;
  uint8_t defaultField_ = kXOverInvalid;
  std::vector<TFilterPatternNews> patterns_;
};

class TFiltersNews : public TFiltersBase {
 public:
  // Usually MainDir + kScoreFileName; a missing file gives no lines (every article scores 0).
  explicit TFiltersNews(std::string fileName);

  // Parses a score line and appends it; -1 with the warnings "Scorefile-line ignored: " + text and
  // "Reason: " + reason when it does not parse.
  int ParseAndAddLine(std::string_view text) override;
  // The text begins with "+", "-" or "=".
  bool IsFilterLine(std::string_view text) const override;

  // The sum of the scores of the matching active lines in file order (a matching final line sets the score
  // and ends the sum), limited to -9999..9999.
  int32_t Score(const TXOverRec& record);
  // The same score; *explanation gets the text form of every matching line, each followed by CR LF.
  int32_t ScoreWithExplanation(const TXOverRec& record, std::string* explanation);

  const TFilterLineNews& NewsLine(int index) const;  // REQUIRES: 0 <= index < Count()
};

// The score queries of scripts and the control socket, on "Scores.hst" in MainDir:
// the active lines text for the group, and the score of an article text for the group with its explanation.
std::string NewsScoreListFor(std::string_view group);
int32_t NewsScoreTest(std::string_view group, std::string_view articleText, std::string* matchLog);

}  // namespace tolvane
