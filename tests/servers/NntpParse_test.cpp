#include "servers/NntpParse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/TextLines.h"
#include "store/Article.h"

namespace tolvane {
namespace {

TEST(NntpParse, CommandSplitsAtFirstBlankOrTab) {
  struct Row {
    const char *in, *command, *args;
  };
  // The command is put into upper case and the arguments keep theirs. Blanks at the end are
  // dropped, those between arguments stay. A leading blank already counts as the separator, so "
  // quit" has no command and "quit" becomes the argument.
  const Row rows[] = {{"group de.test", "GROUP", "de.test"},
                      {"XOVER\t1-5 ", "XOVER", "1-5"},
                      {"DATE", "DATE", ""},
                      {"list  active  x ", "LIST", "active  x"},
                      {"", "", ""},
                      {" quit", "", "quit"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    const TNntpCommandLine c = SplitNntpCommand(r.in);
    EXPECT_EQ(c.command, r.command);
    EXPECT_EQ(c.args, r.args);
  }
  // Arguments are cut at 512 characters, so 600 come back shortened and not refused.
  EXPECT_EQ(SplitNntpCommand("X " + std::string(600, 'a')).args.size(), 512u);
}

TEST(NntpParse, NewgroupsDateForms) {
  struct Row {
    const char* args;
    const char* stamp;  // "" when refused
  };
  // Short years are completed: 99 becomes 1999, 00 becomes 2000 and the single 5 in "51231"
  // becomes 2005. Four digits are too few for a date. The values are checked as well as the form:
  // February 31 and the time 24:60 are refused.
  const Row rows[] = {{"991231 235959", "19991231235959"},
                      {"001231 000000 GMT", "20001231000000"},
                      {"20001231 120000", "20001231120000"},
                      {"1991231 235959", "19991231235959"},
                      {"51231 101010", "20051231101010"},
                      {"1231 000000", ""},
                      {"991231", ""},
                      {"990231 000000", ""},
                      {"991231 246000", ""},
                      {"a91231 000000", ""},
                      {"", ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    std::string stamp = "sentinel";
    double when = -7;
    EXPECT_EQ(ParseNewgroupsTime(r.args, &stamp, &when), *r.stamp != 0);
    // A refused date must leave the caller's string as it was.
    EXPECT_EQ(stamp, *r.stamp ? r.stamp : "sentinel");
  }
}

TEST(NntpParse, XpatRanges) {
  struct Row {
    const char* in;
    bool ok;
    int32_t from, to;
  };
  // Group with low 3 and high 9.
  const Row rows[] = {{"5", true, 5, 5},    {"-", true, 3, 9},      {"1-5", true, 3, 5}, {"4-", true, 4, 9},
                      {"7-99", true, 7, 9}, {"<a@b>", false, 0, 0}, {"a@b", false, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    TNntpRange range;
    range.from = -5;
    EXPECT_EQ(ParseXpatRange(r.in, 3, 9, &range), r.ok);
    if (r.ok) {
      EXPECT_EQ(range.from, r.from);
      EXPECT_EQ(range.to, r.to);
    } else {
      // After a refusal the range still holds the marker from above.
      EXPECT_EQ(range.from, -5);
    }
  }
}

TEST(NntpParse, ArticleNumbers) {
  struct Row {
    const char* in;
    int32_t want;
  };
  // Text that is not purely digits gives 0. Numbers too large for int32_t stop at 2147483647
  // instead of wrapping to a negative or a small valid number.
  const Row rows[] = {{"12", 12},
                      {"", 0},
                      {"-1", 0},
                      {"1a", 0},
                      {"2147483647", 2147483647},
                      {"2147483648", 2147483647},
                      {"99999999999999999999", 2147483647}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(ParseArticleNumber(r.in), r.want);
  }
}

TEST(NntpParse, FirstMatchingPatternDecides) {
  struct Row {
    const char *patterns, *group;
    bool match;
  };
  // Patterns are separated by blanks and tried from the left, and "!" turns a match into a
  // refusal. With "!de\.test .*" the group de.test stops at the first pattern and is refused,
  // while de.talk goes on to ".*" and is accepted. In the opposite order the "!" pattern is never
  // reached. Matching ignores case and may start anywhere in the name unless "^" is given.
  const Row rows[] = {{"!de\\.test .*", "de.test", false},
                      {"!de\\.test .*", "de.talk", true},
                      {"de\\..* !de\\.test", "de.test", true},
                      {"DE\\.", "de.test", true},
                      {"^comp", "de.comp", false},
                      {"", "de.test", false},
                      {"test", "de.test", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.patterns) + " " + r.group);
    std::string error;
    EXPECT_EQ(GroupPatternsMatch(r.patterns, r.group, &error), r.match);
    EXPECT_EQ(error, "");
  }
  std::string error;
  // A pattern that does not compile counts as no match and reports its reason through error.
  EXPECT_FALSE(GroupPatternsMatch("( .*", "de.test", &error));
  EXPECT_NE(error.find("PCRE/compile: "), std::string::npos);
}

TEST(NntpParse, StoredTextLinesAndHeader) {
  struct Row {
    std::string text;
    std::vector<std::string> lines;
    bool hasHead;
    std::string head;
    int32_t bodyLines;
  };
  const Row rows[] = {
      {"A: 1\r\nB: 2\r\n\r\nx\r\n\r\ny", {"A: 1", "B: 2", "", "x", "", "y"}, true, "A: 1\r\nB: 2\r\n", 3},
      {"\r\nbody\r\n", {"", "body"}, true, "", 1},
      {"A: 1\r\nB: 2\r\n", {"A: 1", "B: 2"}, false, "", 0},
      {"A\nB\r\rC\r\n", {"A", "B", "", "C"}, false, "", 1},
      {std::string("A\r\n\0B\r\n", 7), {"A"}, false, "", 0},
      {"", {}, false, "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    std::vector<std::string> got;
    ForEachAnyEndLineToNul(r.text, [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    });
    EXPECT_EQ(got, r.lines);
    std::string_view head = "sentinel";
    EXPECT_EQ(FindHeaderPart(r.text, &head), r.hasHead);
    EXPECT_EQ(head, r.hasHead ? std::string_view(r.head) : "sentinel");
    EXPECT_EQ(BodyLineCount(r.text), r.bodyLines);
  }
}

// Each tab, CR and LF becomes one blank, so CR LF leaves two. Overview lines separate their fields
// by tabs and end with a line end, so either character inside a field would shift or split the
// record.
TEST(NntpParse, OverviewFieldHasNoTabsOrLineEnds) { EXPECT_EQ(OverviewField("a\tb\r\nc"), "a b  c"); }

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The one-pass header scan gives what TArticle::GetHeader gives, for every name, on awkward headers.
TEST(NntpParse, HeaderFieldsAgreeWithTheArticleHeaders) {
  // The texts hold what a one-pass scan can easily get wrong: folded lines, a name that appears
  // twice, names that occur only in the body, other line ends, and a header that never ends.
  const std::string texts[] = {
      "Subject: plain\r\nFrom: a@b.c\r\n\r\nSubject: in the body\r\n",
      "subject:  folded \r\n\t second\t\r\n  third \r\nFROM:x\r\nSubject: again\r\n\r\nbody\r\n",
      "Lines:\r\nXref: h g:1\tg2:2\r\nReferences: <a@b>\r\n <c@d>\r\n",  // no empty line: all is header
      "Date: bare LF\nMessage-ID: <m@x>\n\nLines: 3\n",
      "Subject: lone CR\rFrom: f@g.h\r\r\nLines: 9\r\n",
      std::string("Subject: before NUL\r\nFrom: a\0b@c.d\r\nLines: 1\r\n\r\n", 40),
      "\r\nSubject: after the empty first line\r\n",
      " leading continuation\r\nSubject:x\r\n",
      "Subject-Extra: not subject\r\nSubject: real\r\n\r\n",
      "",
  };
  // The colon belongs to the name. It keeps "Subject:" from matching a "Subject-Extra:" line.
  static constexpr std::string_view kNames[] = {
      "Subject:", "From:", "Date:", "Message-ID:", "References:", "Lines:", "Xref:", "Subject-Extra:"};
  constexpr size_t kCount = std::size(kNames);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string values[kCount];
    // Not initialised here, and each entry is compared below, so HeaderFields must also set the
    // flag of a name it did not find.
    bool found[kCount];
    HeaderFields(text, kNames, values, found);
    const TArticle article(text);
    for (size_t i = 0; i < kCount; ++i) {
      SCOPED_TRACE(std::string(kNames[i]));
      // Stays below 0 when the header is absent, which is what found is compared with.
      int32_t index = -1;
      std::string value;
      article.GetHeaderLine(kNames[i], index, value);
      EXPECT_EQ(values[i], value);
      EXPECT_EQ(found[i], index >= 0);
    }
  }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The counting by line ends gives what the article's own line split gives.
TEST(NntpParse, BodyLineCountAgreesWithTheLineWalk) {
  const std::string texts[] = {"H: 1\r\n\r\na\r\nb\r\n",
                               "H: 1\r\n\r\na\r\nb",
                               "H\n\nx\n\ny\n",
                               "H\r\rx\ry\r",
                               "H\r\n\r\n",
                               "H\r\n\r\n\r\n",
                               "no empty line\r\nat all\r\n",
                               "\r\nbody only\r\n",
                               "H\r\n\r\na\r\r\nb\n\rc",
                               std::string("H\r\n\r\na\r\nb\0c\r\nd\r\n", 16),
                               ""};
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  // Long bodies of line ends and letters in every mix, so the block-wise counting meets every boundary.
  std::mt19937 rng(4711);
  const char pieces[] = {'a', 'b', '\r', '\n', 'x'};
  for (int i = 0; i < 300; ++i) {
    std::string t = i % 2 ? "H: x\r\n\r\n" : "H: x\n\n";
    const size_t len = rng() % 3000;
    for (size_t k = 0; k < len; ++k) t += pieces[rng() % 5];
    all.push_back(t);
  }
  // Headers of letters and line ends in every mix too (lone CRs, bare LFs, CR CR LF, now and then a NUL), so
  // that finding the empty line meets every boundary of its blocks as well.
  const char headPieces[] = {'a', 'b', 'c', ':', ' ', 'd', 'e', 'f', '\r', '\n'};
  for (int i = 0; i < 600; ++i) {
    std::string t;
    const size_t len = rng() % 200;
    for (size_t k = 0; k < len; ++k) t += headPieces[rng() % (k < len / 2 ? 8 : 10)];
    if (i % 7 == 0) t.insert(rng() % (t.size() + 1), 1, '\0');
    t += i % 3 == 0 ? "\r\n\r\nb\r\n" : "\nb";
    all.push_back(t);
  }
  for (const std::string& text : all) {
    SCOPED_TRACE(text.substr(0, 80));
    const TArticle article(text);  // its own line split, independent of ForEachAnyEndLineToNul
    const int32_t end = article.GetHdrEnd();
    EXPECT_EQ(BodyLineCount(text), end < article.Count() ? article.Count() - end - 1 : 0);
  }
}

}  // namespace
}  // namespace tolvane
