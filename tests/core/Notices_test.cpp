/*
 * Checks generated notice texts: how the name of an internal group is chosen from the ini
 * settings, the headers and body of notice articles and mails, and the layout of the statistics
 * report. The settings come from a TTestMainDir, so it is built before the calls that read them.
 * Date headers and message ids vary, so only their fixed parts are compared.
 */
#include "core/Notices.h"

#include <gtest/gtest.h>

#include <string>

#include "core/IniFile.h"
#include "core/Settings.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// The header lines of a notice text, up to the empty line.
std::vector<std::string> HeaderLines(const std::string& text, std::string* body) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    const size_t end = text.find("\r\n", pos);
    // end == pos is the empty line, and the body starts after its CRLF. Without an empty line the
    // body is empty, and a last line lacking its CRLF is not returned.
    if (end == std::string::npos || end == pos) {
      *body = end == std::string::npos ? "" : text.substr(end + 2);
      return lines;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
}

TEST(InternalGroups, NamesFallBackToTheDefaultGroup) {
  struct Row {
    const char* ini;
    TInternalGroupKind kind;
    const char* name;
  };
  // A name is looked up in three steps: the key of the kind, then internalgroup.default, then
  // internal.misc. A refused name counts as not set: here one with a blank, an empty part between
  // dots, a slash or a leading dot.
  const Row rows[] = {
      {"", TInternalGroupKind::Statistics, "internal.misc"},
      {"", TInternalGroupKind::Default, "internal.misc"},
      {"internalgroup.default=local.notes\r\n", TInternalGroupKind::PullErrors, "local.notes"},
      {"internalgroup.default=local.notes\r\ninternalgroup.pullerrors=local.pull-errors\r\n",
       TInternalGroupKind::PullErrors, "local.pull-errors"},
      {"internalgroup.default=local.notes\r\ninternalgroup.postok=has blank\r\n", TInternalGroupKind::PostOk,
       "local.notes"},
      {"internalgroup.default=bad..name\r\ninternalgroup.postok=x/y\r\n", TInternalGroupKind::PostOk,
       "internal.misc"},
      {"internalgroup.unknowngroup=.hidden\r\n", TInternalGroupKind::UnknownGroup, "internal.misc"},
      {"internalgroup.cancelnotify=internal.cancel\r\n", TInternalGroupKind::CancelNotify, "internal.cancel"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ini);
    test::TTestMainDir dir(std::string("[Setup]\r\n") + r.ini);  // names are read with the directories
    EXPECT_EQ(InternalGroupName(r.kind), r.name);
    EXPECT_EQ(InternalGroupNames().size(), 8u);
  }
  EXPECT_STREQ(InternalGroupKindName(TInternalGroupKind::UnknownGroup), "unknowngroup");
}

TEST(InternalNotices, NoticeArticleText) {
  test::TTestMainDir dir("[Setup]\r\ninternalgroup.statistics=internal.stats\r\n");
  Settings.fqdn.Set("host.example.org");
  std::string body;
  const std::string text =
      BuildInfoNoticeText(TInternalGroupKind::Statistics, "[Tolvane] Infos\r\nBcc: x", "line 1\r\nline 2\r\n");
  const std::vector<std::string> h = HeaderLines(text, &body);
  // An eighth line would mean that the break in the subject had let Bcc through as a header of its
  // own.
  ASSERT_EQ(h.size(), 7u) << text;
  EXPECT_EQ(h[0], "Subject: [Tolvane] Infos  Bcc: x");
  EXPECT_EQ(h[1].rfind("Date: ", 0), 0u);
  EXPECT_EQ(h[2], "From: Tolvane");
  EXPECT_EQ(h[3], "Newsgroups: internal.stats");
  EXPECT_EQ(h[4].rfind("Message-ID: <", 0), 0u);
  EXPECT_NE(h[4].find("@host.example.org>"), std::string::npos);
  EXPECT_EQ(h[5], "Path: not-for-mail");
  EXPECT_EQ(h[6], "Lines: 2");
  EXPECT_EQ(body, "line 1\r\nline 2\r\n");
  EXPECT_NE(BuildInfoNoticeText(TInternalGroupKind::Default, "s", "").find("Lines: 0\r\n\r\n"), std::string::npos);
  // A last line without CRLF counts too, so this body has 2 lines.
  EXPECT_NE(BuildInfoNoticeText(TInternalGroupKind::Default, "s", "a\r\nb").find("Lines: 2\r\n"), std::string::npos);
}

