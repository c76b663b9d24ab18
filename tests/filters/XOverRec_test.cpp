/*
 * Checks how an overview record is filled and read back by field code. Columns of a tab-separated
 * overview line pass through a map that assigns each one a field, while a whole article supplies
 * the same fields from its headers. Two fields, Xpost and Age, are derived: the first from the
 * colons in the Xref value, the second from the article date and the "now" that the caller passes
 * in. Passing a fixed "now" keeps the expected ages constant.
 */
#include "filters/XOverRec.h"

#include <gtest/gtest.h>

#include <string>

#include "core/DateTime.h"

namespace tolvane {
namespace {

// Builds the fixed GMT times used below. EXPECT is used because the ASSERT macros return without a
// value and so cannot stand in a function that returns one.
TDateTime Gmt(int y, int mo, int d, int h = 0) {
  TDateTime v = 0;
  EXPECT_TRUE(TryEncodeDateTime(y, mo, d, h, 0, 0, &v));
  return v;
}

TEST(XOverField, NamesAndTextForms) {
  struct Row {
    const char* name;
    uint8_t code;
  };
  const Row rows[] = {{"NUMBER", 0},
                      {"subject", 1},
                      {"From:", 2},
                      {"DATE", 3},
                      {"message-id:", 4},
                      {"References", 5},
                      {"bytes", 6},
                      {"LINES", 7},
                      {"Xref:", 8},
                      {"XPOST", 9},
                      {"age", 10},
                      {"", kXOverInvalid},
                      {"Subj", kXOverInvalid},
                      {"Subject::", kXOverInvalid},
                      {":", kXOverInvalid},
                      {" Subject", kXOverInvalid}};
  // Names match in any case and may end in one colon. A second colon, a leading space, a shortened
  // name or a lone colon gives kXOverInvalid.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(XOverFieldCode(r.name), r.code);
  }
  EXPECT_EQ(XOverFieldText(4), "Message-ID");
  EXPECT_EQ(XOverFieldText(10), "Age");
  // Code 10 is the last valid one, so 11 is the first to give the "Invalid!" text.
  EXPECT_EQ(XOverFieldText(11), "Invalid!");
  EXPECT_EQ(XOverFieldText(kXOverInvalid), "Invalid!");
}

TEST(XOverRec, FromOverviewLineThroughTheDefaultMap) {
  const TDateTime now = Gmt(2024, 3, 10, 12);
  TXOverRec rec;
  rec.SetFromOverview(
      "4711\tHello =?iso-8859-1?q?W=F6rld?=\tJo <jo@example.org>\tThu, 07 Mar 2024 13:00:00 +0000\t<a@b>\t<r1> <r2>\t"
      "2345\t40\tXref: news.example.org de.test:4711 de.alt:12 misc.x:3",
      kXOverMapDefault, now);
  EXPECT_EQ(rec.Field(kXOverNumber), "4711");
  EXPECT_EQ(rec.Field(kXOverSubject), "Hello =?iso-8859-1?q?W=F6rld?=");
  EXPECT_EQ(rec.Field(kXOverFrom), "Jo <jo@example.org>");
  EXPECT_EQ(rec.Field(kXOverMessageId), "<a@b>");
  EXPECT_EQ(rec.Field(kXOverReferences), "<r1> <r2>");
  EXPECT_EQ(rec.Field(kXOverBytes), "2345");
  EXPECT_EQ(rec.Field(kXOverLines), "40");
  // The stored Xref keeps its "Xref: " prefix; only the count below leaves it out. Without the
  // prefix three colons remain, one for each group, so Xpost is 3.
  EXPECT_EQ(rec.Field(kXOverXref), "Xref: news.example.org de.test:4711 de.alt:12 misc.x:3");
  EXPECT_EQ(rec.Field(kXOverXpost), "3");
  EXPECT_EQ(rec.Field(kXOverAge), "2");  // 2 days 23 hours
  // An invalid code reads as an empty string, so callers need no check before asking for a field.
  EXPECT_EQ(rec.Field(kXOverInvalid), "");
}

TEST(XOverRec, DerivedFieldsTable) {
  const TDateTime now = Gmt(2024, 3, 10, 12);
  struct Row {
    const char* line;
    const char* xpost;
    const char* age;
  };
  // Age is counted in whole days from the article date to "now". In the fourth row 1 January to 1
  // March 2024 is 60 days, as February has 29, and 9 more lead to 10 March: 69.
  const Row rows[] = {
      // no Xref column at all and no date: one group, age 0 (the date falls back to now)
      {"1\tsubj", "1", "0"},
      {"1\ts\tf\tgarbage date\t<m>\t\t1\t1\t", "1", "0"},
      // an Xref value without the "Xref: " prefix still counts its groups
      {"1\ts\tf\tSun, 10 Mar 2024 11:00:00 GMT\t<m>\t\t1\t1\thost a:1 b:2", "2", "0"},
      // the prefix in any case is removed before the colons are counted
      {"1\ts\tf\t1 Jan 2024 12:00:00 GMT\t<m>\t\t1\t1\tXREF: host a:1", "1", "69"},
      // a date in the future gives a negative age
      {"1\ts\tf\t20 Mar 2024 12:00:00 GMT\t<m>\t\t1\t1\t", "1", "-10"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    TXOverRec rec;
    rec.SetFromOverview(r.line, kXOverMapDefault, now);
    EXPECT_EQ(rec.Field(kXOverXpost), r.xpost);
    EXPECT_EQ(rec.Field(kXOverAge), r.age);
  }
}

TEST(XOverRec, MapChoosesColumnsAndMissingColumnsStayEmpty) {
  // A server whose overview has Lines before Bytes and an Xref column without the prefix.
  const TXOverMap map = {8, 1, 2, 3, 4, 5, 7, 6, kXOverXref};
  // The first map entry is the number of mapped columns, and the following ones give the field
  // code for each column after the article number. Here 7 stands before 6, so the column "12"
  // lands in Lines and "3456" in Bytes.
  TXOverRec rec;
  rec.SetField(kXOverSubject, "left over");
  rec.SetFromOverview("9\ts\tf\td\t<m>\tr\t12\t3456\txref: h g:1", map, Gmt(2024, 1, 1));
  EXPECT_EQ(rec.Field(kXOverLines), "12");
  EXPECT_EQ(rec.Field(kXOverBytes), "3456");
  // not flagged: "xref: " stays and its colon counts
  EXPECT_EQ(rec.Field(kXOverXpost), "2");

  // The same record is filled again from a shorter line. From and Xref held values from the line
  // before, so they are empty only if each call clears what it does not set.
  rec.SetFromOverview("10\tonly subject", kXOverMapDefault, Gmt(2024, 1, 1));
  EXPECT_EQ(rec.Field(kXOverSubject), "only subject");
  EXPECT_EQ(rec.Field(kXOverFrom), "");
  EXPECT_EQ(rec.Field(kXOverXref), "");

  rec.SetFromOverview("", kXOverMapDefault, Gmt(2024, 1, 1));
  EXPECT_EQ(rec.Field(kXOverNumber), "");
  // a count beyond 8 and codes beyond the record are ignored, not read out of bounds
  const TXOverMap bad = {99, 63, 1, 2, 3, 4, 5, 6, 7};
  // Code 63 makes column "a" vanish, and the next entry, 1, sends column "b" to Subject. The
  // columns "i" and "j" lie beyond the eight usable entries.
  rec.SetFromOverview("1\ta\tb\tc\td\te\tf\tg\th\ti\tj", bad, Gmt(2024, 1, 1));
  EXPECT_EQ(rec.Field(kXOverSubject), "b");
}

TEST(XOverRec, FromWholeArticle) {
  const TDateTime now = Gmt(2024, 3, 10, 12);
  // The Subject is folded over two lines and there is no Bytes header, so the record must unfold
  // the first and work out the second.
  const std::string text =
      "From: Jo <jo@example.org>\r\nSubject: Long\r\n folded subject\r\nDate: Fri, 08 Mar 2024 12:00:00 GMT\r\n"
      "Message-ID: <x@y>\r\nReferences: <r>\r\nLines: 2\r\nXref: host a.b:1 c.d:2\r\n\r\nbody 1\r\nbody 2\r\n";
  TXOverRec rec;
  rec.SetFromArticle(text, now);
  EXPECT_EQ(rec.Field(kXOverNumber), "42");
  // The line end and the leading space of the continuation line collapse into one space.
  EXPECT_EQ(rec.Field(kXOverSubject), "Long folded subject");
  EXPECT_EQ(rec.Field(kXOverFrom), "Jo <jo@example.org>");
  EXPECT_EQ(rec.Field(kXOverMessageId), "<x@y>");
  EXPECT_EQ(rec.Field(kXOverReferences), "<r>");
  EXPECT_EQ(rec.Field(kXOverLines), "2");
  // Without a Bytes header the size of the whole article text is used, headers and line ends
  // included. The next article has such a header, and there its value wins over the real size.
  EXPECT_EQ(rec.Field(kXOverBytes), std::to_string(text.size()));
  EXPECT_EQ(rec.Field(kXOverXpost), "2");
  EXPECT_EQ(rec.Field(kXOverAge), "2");

  rec.SetFromArticle("Bytes: 20000\r\nXref: xref: xref: h a:1\r\n\r\nx\r\n", now);
  EXPECT_EQ(rec.Field(kXOverBytes), "20000");
  EXPECT_EQ(rec.Field(kXOverXpost), "1");  // every leading "xref: " goes
  EXPECT_EQ(rec.Field(kXOverSubject), "");
  // Empty text is valid input: no header is found and the size fallback gives 0.
  rec.SetFromArticle("", now);
  EXPECT_EQ(rec.Field(kXOverBytes), "0");
}

}  // namespace
}  // namespace tolvane
