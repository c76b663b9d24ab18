/*
 * Checks the notices the program writes for its users: which internal group they go to, how their
 * text is built, and where they are filed. The first tests compare built text and need just a
 * temporary main directory. The fixture tests run LoadSettings first, which creates the accounts
 * and the article base, and then look at the mailbox files and group contents that SaveInfoMail,
 * SaveInfoNotice and LoadSettings leave behind.
 */
#include "store/Notices.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts/Accounts.h"
#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "store/ArticleBase.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// The header lines of a notice text, up to the empty line.
std::vector<std::string> HeaderLines(const std::string& text, std::string* body) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    const size_t end = text.find("\r\n", pos);
    // A CRLF found right at pos is the empty line, and the body starts two bytes later. For "A:
    // 1\r\n\r\nb" the first CRLF is at 4, the next at 6 equals pos, and the body starts at 8. Text
    // without an empty line gives an empty body, and an unfinished last line is dropped.
    if (end == std::string::npos || end == pos) {
      *body = end == std::string::npos ? "" : text.substr(end + 2);
      return lines;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
}

TEST(InternalGroups, NamesFallBackToTheDefaultGroup) {
  // Each row shows one step of the fallback: the kind's own setting, then internalgroup.default,
  // then internal.misc. An unusable name counts as absent, so "has blank" falls back to
  // local.notes, while "x/y" with the default "bad..name" falls through both steps to
  // internal.misc.
  struct Row {
    const char* ini;
    TInternalGroupKind kind;
    const char* name;
  };
  const Row rows[] = {
      {"", TInternalGroupKind::Statistics, "internal.misc"},
      {"", TInternalGroupKind::Default, "internal.misc"},
      {"internalgroup.default=local.notes\r\n", TInternalGroupKind::PullErrors, "local.notes"},
      {"internalgroup.default=local.notes\r\ninternalgroup.pullerrors=local.pull-errors\r\n",
       TInternalGroupKind::PullErrors, "local.pull-errors"},
      {"internalgroup.default=local.notes\r\ninternalgroup.postok=has blank\r\n", TInternalGroupKind::PostOk,
       "local.notes"},
      {"internalgroup.default=bad..name\r\ninternalgroup.postok=x/y\r\n", TInternalGroupKind::PostOk, "internal.misc"},
      {"internalgroup.unknowngroup=.hidden\r\n", TInternalGroupKind::UnknownGroup, "internal.misc"},
      {"internalgroup.cancelnotify=internal.cancel\r\n", TInternalGroupKind::CancelNotify, "internal.cancel"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ini);
    test::TTestMainDir dir(std::string("[Setup]\r\n") + r.ini);  // names are read with the directories
    EXPECT_EQ(InternalGroupName(r.kind), r.name);
    // The list keeps its eight entries even when several kinds share one name, as in the first
    // row.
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
  ASSERT_EQ(h.size(), 7u) << text;
  // The CR and the LF each become a blank, so a line break in a subject cannot start a header of
  // its own; hence the two blanks before "Bcc".
  EXPECT_EQ(h[0], "Subject: [Tolvane] Infos  Bcc: x");
  // Date and Message-ID differ on each run, so just their beginnings are compared; rfind with
  // position 0 matches at the start of the line alone.
  EXPECT_EQ(h[1].rfind("Date: ", 0), 0u);
  EXPECT_EQ(h[2], "From: Tolvane");
  EXPECT_EQ(h[3], "Newsgroups: internal.stats");
  EXPECT_EQ(h[4].rfind("Message-ID: <", 0), 0u);
  EXPECT_NE(h[4].find("@host.example.org>"), std::string::npos);
  EXPECT_EQ(h[5], "Path: not-for-mail");
  EXPECT_EQ(h[6], "Lines: 2");
  EXPECT_EQ(body, "line 1\r\nline 2\r\n");
  EXPECT_NE(BuildInfoNoticeText(TInternalGroupKind::Default, "s", "").find("Lines: 0\r\n\r\n"), std::string::npos);
  // A last line without CRLF still counts as a line, so "a\r\nb" has two.
  EXPECT_NE(BuildInfoNoticeText(TInternalGroupKind::Default, "s", "a\r\nb").find("Lines: 2\r\n"), std::string::npos);
}

TEST(InternalNotices, NoticeMailText) {
  test::TTestMainDir dir;
  std::string body;
  const std::string text = BuildInfoMailText("Bob \"B\" <bob@x>\r\nBcc: y", "bob", "[Tolvane] Mail killed!", "b\r\n");
  const std::vector<std::string> h = HeaderLines(text, &body);
  ASSERT_EQ(h.size(), 5u) << text;
  EXPECT_EQ(h[0], "From: \"Tolvane-Info\" <tolvane-info@notice.tolvane.invalid>");
  // Quotes are replaced by blanks as well as CR and LF, since a quote inside the display name
  // would end the quoted string early.
  EXPECT_EQ(h[1], "To: \"Bob  B  <bob@x>  Bcc: y\" <bob@notice.tolvane.invalid>");
  EXPECT_EQ(h[2].rfind("Date: ", 0), 0u);
  EXPECT_EQ(h[3], "Subject: [Tolvane] Mail killed!");
  EXPECT_EQ(h[4].rfind("Message-ID: <", 0), 0u);
  EXPECT_EQ(body, "b\r\n");
  const std::string domain = kNoticeDomain;
  // The top-level name "invalid" is reserved and does not resolve, so answers to a notice cannot
  // reach a foreign host.
  EXPECT_EQ(domain.substr(domain.size() - 8), ".invalid");
}

TEST(InternalNotices, StatisticsText) {
  test::TTestMainDir dir;
  // Day 46000 is 2025-12-09 and the half is noon, which gives the dates in the expected text: 7
  // days earlier is 2025-12-02, 30.5 days earlier is 2025-11-09 at midnight.
  const TDateTime now = 46000.5;
  // The data covers the edges: equal article counts, a group without articles, groups without
  // servers (shown as local), a pull time of 0 (shown as never), and ages just below and exactly
  // at the limit of 7 days.
  const std::vector<TGroupStatistics> groups = {
      {"alt.test", 5, {"news.a", "news.b"}, now - 1},
      {"de.comp", 12, {"news.a"}, now - 7},
      {"internal.misc", 0, {}, 0},
      {"local.chat", 5, {}, now - 30.5},
      {"z.last", 12, {"news.b"}, now - 6.9},
  };
  // In the ranking, equal counts stay in alphabetical order and the empty group is left out. The
  // last list runs from the oldest pull to the newest, with "Never" first; de.comp at exactly 7
  // days is in it, z.last at 6.9 is not. The total is 5 + 12 + 0 + 5 + 12 = 34. Numbers are padded
  // to six places and a longer one, such as 1234567, is printed in full.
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

// The process objects made by the first LoadSettings: accounts, article base, configuration.
class NoticeFilingTest : public ::testing::Test {
 protected:
  // The directory must exist before SetUp, because LoadSettings works on it. Statistics get a
  // group of their own, which keeps the daily notice apart from the ones filed in internal.misc.
  NoticeFilingTest() : dir_("[Setup]\r\ninternalgroup.statistics=internal.stats\r\n") {}
  void SetUp() override {
    LoadSettings(TSettingsPart::All);
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can use both
    // pointers without checking them.
    ASSERT_NE(Accounts, nullptr);
    ASSERT_NE(ArticleBase, nullptr);
  }
  // The mail files of a user's mailbox, as text.
  std::vector<std::string> Mails(const std::string& user) const {
    std::vector<std::string> out;
    for (const std::string& name : platform::ListDirectory(MailsDir + user + "/")) {
      std::string text;
      // The length is tested first because size() - 4 would wrap around for a shorter name and
      // make substr throw.
      if (name.size() > 4 && name.substr(name.size() - 4) == ".msg" &&
          platform::ReadFileText(MailsDir + user + "/" + name, &text))
        out.push_back(text);
    }
    return out;
  }
  int32_t Articles(const std::string& group) const {
    const int32_t h = ArticleBase->Open(group);
    const int32_t n = ArticleBase->ArticleCount(h);
    ArticleBase->Close(h);
    return n;
  }

  test::TTestMainDir dir_;
};

TEST_F(NoticeFilingTest, NoticeMailsFindTheirMailbox) {
  std::string refusal;
  ASSERT_EQ(Accounts->AddAccount("bob", 1, &refusal), 2);
  Accounts->SetValue(2, "MailAddr", "robert@example.org");
  ASSERT_EQ(Accounts->AddAccount("carol", 0, &refusal), 3);  // no mailbox

  // An unknown account, an account without a mailbox and a foreign address all end in the
  // administrator's mailbox, so the notice is not lost.
  EXPECT_TRUE(SaveInfoMail("nobody", "[Tolvane] Mail killed!", "one\r\n"));
  EXPECT_TRUE(SaveInfoMail("carol", "[Tolvane] Mail ignored!", "two\r\n"));
  EXPECT_TRUE(SaveInfoMail("stranger@example.com", "[Tolvane] Mail-delivery failed!", "three\r\n"));
  const std::vector<std::string> admin = Mails("admin");
  ASSERT_EQ(admin.size(), 3u);
  for (const std::string& m : admin) {
    // The two checks leave out the display name between them and pin down the address, which is
    // the mailbox the mail really went to.
    EXPECT_NE(m.find("\r\nTo: \""), std::string::npos) << m;
    EXPECT_NE(m.find("\" <admin@notice.tolvane.invalid>\r\n"), std::string::npos) << m;
  }

  // Account names match without regard to case, and angle brackets around an address are accepted.
  // Both mails are addressed to the account name, not to the address that was passed in.
  EXPECT_TRUE(SaveInfoMail("BOB", "[Tolvane] Notification-test!", "four\r\n"));
  EXPECT_TRUE(SaveInfoMail("<robert@example.org>", "[Tolvane] Mail notification!", "five\r\n"));
  const std::vector<std::string> bob = Mails("bob");
  ASSERT_EQ(bob.size(), 2u);
  for (const std::string& m : bob) EXPECT_NE(m.find("<bob@notice.tolvane.invalid>"), std::string::npos) << m;
  EXPECT_EQ(Mails("admin").size(), 3u);
  // Falling back to the administrator must not create a mailbox directory for carol.
  EXPECT_FALSE(platform::DirectoryExists(MailsDir + "carol/"));

  // The sender's domain is a reserved one, so its addresses are the administrator's.
  int32_t id = 0;
  int kind = 0;
  EXPECT_TRUE(Accounts->IsLocalMailAddress(kNoticeSender, &id, &kind));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(kind, 1);
}

TEST_F(NoticeFilingTest, NoticeArticlesGoToTheirInternalGroup) {
  // The result is compared with a count taken beforehand, so notices already in the group do not
  // matter.
  const int32_t before = Articles("internal.misc");
  // The fixture has no setting for pull errors, so the notice falls back to internal.misc.
  EXPECT_TRUE(SaveInfoNotice(TInternalGroupKind::PullErrors, "[news.example] Pull error!", "GROUP-reply was: \r\n"));
  EXPECT_EQ(Articles("internal.misc"), before + 1);
  const int32_t h = ArticleBase->Open("internal.misc");
  // The highest local number belongs to the article filed last, which is the notice from above.
  const std::string text = ArticleBase->ReadArticle(h, ArticleBase->LocalMax(h));
  ArticleBase->Close(h);
  EXPECT_NE(text.find("Subject: [news.example] Pull error!\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Newsgroups: internal.misc\r\n"), std::string::npos);
  EXPECT_NE(text.find("Score=(none-local)"), std::string::npos);
}

TEST_F(NoticeFilingTest, OneStatisticsNoticePerDay) {
  // The first load of the day (SetUp) filed one; more loads the same day file none.
  EXPECT_EQ(Articles("internal.stats"), 1);
  LoadSettings(TSettingsPart::All);
  LoadSettings(TSettingsPart::News);
  EXPECT_EQ(Articles("internal.stats"), 1);
  const int32_t h = ArticleBase->Open("internal.stats");
  const std::string text = ArticleBase->ReadArticle(h, ArticleBase->LocalMax(h));
  ArticleBase->Close(h);
  EXPECT_NE(text.find("Subject: [Tolvane] Infos\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Groups in alphabetical order:\r\n\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  internal.stats (local Group)\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Never: internal.misc\r\n"), std::string::npos) << text;

  // The next day: exactly one more.
  SettingsFile().WriteString("Stats", "LastInfoMsg", "01.01.2000");
  LoadSettings(TSettingsPart::Mail);
  LoadSettings(TSettingsPart::Mail);
  EXPECT_EQ(Articles("internal.stats"), 2);
  EXPECT_NE(SettingsFile().ReadString("Stats", "LastInfoMsg", ""), "01.01.2000");
}

}  // namespace
}  // namespace tolvane
