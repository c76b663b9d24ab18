/*
 * Feeds literal header and body text to TArticle and TMess and compares the lines, values, dates
 * and rebuilt text that come back. The TArticle cases address the text by line index, so an
 * expected index counts continuation lines and the empty line too. The TMess cases keep header
 * lines and body apart and check that editing one leaves the other alone. Several cases change one
 * object step by step, so their later expectations hold only after the earlier calls.
 */
#include "store/Article.h"

#include <gtest/gtest.h>

#include <random>

#include "core/DateTime.h"

namespace tolvane {
namespace {

TEST(Article, SplitsAtEveryLineEndAndStopsAtZeroByte) {
  struct Row {
    std::string in;
    std::vector<std::string> lines;
  };
  // The length 9 in the last row keeps the zero byte and what follows it in the string; without it
  // the literal would end at "b" and the stop would go untested.
  const Row rows[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\nc\r\n\r\nd", {"a", "b", "c", "", "d"}},
      {"a\n\n", {"a", ""}},
      {"\r\n", {""}},
      {std::string("a\r\nb\0c\r\nd", 9), {"a", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(TArticle(row.in).Lines(), row.lines);
  }
  // Text() ends every line with CR LF, the last one too, so a lone LF is rewritten and an
  // unterminated "b" gains an end.
  EXPECT_EQ(TArticle("a\nb").Text(), "a\r\nb\r\n");
  EXPECT_EQ(TArticle("").Text(), "");
}

TEST(Article, HeaderAccess) {
  const TArticle a(
      "subject:   Hello  \r\n\tworld \r\n  again\r\nMessage-ID: <m1@x>\r\nReferences: <a@x> <b@x>\t<c@x>\r\n"
      "X-Tolvane-Info: Score=12 Received=20240102030405\r\n\r\nLate: not a header\r\n");
  // Start values that no lookup gives show that both outputs are written on a hit, and the later
  // miss must overwrite them again.
  int32_t index = 99;
  std::string value = "sentinel";
  a.GetHeaderLine("Subject:", index, value);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(value, "Hello world again");
  EXPECT_TRUE(a.HasHdrEnd());
  EXPECT_EQ(a.GetHdrEnd(), 6);
  a.GetHeaderLine("Late:", index, value);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(value, "");
  EXPECT_EQ(a.GetHashMID(), "<m1@x>");
  // Of several references the last one counts, whether a blank or a tab stands before it.
  EXPECT_EQ(a.GetHashREF(), "<c@x>");
  EXPECT_EQ(a.GetOurXHeader("Received"), "20240102030405");
  EXPECT_EQ(a.GetOurXHeader("score"), "12");
  EXPECT_EQ(a.GetOurXHeader("UIDL"), "");
  EXPECT_EQ(TArticle("Subject: x\r\n").GetOurXHeader("Received"), "");

  const TArticle noEnd("A: 1\r\nB: 2");
  EXPECT_FALSE(noEnd.HasHdrEnd());
  // Without an empty line the header end is the line count, here 2.
  EXPECT_EQ(noEnd.GetHdrEnd(), 2);
  EXPECT_EQ(noEnd.GetHeader("b:"), "2");
  EXPECT_EQ(TArticle("References: <only@x>\r\n").GetHashREF(), "<only@x>");
}

TEST(Article, DeleteHeaderTakesItsContinuationLinesAndStopsAtTheBody) {
  TArticle a("A: 1\r\n\tmore\r\n more\r\nB: 2\r\n\r\n body starts with a blank\r\n");
  a.DeleteHeaderAt(3);  // B:, last of the header
  a.DeleteHeaderAt(0);
  EXPECT_EQ(a.Text(), "\r\n body starts with a blank\r\n");
  a.DeleteHeaderAt(0);  // the empty line is not a header line
  a.DeleteHeaderAt(-1);
  EXPECT_EQ(a.Count(), 2);
}

TEST(Article, NewsgroupsSplitRules) {
  using Strings = std::vector<std::string>;
  // NewsgroupTargets stops at the empty item between the two commas, while AllNewsgroups skips it
  // and goes on to "e.f".
  EXPECT_EQ(NewsgroupTargets(" a.b ,\tc.d,, e.f"), (Strings{"a.b", "c.d"}));
  EXPECT_EQ(AllNewsgroups(" a.b ,\tc.d,, e.f,"), (Strings{"a.b", "c.d", "e.f"}));
  EXPECT_EQ(NewsgroupTargets(""), Strings{});
  EXPECT_EQ(AllNewsgroups(","), Strings{});
}

TEST(Article, DatesFromOurHeaderAndDateHeader) {
  TDateTime want = 0;
  ASSERT_TRUE(TryEncodeDateTime(2024, 1, 2, 3, 4, 5, &want));
  EXPECT_DOUBLE_EQ(TArticle("X-Tolvane-Info: Score=12 Received=20240102030405\r\n").GetReceivedDT(), want);
  ASSERT_TRUE(TryEncodeDateTime(2001, 1, 1, 9, 0, 0, &want));
  const std::string date = "Date: Mon, 1 Jan 2001 10:00:00 +0100\r\n";
  // 10:00 at +0100 is 09:00 GMT, the value encoded above.
  EXPECT_NEAR(TArticle(date).GetGMTDateDT(), want, 1e-9);
  // A stamp that is not 14 digits or not a valid date counts as missing: the Date: header is used.
  for (const char* x : {"Received=2024010203040", "Received=20240230030405", "Score=1"}) {
    // The first stamp has 13 digits, the second names 30 February, and the third info line has no
    // stamp.
    SCOPED_TRACE(x);
    EXPECT_NEAR(TArticle("X-Tolvane-Info: " + std::string(x) + "\r\n" + date).GetReceivedDT(), want, 1e-9);
  }
  // With no usable date at all the result is the 1980 constant, not zero or an error.
  EXPECT_DOUBLE_EQ(TArticle("Subject: x\r\n").GetReceivedDT(), kDateTime1980);
  EXPECT_DOUBLE_EQ(TArticle("Date: \r\n").GetGMTDateDT(), kDateTime1980);
  EXPECT_DOUBLE_EQ(TArticle("Date: not a date at all\r\n").GetGMTDateDT(), kDateTime1980);
}

TEST(Article, MimeDecodeHeadersTouchesOnlyTheHeader) {
  TArticle a(
      "Subject: =?iso-8859-1?Q?Gr=FC=DFe?=\r\n =?iso-8859-1?B?YWJj?=\r\nX: =?x?Q?a=0D=0AInjected:_1?=\r\n\r\n"
      "=?iso-8859-1?Q?body?=\r\n");
  a.MimeDecodeHeaders();
  // The literal is split because a hex escape takes every hex digit after it, and "e" would be
  // read as part of \xDF.
  EXPECT_EQ(a.Line(0),
            "Subject: Gr\xFC\xDF"
            "e");
  // A continuation line is decoded in place and keeps its leading blank; it is not joined to the
  // line before.
  EXPECT_EQ(a.Line(1), " abc");
  // CR and LF become one blank each, hence two after "a", and "_" is a blank in Q encoding.
  EXPECT_EQ(a.Line(2), "X: a  Injected: 1");  // decoded line ends do not split the line
  EXPECT_EQ(a.Count(), 5);
  EXPECT_EQ(a.Line(4), "=?iso-8859-1?Q?body?=");
}

TEST(Article, ConvertToExportFormat) {
  struct Row {
    std::string from;
    std::string sender;
  };
  // An address in angle brackets keeps them, otherwise the word with "@" is taken, then the whole
  // value, and without a From: header the placeholder.
  const Row rows[] = {
      {"From: Some Name <user@example.org>\r\n", "<user@example.org>"},
      {"From: user@example.org (Some Name)\r\n", "user@example.org"},
      {"From: user@example.org\r\n", "user@example.org"},
      {"From: a b c@d e\r\n", "c@d"},
      {"From: Nobody here\r\n", "Nobody here"},
      {"", "???@???"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.from);
    TArticle a(row.from + "Date: Mon, 1 Jan 2001 10:00:00 +0100\r\n\r\nFrom me@there\r\nFrom here\r\n");
    a.ConvertToExportFormat();
    ASSERT_GE(a.Count(), 4);
    EXPECT_EQ(a.Line(0), "From " + row.sender + " Mon Jan 1 09:00:00 2001");
    // Only the body line with an address after "From " is quoted; "From here" stays as it is.
    EXPECT_EQ(a.Line(a.Count() - 2), ">From me@there");
    EXPECT_EQ(a.Line(a.Count() - 1), "From here");
  }
  TArticle noDate("Subject: x\r\n");
  noDate.ConvertToExportFormat();
  EXPECT_EQ(noDate.Line(0), "From ???@??? Tue Jan 1 00:00:00 1980");
  // A text that already begins with a separator line is left whole, so its second "From " line is
  // not quoted either.
  TArticle already("From a@b Mon Jan 1 09:00:00 2001\r\nFrom x@y\r\n");
  already.ConvertToExportFormat();
  EXPECT_EQ(already.Text(), "From a@b Mon Jan 1 09:00:00 2001\r\nFrom x@y\r\n");
  TArticle empty;
  empty.ConvertToExportFormat();
  EXPECT_EQ(empty.Count(), 0);
}

TEST(Article, SurvivesRandomBytes) {
  // The fixed seed gives the same 500 inputs on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int i = 0; i < 500; ++i) {
    std::string buf(rng() % 2048, '\0');
    // About a quarter of the bytes are drawn from line ends, colon, blank and tab, so that
    // header-like structure turns up often.
    for (char& ch : buf) ch = static_cast<char>(rng() % 4 == 0 ? "\r\n: \t"[rng() % 5] : rng());
    TArticle a(buf);
    (void)a.GetHeader("Subject:");
    (void)a.GetOurXHeader("Received");
    (void)a.GetHashREF();
    (void)a.GetReceivedDT();
    a.MimeDecodeHeaders();
    a.ConvertToExportFormat();
    TMess m;
    m.SetFullText(buf);
    (void)m.SetHeader("Subject", "x", "X-Old-Subject");
    (void)m.GetFullText();
  }
}

TEST(Mess, SplitsHeaderAndBody) {
  TMess m;
  // Only the first empty line divides header from body; the second stays in the body, and the
  // unterminated end is kept.
  m.SetFullText("A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore");
  EXPECT_EQ(m.HeaderLines(), (std::vector<std::string>{"A: 1", "B: 2"}));
  EXPECT_EQ(m.Body(), "body\r\n\r\nmore");
  EXPECT_EQ(m.GetFullText(), "A: 1\r\nB: 2\r\n\r\nbody\r\n\r\nmore");
  m.SetFullText("A: 1\r\nB: 2\r\n");
  EXPECT_EQ(m.HeaderLines().size(), 2u);
  EXPECT_EQ(m.Body(), "");
  // The dividing empty line is written even when the input had none.
  EXPECT_EQ(m.GetFullText(), "A: 1\r\nB: 2\r\n\r\n");
  EXPECT_EQ(m.GetHeaderText(), "A: 1\r\nB: 2\r\n");
  m.SetHeaderText("C: 3\nD: 4");
  m.AddHeaderLine("E: 5");
  m.AddHeaderLines("F: 6\r\n G");
  EXPECT_EQ(m.GetHeaderText(), "C: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\n G\r\n");
}

TEST(Mess, FieldsByName) {
  TMess m;
  m.SetFullText(
      "Received: one\r\n  folded\r\nNo colon here\r\nSubject:  first \r\n\tsecond\r\nreceived: two\r\n\r\nSubject: "
      "body");
  EXPECT_EQ(m.IndexOfHeader("Received", -1), 0);
  EXPECT_EQ(m.IndexOfHeader(" received: ", 0), 5);
  EXPECT_EQ(m.IndexOfHeader("RECEIVED", 5), -1);
  EXPECT_EQ(m.IndexOfHeader("folded", -1), -1);  // continuation lines are not fields
  EXPECT_EQ(m.GetHeaderValue("subject"), "first second");
  EXPECT_EQ(m.GetHeaderRawAt(3), "first\r\n\tsecond");
  EXPECT_EQ(m.GetHeaderValue("Missing"), "");
  EXPECT_EQ(m.GetHeaderValueAt(99), "");

  // The old field is renamed and moved behind the others with its continuation line, and the new
  // one follows it at index 6.
  const int32_t at = m.SetHeader("Subject", "new", "X-Old-Subject");
  EXPECT_EQ(m.HeaderLines(), (std::vector<std::string>{"Received: one", "  folded", "No colon here", "received: two",
                                                       "X-Old-Subject: first", "\tsecond", "Subject: new"}));
  EXPECT_EQ(at, 6);
  // An empty third argument keeps no old field.
  EXPECT_EQ(m.SetHeader("New:", "v", ""), 7);
  m.DeleteHeader("received");
  EXPECT_EQ(m.HeaderLines().front(), "No colon here");
  m.DeleteHeaderAt(-1);
  m.DeleteHeaderAt(50);
  // DeleteHeader took only the first match and its folded line: 8 lines less 2 leave 6, and the
  // two out-of-range deletes change nothing.
  EXPECT_EQ(m.HeaderLines().size(), 6u);
  EXPECT_EQ(m.Body(), "Subject: body");
}

}  // namespace
}  // namespace tolvane
