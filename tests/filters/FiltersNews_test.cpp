/*
 * Checks news scoring from the single score line up to the calls that read the score file of the
 * main directory. Most tests follow one path: write a file, build a TFiltersNews on it, select the
 * sections for a group, then score an overview record or print the active lines. The selection has
 * to come before the scoring, because it decides which lines take part. Bad lines are expected to
 * be logged and skipped while their neighbours still count, and the last test runs random files
 * through the same steps.
 */
#include "filters/FiltersNews.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

TEST(FilterLineNews, ParseTable) {
  struct Row {
    const char* line;
    bool ok;
    const char* want;  // the text form after success, else the reason
  };
  // Rows that succeed show the canonical form: -0 becomes +0, blanks after %> go, and quotes stay
  // only where needed, so "oneword" loses them and "two words" does not. A prefix that repeats the
  // default field is dropped, as in "@age:%<60". In the failing rows "=5" is refused because "="
  // still wants a sign, and +99999999999 because it does not fit into 32 bits. A field with
  // nothing after it gets the same reason as no field at all.
  const Row rows[] = {
      {"+10 Subject foo", true, "+10 Subject foo"},
      {"+5 subject: foo", true, "+5 Subject foo"},
      {"=-9999 From spammer", true, "=-9999 From spammer"},
      {"-0 From x", true, "+0 From x"},
      {"+10\tSubject\t\"two words\"\t{^Re:.*[a-z]{2,3}}", true, "+10 Subject \"two words\" {^Re:.*[a-z]{2,3}}"},
      {"+10 Subject \"oneword\"", true, "+10 Subject oneword"},
      {"+1 ~Subject +wörld -@From:bot @Xref:%>2", true, "+1 ~Subject +wörld -@From:bot @Xref:%>2"},
      {"-20 Bytes %> 10000", true, "-20 Bytes %>10000"},
      {"-20 Bytes %<\t500 # small ones", true, "-20 Bytes %<500"},
      {"+3 Subject foo ; comment bar", true, "+3 Subject foo"},
      {"+3 Subject foo #", true, "+3 Subject foo"},
      {"+3 Subject @subject:foo", true, "+3 Subject foo"},
      {"+3 Age %>30 @age:%<60", true, "+3 Age %>30 %<60"},
      {"+3 Subject {a{b}c}", true, "+3 Subject {a{b}c}"},
      // texts the parser would read as something else keep their field or their quotes
      {"=-9999 From -@From:@bar @From:@x\"y", true, "=-9999 From -@From:@bar @From:@x\"y"},
      {"+1 Subject \"{x\" \"-y\" \"#z\" +\";w\" @From:+\"a", true,
       "+1 Subject \"{x\" @Subject:-y @Subject:#z +@Subject:;w @From:+\"a"},
      {"", false, "invalid line"},
      {"+ Subject foo", false, "missing (+|-)scorevalue"},
      {"=5 Subject foo", false, "missing (+|-)scorevalue"},
      {"+x Subject foo", false, "invalid scorevalue \"+x\""},
      {"+99999999999 Subject foo", false, "invalid scorevalue \"+99999999999\""},
      {"+10", false, "missing: [~]default-field"},
      {"+10 Subject", false, "missing: [~]default-field"},
      {"+10 ~ Subject foo", false, "missing default-field or invalid space between ~ and field"},
      {"+10 Body foo", false, "invalid default-field \"Body\""},
      {"+10 Subject @From foo", false, "missing: \"fieldname:\" on \"@\""},
      {"+10 Subject @:foo", false, "missing: \"fieldname:\" on \"@\""},
      {"+10 Subject @Body:foo", false, "invalid field \"Body\""},
      {"+10 Subject foo @From:", false, "missing: pattern"},
      {"+10 Subject foo -", false, "missing: pattern"},
      {"+10 Subject {unclosed", false, "missing: pattern/-delimiter"},
      {"+10 Subject \"unclosed", false, "missing: pattern/-delimiter"},
      {"+10 Subject {}", false, "missing: pattern/-delimiter"},
      {"+10 Subject \"\"", false, "missing: pattern/-delimiter"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // A new object for each row, so that no reason or pattern of the row before can show up here.
    TFilterLineNews line;
    EXPECT_EQ(line.Parse(r.line), r.ok);
    if (r.ok) {
      EXPECT_EQ(line.Reason(), "");
      EXPECT_EQ(line.TextForm(), r.want);
      // the text form parses back to the same line
      TFilterLineNews again;
      EXPECT_TRUE(again.Parse(line.TextForm()));
      EXPECT_EQ(again.TextForm(), line.TextForm());
    } else {
      EXPECT_EQ(line.Reason(), r.want);
      // A refused line shows this fixed text instead of the part that was parsed before the error.
      EXPECT_EQ(line.TextForm(), "(line not set)");
    }
  }
}

// A score file in a temporary directory.
class ScoreFile : public ::testing::Test {
 protected:
  // Each call within a test writes the same path, so a TFiltersNews has to be built after the call
  // whose text it is to load.
  std::string Write(const std::string& text) {
    const std::string path = dir_.path() + "Scores.hst";
    EXPECT_TRUE(platform::WriteFileAtomic(path, text));
    return path;
  }
  static TXOverRec Overview(const std::string& line) {
    TXOverRec rec;
    // A fixed current time keeps the record from depending on the day of the run.
    TDateTime now = 0;
    EXPECT_TRUE(TryEncodeDateTime(2024, 3, 10, 12, 0, 0, &now));
    // The line may end early: callers pass as little as a number and a subject, and the remaining
    // fields are then absent.
    rec.SetFromOverview(line, kXOverMapDefault, now);
    return rec;
  }
  test::TTempDir dir_;
};

TEST_F(ScoreFile, SectionSelection) {
  // The line before the first header is never active. In the third header the "]" inside the
  // braces belongs to the regex and must not end the section name. Names without a sign are
  // alternatives, "+" names must all occur and a "-" name excludes, whatever the case:
  // de.comp.lang.c++ contains "de." and "lang.c" but falls to -"LANG.C++", while de.rec.x lacks
  // "lang.c".
  const std::string path = Write(
      "+1 Subject never   \r\n"
      "[*]\r\n"
      "+1 Subject all\r\n"
      "[* -binaries]\n"
      "+1 Subject nobin\r\n"
      "  [{^de\\.comp\\.[]a-z]} ]  \r\n"
      "+1 Subject decomp\r\n"
      "[+de. +\"lang.c\" -\"LANG.C++\"]\r\n"
      "+1 Subject declang\r\n"
      "[alt.test misc.test]\r\n"
      "+1 Subject alt_or_misc\r\n"
      "[{^comp\\.(lang|os)\\.} -{\\.misc$}]\r\n"
      "+1 Subject comp\r\n");
  TFiltersNews scores(path);
  struct Row {
    const char* group;
    const char* lines;  // the subjects of the active lines, in order
  };
  const Row rows[] = {
      {"de.comp.lang.c", "all nobin decomp declang "},
      {"de.comp.lang.c++", "all nobin decomp "},
      {"alt.binaries.x", "all "},
      {"ALT.TEST", "all nobin alt_or_misc "},
      {"comp.lang.python", "all nobin comp "},
      {"comp.lang.misc", "all nobin "},
      {"de.rec.x", "all nobin "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.group);
    // The same object serves all groups, so a new selection has to replace the old one instead of
    // adding to it.
    scores.SelectSections(r.group);
    std::string got;
    // The first pattern of a line works as a tag that tells which section the line came from.
    for (int i = 0; i < scores.Count(); ++i) got += scores.NewsLine(i).Patterns()[0].text + " ";
    EXPECT_EQ(got, r.lines);
  }
  scores.SelectSections("de.comp.lang.c");
  // Line ends come out as CR LF even for the header and line ends that were mixed in the file, and
  // headers are left out.
  EXPECT_EQ(scores.ActiveLinesText(),
            "+1 Subject all\r\n+1 Subject nobin\r\n+1 Subject decomp\r\n+1 Subject declang\r\n");
  // Four lines are active, so 4 is the first index past the end; it and a negative one give null.
  EXPECT_EQ(scores.Line(4), nullptr);
  EXPECT_EQ(scores.Line(-1), nullptr);
  scores.Delete(0);
  EXPECT_EQ(scores.Count(), 3);
  // An index out of range deletes nothing.
  scores.Delete(7);
  EXPECT_EQ(scores.Count(), 3);
}

TEST_F(ScoreFile, BadLinesAndHeadersAreLoggedAndSkipped) {
  test::TTestMainDir main;  // a log to read
  // The last header has a "-" without a pattern and a regex that does not compile, yet its plain
  // "test" still selects the section for test.group. The line with {(unclosed} is well formed as a
  // score line, so it stays active and only fails to match.
  const std::string path = Write(
      "[*]\r\n"
      "+10 Subject good\r\n"
      "+10 Bogus bad\r\n"
      "just text\r\n"
      "# comment\r\n; comment\r\n\r\n \t \r\n"
      "+5 Subject {(unclosed}\r\n"
      "[- {[} test]\r\n"
      "+7 Subject intest\r\n");
  TFiltersNews scores(path);
  scores.SelectSections("test.group");
  // Fatal, because the index accesses below need all three lines.
  ASSERT_EQ(scores.Count(), 3);
  EXPECT_EQ(scores.NewsLine(0).Score(), 10);
  EXPECT_EQ(scores.NewsLine(1).Score(), 5);
  EXPECT_EQ(scores.NewsLine(2).Score(), 7);
  // a regex that does not compile counts as no match, the others still apply
  EXPECT_EQ(scores.Score(Overview("1\tgood (unclosed stuff")), 10);
  // Read after the Score call, so that messages from matching are included as well as those from
  // loading.
  const std::string log = main.ReadLog();
  EXPECT_NE(log.find("Scorefile-line ignored: +10 Bogus bad"), std::string::npos);
  EXPECT_NE(log.find("Reason: invalid default-field \"Bogus\""), std::string::npos);
  // This line is refused for its first character and logged as a Filterfile-line, while "+10 Bogus
  // bad" gets as far as the score line parser.
  EXPECT_NE(log.find("Filterfile-line ignored: just text"), std::string::npos);
  EXPECT_NE(log.find("Filterfile: " + path), std::string::npos);
  EXPECT_NE(log.find("Reason: starts with invalid char"), std::string::npos);
  EXPECT_NE(log.find("Missing pattern after +/-:[- {[} test]"), std::string::npos);
  EXPECT_NE(log.find("Regex-error in {[}:"), std::string::npos);
  EXPECT_NE(log.find("Regex-error in {(unclosed}:"), std::string::npos);
}

TEST_F(ScoreFile, ScoresTable) {
  const std::string path = Write(
      "[*]\r\n"
      "+50 Subject fifty\r\n"
      "-60 Subject sixty\r\n"
      "+6000 Subject big\r\n"
      "+6000 Subject big\r\n"
      "-6000 Subject small\r\n"
      "-6000 Subject small\r\n"
      "=-9999 From spammer@\r\n"
      "+1 ~Subject W\xf6rld\r\n"
      "+2 Subject W\xf6rld\r\n"
      "-100 Bytes %> 10000\r\n"
      "+3 Subject opt1 opt2 -veto\r\n"
      "+4 Subject -nope -never\r\n"
      "+5 Subject +must @From:a @From:b\r\n"
      "+7 Subject * @References:*\r\n"
      "[other]\r\n"
      "+1000 Subject fifty\r\n");
  TFiltersNews scores(path);
  scores.SelectSections("de.test");
  struct Row {
    const char* subject;
    const char* from;
    const char* bytes;
    const char* refs;
    // Written as the sum of the lines that match, except where the limit or a final line decides.
    int32_t score;
  };
  // The +4 line (only "-" patterns) matches every subject without "nope"/"never"; the +7 line every article.
  const Row rows[] = {
      {"fifty sixty", "x", "100", "", 50 - 60 + 4 + 7},
      {"big big", "x", "100", "", 9999},
      {"small", "x", "100", "", -9999},
      {"fifty", "Spammer@example.org", "100", "", -9999},
      {"Hello =?iso-8859-1?q?W=F6rld?=", "x", "100", "", 4 + 7 + 1},
      {"Hello W\xf6rld", "x", "100", "", 4 + 7 + 1 + 2},
      {"nope", "x", "20000", "", 7 - 100},
      {"nope", "x", "10000", "", 7},
      {"opt2 nope", "x", "1", "", 7 + 3},
      {"opt1 veto never", "x", "1", "", 7},
      {"must", "b", "1", "", 4 + 7 + 5},
      {"must", "c", "1", "", 4 + 7},
      {"", "b", "1", "", 4 + 7},
      {"", "", "", "<r>", 4 + 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.subject);
    // The overview format has the references before the byte count, the reverse of the order in
    // Row.
    const std::string line = std::string("1\t") + r.subject + "\t" + r.from + "\tdate\t<m>\t" + r.refs + "\t" + r.bytes;
    // The limit of 9999 applies to the sum, not to each step: "small" gives -12000 + 4 + 7 =
    // -11989 and so -9999, where a limit after each line would end at -9988. %>10000 is strict, so
    // 10000 itself costs nothing. The encoded subject matches only the "~" line, the raw one both,
    // hence 1 against 1 + 2. "*" also matches an empty field.
    EXPECT_EQ(scores.Score(Overview(line)), r.score);
  }
  std::string why = "stale";
  // 50 - 60 + 4 + 7 = 1; without a byte count the Bytes line does not match. The old content of
  // why must be gone.
  EXPECT_EQ(scores.ScoreWithExplanation(Overview("1\tfifty sixty\tx"), &why), 1);
  EXPECT_EQ(why, "+50 Subject fifty\r\n-60 Subject sixty\r\n+4 Subject -nope -never\r\n+7 Subject * @References:*\r\n");
  // A final line sets the score itself, dropping the 50, and ends the pass, so the +4 and +7 lines
  // are not listed.
  EXPECT_EQ(scores.ScoreWithExplanation(Overview("1\tfifty\tspammer@x"), &why), -9999);
  EXPECT_EQ(why, "+50 Subject fifty\r\n=-9999 From spammer@\r\n");
}

TEST_F(ScoreFile, MissingAndUnreadableFiles) {
  test::TTestMainDir main;
  // A missing file means no rules: the score is 0 and nothing is logged. A file that exists but
  // cannot be read is reported.
  TFiltersNews none(dir_.path() + "nothing.hst");
  EXPECT_TRUE(none.FileLines().empty());
  none.SelectSections("any.group");
  EXPECT_EQ(none.Score(Overview("1\tx")), 0);
  EXPECT_EQ(main.ReadLog().find("Couldn't load filter-file"), std::string::npos);

  // a directory in place of the file cannot be read
  const std::string dirPath = dir_.path() + "Scores.dir";
  ASSERT_TRUE(platform::ForceDirectories(dirPath));
  TFiltersNews broken(dirPath);
  EXPECT_TRUE(broken.FileLines().empty());
  const std::string log = main.ReadLog();
  EXPECT_NE(log.find("Couldn't load filter-file " + dirPath), std::string::npos);
  EXPECT_NE(log.find("Load-Error: "), std::string::npos);
}

TEST(NewsScoreQueries, ListAndTestOnTheScoreFileOfMainDir) {
  test::TTestMainDir main;
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Scores.hst",
                                        "[de.]\r\n+10 Subject hello\r\n-3 Xpost %>1\r\n[alt.]\r\n+1 From x\r\n"));
  EXPECT_EQ(NewsScoreListFor("de.test"), "+10 Subject hello\r\n-3 Xpost %>1\r\n");
  EXPECT_EQ(NewsScoreListFor("comp.x"), "");
  std::string log;
  // Xref names two groups, so Xpost is 2 and above 1: 10 - 3 = 7.
  EXPECT_EQ(NewsScoreTest("de.test", "Subject: Hello there\r\nXref: h de.test:1 de.alt:2\r\n\r\nbody\r\n", &log), 7);
  EXPECT_EQ(log, "+10 Subject hello\r\n-3 Xpost %>1\r\n");
  // There is no From header to match, so the score is 0 and the log of the call before is cleared.
  EXPECT_EQ(NewsScoreTest("alt.test", "Subject: Hello\r\n\r\n", &log), 0);
  EXPECT_EQ(log, "");
}

TEST_F(ScoreFile, SurvivesRandomFiles) {  // bounded: 300 files, fixed seed
  test::TTestMainDir main;                // keeps the warnings in its own log
  std::mt19937 rng(4711);
  const std::string alphabet = "+-=[]{}\"@:~%<>#; \tSubjectFromXrefAge*.()|^$\\az09";
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // About one character in nine is a line end, which gives many short lines; the alphabet holds
    // the signs of the filter syntax.
    for (int k = rng() % 400; k > 0; --k) text += rng() % 9 == 0 ? '\n' : alphabet[rng() % alphabet.size()];
    TFiltersNews scores(Write(text));
    scores.SelectSections("de.test");
    (void)scores.Score(Overview("1\ts\tf\td\t<m>\t\t100\t3\tXref: h a:1"));
    (void)scores.ActiveLinesText();
  }
}

}  // namespace
}  // namespace tolvane