TEST(InternalNotices, NoticeMailText) {
  test::TTestMainDir dir;
  std::string body;
  const std::string text = BuildInfoMailText("Bob \"B\" <bob@x>\r\nBcc: y", "bob", "[Tolvane] Mail killed!", "b\r\n");
  const std::vector<std::string> h = HeaderLines(text, &body);
  ASSERT_EQ(h.size(), 5u) << text;
  EXPECT_EQ(h[0], "From: \"Tolvane-Info\" <tolvane-info@notice.tolvane.invalid>");
  // The quotes, the CR and the LF turn into one blank each; a quote left in would end the display
  // name early.
  EXPECT_EQ(h[1], "To: \"Bob  B  <bob@x>  Bcc: y\" <bob@notice.tolvane.invalid>");
  EXPECT_EQ(h[2].rfind("Date: ", 0), 0u);
  EXPECT_EQ(h[3], "Subject: [Tolvane] Mail killed!");
  EXPECT_EQ(h[4].rfind("Message-ID: <", 0), 0u);
  EXPECT_EQ(body, "b\r\n");
  const std::string domain = kNoticeDomain;
  EXPECT_EQ(domain.substr(domain.size() - 8), ".invalid");
}

TEST(InternalNotices, StatisticsText) {
  test::TTestMainDir dir;
  const TDateTime now = 46000.5;
  // An age of exactly 7 days is listed as not pulled, 6.9 days is not, and a time of 0 prints as
  // Never. Day 46000 is 2025-12-09, so 30.5 days back gives 2025-11-09.
  const std::vector<TGroupStatistics> groups = {
      {"alt.test", 5, {"news.a", "news.b"}, now - 1},
      {"de.comp", 12, {"news.a"}, now - 7},
      {"internal.misc", 0, {}, 0},
      {"local.chat", 5, {}, now - 30.5},
      {"z.last", 12, {"news.b"}, now - 6.9},
  };
  // The ranking leaves out the empty group and lists equal counts in name order. The total is 5 +
  // 12 + 0 + 5 + 12 = 34. Numbers are padded to six places, and the seven digits of 1234567 are
  // not cut.
  const std::string want =
      "Groups in alphabetical order:\r\n"
      "\r\n"
      "     5  alt.test (news.a, news.b)\r\n"
      "    12  de.comp (news.a)\r\n"
      "     0  internal.misc (local Group)\r\n"
      "     5  local.chat (local Group)\r\n"
      "    12  z.last (news.b)\r\n"
      "\r\n\r\n"
      "Groups sorted by number of articles:\r\n"
      "\r\n"
      "  1.     12  de.comp (news.a)\r\n"
      "  2.     12  z.last (news.b)\r\n"
      "  3.      5  alt.test (news.a, news.b)\r\n"
      "  4.      5  local.chat (local Group)\r\n"
      "\r\n\r\n"
      "Groups not pulled from any client longer than 7 days:\r\n"
      "\r\n"
      "Never: internal.misc\r\n"
      "2025-11-09: local.chat\r\n"
      "2025-12-02: de.comp\r\n"
      "\r\n\r\n"
      "    34  All articles\r\n"
      "\r\n"
      "  1234  Entries in History\r\n"
      "\r\n"
      "1234567  Entries in Mailhistory\r\n";
  EXPECT_EQ(BuildStatisticsText(groups, 1234, 1234567, now), want);
}

}  // namespace
}  // namespace tolvane
