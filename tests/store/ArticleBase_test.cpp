/*
 * Checks the article store through the global ArticleBase, from group handles and saving to
 * deletion, import, mail files, parallel use and purging. Each test first builds a TNewsStore with
 * its configured groups and then works on ArticleBase, NewsHistory, Settings and the directory
 * globals, which are state shared by the whole process. Typically an article goes in through Save
 * or SaveArticle and is read back by group and number, and the count of history entries is
 * compared with the copies stored. Handles are use-counted, so a test closes what it opens; a
 * leftover use would change the later checks on use counts, deletion and open groups.
 */
#include "store/ArticleBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Globals.h"
#include "core/Settings.h"
#include "history/NewsHistoryRecords.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "store/Article.h"
#include "store/ArticleFile.h"
#include "store/MessageIdClaim.h"
#include "store/Notices.h"
#include "support/FileFaults.h"
#include "support/NewsStore.h"

namespace tolvane {
namespace {

using test::MakeArticle;
using test::TNewsStore;

// The stored text of article `number` in `group`, "" when missing.
std::string Stored(const std::string& group, int32_t number) {
  const int32_t h = ArticleBase->Open(group);
  if (h < 0) return {};
  // The text has to be fetched before Close, because a handle without users reads as "".
  std::string text = ArticleBase->ReadArticle(h, number);
  ArticleBase->Close(h);
  return text;
}

// The handle is not checked: if the group cannot be opened, LocalMax gives -1, which no caller
// expects, so the test fails there.
int32_t LocalMaxOf(const std::string& group) {
  const int32_t h = ArticleBase->Open(group);
  const int32_t n = ArticleBase->LocalMax(h);
  ArticleBase->Close(h);
  return n;
}

// A failed open shows as -1 and so stays distinct from an empty group, which counts 0.
int32_t CountOf(const std::string& group) {
  const int32_t h = ArticleBase->Open(group);
  const int32_t n = ArticleBase->ArticleCount(h);
  ArticleBase->Close(h);
  return n;
}

// With no current group ("" and handle -1) the targets come from `newsgroups`, or from the
// article's own "Newsgroups:" header when that is empty. The "7" comes back as Score=7 in the
// stored X-Tolvane-Info line. The result is false for a refused duplicate and for a failed write.
bool Save(const std::string& text, std::string_view newsgroups = "", bool ignoreHistory = false) {
  TArticle a(text);
  return ArticleBase->SaveArticle(a, "", -1, newsgroups, ignoreHistory, "7");
}

// Two opens of a.b share one handle and count 2; the closes take it to 1 and 0, and one Close too
// many leaves it at 0. The entry outlives its last user, which is why the name can still be asked
// for and a new open gets the old handle.
TEST(ArticleBase, OpenCountsUsersAndKeepsHandles) {
  TNewsStore store({"a.b", "c.d"});
  const int32_t h1 = ArticleBase->Open("a.b");
  const int32_t h2 = ArticleBase->Open("a.b");
  const int32_t other = ArticleBase->Open("c.d");
  ASSERT_GE(h1, 0);
  EXPECT_EQ(h1, h2);
  EXPECT_NE(h1, other);
  EXPECT_EQ(ArticleBase->UseCount("a.b"), 2);
  EXPECT_EQ(ArticleBase->UseCount("A.B"), 2);  // a configured group in any letter case
  ArticleBase->Close(h1);
  EXPECT_EQ(ArticleBase->UseCount("a.b"), 1);
  ArticleBase->Close(h1);
  ArticleBase->Close(h1);  // below 0 never
  EXPECT_EQ(ArticleBase->UseCount("a.b"), 0);
  EXPECT_EQ(ArticleBase->ArticleCount(h1), -1);  // closed: neutral
  EXPECT_EQ(ArticleBase->GroupName(h1), "a.b");
  EXPECT_EQ(ArticleBase->Open("a.b"), h1);  // same entry, same handle
  ArticleBase->Close(h1);
  ArticleBase->Close(other);
}

// The list values of a group are kept from its last close; the read time of a reader stays in memory until
// a save changed the group or the article base ends.
TEST(ArticleBase, ListValuesAndTheReadTimeAreKept) {
  TNewsStore store({"a.b", "c.d"});
  TArticleBase::TGroupListInfo info;
  // A group nobody has opened yet has no kept values, so the call reports false.
  EXPECT_FALSE(ArticleBase->GroupListInfo("never.opened", &info));
  ASSERT_TRUE(Save(MakeArticle("a.b", "<1@x>")));
  ASSERT_TRUE(Save(MakeArticle("a.b", "<2@x>")));
  // No handle is open at this point: Save opened and closed the group itself, and the two articles
  // give low 1 and high 2.
  ASSERT_TRUE(ArticleBase->GroupListInfo("a.b", &info));
  EXPECT_EQ(info.low, 1);
  EXPECT_EQ(info.high, 2);
  EXPECT_EQ(info.type, "y");
  EXPECT_GT(info.created, 0);
  const std::string ini = GroupsDir + "a.b/data.ini";
  // Looks for the key in the file on disk, not in memory. A file that cannot be read leaves the
  // text empty and counts as "not written".
  auto lastRead = [&] {
    std::string text;
    (void)platform::ReadFileText(ini, &text);
    return text.find("LastClientRead=") != std::string::npos;
  };
  int32_t h = ArticleBase->Open("a.b");
  ArticleBase->SetLastClientRead(h, 45000.5);
  EXPECT_DOUBLE_EQ(ArticleBase->LastClientRead(h), 45000.5);
  ArticleBase->Close(h);
  EXPECT_FALSE(lastRead());  // nothing written for it
  h = ArticleBase->Open("a.b");
  // The file has no read time yet, so this value can only come from memory that survived the
  // close.
  EXPECT_DOUBLE_EQ(ArticleBase->LastClientRead(h), 45000.5);
  ArticleBase->Close(h);
  ASSERT_TRUE(Save(MakeArticle("a.b", "<3@x>")));  // a save: the read time goes along
  EXPECT_TRUE(lastRead());
  ASSERT_TRUE(ArticleBase->GroupListInfo("a.b", &info));
  EXPECT_EQ(info.high, 3);
  // The end of the article base writes what is left.
  h = ArticleBase->Open("c.d");
  ArticleBase->SetLastClientRead(h, 45001.5);
  ArticleBase->Close(h);
  store.Restart(4);
  h = ArticleBase->Open("c.d");
  // 1.0 / 86400 is one second on a scale of days. The value went through storage here, so a small
  // rounding is allowed, while the checks from memory above ask for the same double.
  EXPECT_NEAR(ArticleBase->LastClientRead(h), 45001.5, 1.0 / 86400);
  ArticleBase->Close(h);
  // A deleted group is no longer known.
  ASSERT_TRUE(ArticleBase->GroupListInfo("c.d", &info));
  EXPECT_EQ(ArticleBase->DeleteGroup("c.d"), 0);
  EXPECT_FALSE(ArticleBase->GroupListInfo("c.d", &info));
}

TEST(ArticleBase, InvalidHandlesGiveNeutralResults) {
  TNewsStore store({"a.b"});
  // The three values cover the -1 that a failed Open returns, another negative number, and an
  // index far above the one group of this store.
  for (int32_t h : {-1, -2, 1 << 30}) {
    SCOPED_TRACE(h);
    int32_t limit = 10;
    EXPECT_EQ(ArticleBase->ArticleCount(h), -1);
    EXPECT_EQ(ArticleBase->GroupName(h), "");
    EXPECT_EQ(ArticleBase->LocalMin(h), -1);
    EXPECT_EQ(ArticleBase->LocalMax(h), -1);
    EXPECT_EQ(ArticleBase->ReadArticle(h, 1), "");
    EXPECT_EQ(ArticleBase->ReadArticlePart(h, 1, limit), "");
    EXPECT_EQ(ArticleBase->ReserveNumber(h), -1);
    EXPECT_EQ(ArticleBase->WriteArticle(h, 1, "x"), -1);
    EXPECT_EQ(ArticleBase->IndexOf(h, 1), -1);
    EXPECT_EQ(ArticleBase->Created(h), -1);
    EXPECT_EQ(ArticleBase->ServerMax(h, "s"), -1);
    EXPECT_EQ(ArticleBase->PullLimit(h, "s"), -1);
    EXPECT_EQ(ArticleBase->LastClientRead(h), -1);
    // Even the default "d" passed by the caller is not returned: an invalid handle gives "", so a
    // caller must check the handle before relying on the default.
    EXPECT_EQ(ArticleBase->GroupSetting(h, "type", "d"), "");
    EXPECT_EQ(ArticleBase->Description(h), "");
    // These calls return nothing to compare; the point is that they come back without touching
    // memory outside the table of groups.
    ArticleBase->DeleteArticle(h, 1);
    ArticleBase->SetServerMax(h, "s", 3);
    ArticleBase->SetDescription(h, "x");
    ArticleBase->Purge(h);
    ArticleBase->Close(h);
  }
  // A known group that is closed has its name, and neutral results otherwise.
  const int32_t h = ArticleBase->Open("a.b");
  ArticleBase->Close(h);
  EXPECT_EQ(ArticleBase->GroupName(h), "a.b");
  EXPECT_EQ(ArticleBase->ReserveNumber(h), -1);
  EXPECT_EQ(ArticleBase->ReadArticle(h, 1), "");
}

TEST(ArticleBase, UnsafeGroupNamesAreNeverOpenedOrCreated) {
  TNewsStore store({"a.b"});
  // The names cover the empty one, the two directory references, a path leading out of the groups
  // directory, a leading dot and a separator inside the name.
  for (const char* name : {"", ".", "..", "../evil", ".hidden", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ArticleBase->Open(name), -1);
  }
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal, the name
  // would just be "x".
  EXPECT_EQ(ArticleBase->Open(std::string("x\0y", 3)), -1);
  EXPECT_FALSE(platform::DirectoryExists(GroupsDir + "../evil"));
  EXPECT_FALSE(platform::DirectoryExists(GroupsDir + ".hidden"));
  // "a" is the directory that would appear first if "a/b" were taken as a path.
  EXPECT_FALSE(platform::DirectoryExists(GroupsDir + "a"));
}

TEST(ArticleBase, CrosspostIsStoredInEveryGroupWithOneXref) {
  TNewsStore store({"a.b", "c.d", "x.y"});
  // Pre-used numbers, so the two groups give different numbers.
  const int32_t h = ArticleBase->Open("c.d");
  ArticleBase->ReserveNumber(h);
  ArticleBase->ReserveNumber(h);
  ArticleBase->Close(h);

  ASSERT_TRUE(Save(MakeArticle("c.d, a.b", "<cross@h>")));
  // The two numbers reserved in c.d were 1 and 2 and hold no article, so the same posting is
  // number 1 in a.b and number 3 in c.d.
  const std::string ab = Stored("a.b", 1);
  const std::string cd = Stored("c.d", 3);
  ASSERT_FALSE(ab.empty());
  // Both copies are the same text because the one Xref line names every group with its number. All
  // numbers must therefore be known before the first copy is written.
  EXPECT_EQ(ab, cd);
  const TArticle a(ab);
  EXPECT_EQ(a.Line(0).rfind("X-Tolvane-Info: Score=7 Received=", 0), 0u) << a.Line(0);
  // The 14 characters after "Received=" are the time stamp, digits in the form 20200101000000.
  EXPECT_EQ(a.Line(0).size(), std::string("X-Tolvane-Info: Score=7 Received=").size() + 14);
  // The header names c.d first, yet the line lists a.b first: the order does not follow the
  // header.
  EXPECT_EQ(a.Line(1), "Xref: localhost a.b:1 c.d:3");
  EXPECT_EQ(a.GetHeader("Path:"), "not-for-mail");
  EXPECT_EQ(a.GetHeader("Message-ID:"), "<cross@h>");
  EXPECT_EQ(CountOf("x.y"), 0);
  // The history holds one entry per stored copy, not per Message-ID, so one posting in two groups
  // counts 2.
  EXPECT_EQ(NewsHistory->TotalCount(), 2);

  std::string group;
  int32_t number = 0;
  ASSERT_TRUE(NewsHistory->LocateMID("<cross@h>", group, number));
  // LocateMID names one of the copies. The test doesn't depend on which, since both have the same
  // text.
  EXPECT_EQ(Stored(group, number), ab);
  EXPECT_EQ(ArticleBase->ReadArticleByMID("<cross@h>"), ab);
  // Message-IDs are compared with their letter case, unlike group names.
  EXPECT_EQ(ArticleBase->ReadArticleByMID("<CROSS@h>"), "");
  EXPECT_EQ(ArticleBase->OpenGroupCount(), 0);  // every group opened by the save was closed again
}

TEST(ArticleBase, TargetsComeFromTheParameterAndTheCurrentGroupInListSpelling) {
  TNewsStore store({"a.b", "Big.Group", "c.d"});
  const int32_t cur = ArticleBase->Open("c.d");
  TArticle a(MakeArticle("ignored.group", "<param@h>"));
  // The list has blanks, empty items and a.b twice in different case. After trimming, dropping
  // empties and merging, a.b and Big.Group are left, and the current group c.d joins them, which
  // makes three targets.
  ASSERT_TRUE(ArticleBase->SaveArticle(a, "c.d", cur, " big.group ,, A.B,a.b, ", false, "s"));
  EXPECT_EQ(a.Line(1), "Xref: localhost a.b:1 Big.Group:1 c.d:1");
  EXPECT_EQ(a.GetHeader("Newsgroups:"), "ignored.group");  // the header itself is unchanged
  EXPECT_EQ(ArticleBase->UseCount("c.d"), 1);              // the caller's group stays open
  EXPECT_EQ(ArticleBase->ArticleCount(cur), 1);
  ArticleBase->Close(cur);
}

TEST(ArticleBase, AnyLetterCaseOfAConfiguredGroupIsThatGroup) {
  TNewsStore store({"Local.Test"});
  const int32_t h = ArticleBase->Open("LOCAL.TEST");  // a script or the control socket
  ASSERT_GE(h, 0);
  EXPECT_EQ(ArticleBase->Open("local.test"), h);
  EXPECT_EQ(ArticleBase->GroupName(h), "Local.Test");
  EXPECT_EQ(ArticleBase->UseCount("LOCAL.test"), 2);
  // A pull whose "Pulls.hst" spells the group otherwise: articles and marks go to the one store.
  TArticle a(MakeArticle("local.test", "<case@h>"));
  // The name is spelled differently from the list while the handle belongs to the same group. The
  // save must see them as one target, otherwise the article would be stored twice or go to a
  // second store.
  ASSERT_TRUE(ArticleBase->SaveArticle(a, "local.test", h, "", false, "0"));
  ArticleBase->SetServerMin(h, "up", 7);
  EXPECT_EQ(ArticleBase->UseCount("Local.Test"), 2);  // the caller's handle stayed the only extra use
  ArticleBase->Close(h);
  ArticleBase->Close(h);
  // A name used as the caller spelled it would have created a directory of its own beside
  // "Local.Test".
  EXPECT_FALSE(platform::DirectoryExists(GroupsDir + "LOCAL.TEST"));
  EXPECT_FALSE(platform::DirectoryExists(GroupsDir + "local.test"));
  // The line ends on both sides make the match cover the whole Xref line, so a second group in it
  // or another spelling would fail.
  EXPECT_NE(Stored("local.TEST", 1).find("\r\nXref: " + Settings.xrefHost.Get() + " Local.Test:1\r\n"),
            std::string::npos);
  const int32_t again = ArticleBase->Open("Local.Test");
  // The mark was set through a handle opened as "LOCAL.TEST" and is read after a full close and
  // reopen under the configured name.
  EXPECT_EQ(ArticleBase->ServerMin(again, "up"), 7);
  ArticleBase->Close(again);
  EXPECT_EQ(ArticleBase->DeleteGroup("LOCAL.TEST"), 0);
  EXPECT_FALSE(platform::DirectoryExists(GroupsDir + "Local.Test"));
}

TEST(ArticleBase, UnknownGroupsGoToTheInternalGroup) {
  TNewsStore store({"a.b"});
  const std::string internal = InternalGroupName(TInternalGroupKind::UnknownGroup);
  // One name is well formed but not configured, the other two are unsafe as directory names. All
  // three lead to the same internal group, and the article is stored there once, not three times.
  ASSERT_TRUE(Save(MakeArticle("no.such.group, ../evil, .hidden", "<unknown@h>")));
  EXPECT_EQ(CountOf(internal), 1);
  EXPECT_EQ(TArticle(Stored(internal, 1)).Line(1), "Xref: localhost " + internal + ":1");
  EXPECT_FALSE(platform::DirectoryExists(GroupsDir + "no.such.group"));
  EXPECT_FALSE(platform::DirectoryExists(GroupsDir + ".hidden"));
}

TEST(ArticleBase, DuplicateStoresNothingButCostsANumber) {
  TNewsStore store({"a.b", "c.d"});
  const std::string text = MakeArticle("a.b,c.d", "<dup@h>");
  ASSERT_TRUE(Save(text));
  // The first save took number 1 in each group. This one takes number 2 before it is refused, so
  // the highest number becomes 2 while the count stays 1. Code that walks a group must expect such
  // gaps.
  EXPECT_FALSE(Save(text));
  EXPECT_EQ(CountOf("a.b"), 1);
  EXPECT_EQ(CountOf("c.d"), 1);
  EXPECT_EQ(LocalMaxOf("a.b"), 2);
  EXPECT_EQ(LocalMaxOf("c.d"), 2);
  EXPECT_EQ(NewsHistory->TotalCount(), 2);
  // With the history ignored it is stored again, with entries for every group.
  EXPECT_TRUE(Save(text, "", true));
  EXPECT_EQ(CountOf("a.b"), 2);
  // The forced save adds one entry for each of the two groups to the 2 already there, so the
  // Message-ID now has 4.
  EXPECT_EQ(NewsHistory->TotalCount(), 4);
}

TEST(ArticleBase, OldXrefIsKeptAndOlderOneDropped) {
  TNewsStore store({"a.b"});
  ASSERT_TRUE(
      Save("Newsgroups: a.b\r\nX-Old-Xref: ancient x:1\r\nXref: remote.host a.b:55\r\nMessage-ID: <ox@h>\r\n"
           "X-Tolvane-Info: Score=99\r\n\r\nbody\r\n"));
  // The incoming Xref moves to X-Old-Xref and replaces the value that was there, so just one older
  // generation is kept. The incoming X-Tolvane-Info line goes too, so the score read below is the
  // one given by Save and not 99.
  const TArticle a(Stored("a.b", 1));
  EXPECT_EQ(a.GetHeader("X-Old-Xref:"), "remote.host a.b:55");
  EXPECT_EQ(a.GetHeader("Xref:"), "localhost a.b:1");
  EXPECT_EQ(a.Text().find("ancient"), std::string::npos);
  EXPECT_EQ(a.Text().find("Score=99"), std::string::npos);
  EXPECT_EQ(a.GetOurXHeader("Score"), "7");
}

TEST(ArticleBase, BadInputIsStoredOrRefusedButNeverCrashes) {
  TNewsStore store({"a.b", "c.d"});
  struct Row {
    std::string name, text;
    bool stored;
  };
  const std::string hugeHeader = "X-Huge: " + std::string(200000, 'h') + "\r\n";
  // The row with the NUL gives its length because a plain literal would be cut at that byte: 17
  // and 21 characters for the two header lines, 2 for the blank line and 7 for the body make 47.
  const Row rows[] = {
      {"no header end", "Newsgroups: a.b\r\nMessage-ID: <nohdr@h>\r\nSubject: x", true},
      {"NUL byte ends the text", std::string("Newsgroups: a.b\r\nMessage-ID: <nul@h>\r\n\r\nbo\0dy\r\n", 47), true},
      {"missing Message-ID", "Newsgroups: a.b\r\n\r\nbody\r\n", true},
      {"empty Message-ID", "Newsgroups: a.b\r\nMessage-ID:   \r\n\r\nbody\r\n", true},
      {"second empty Message-ID", "Newsgroups: a.b\r\nMessage-ID:\r\n\r\nbody\r\n", true},
      {"duplicate Message-ID header", "Newsgroups: a.b\r\nMessage-ID: <first@h>\r\nMessage-ID: <second@h>\r\n\r\nb\r\n",
       true},
      {"huge header", "Newsgroups: a.b\r\nMessage-ID: <huge@h>\r\n" + hugeHeader + "\r\nb\r\n", true},
      {"blanks and empty items", "Newsgroups: , ,\t,a.b ,, c.d,\r\nMessage-ID: <blanks@h>\r\n\r\nb\r\n", true},
      {"empty text", "", true},
      {"bare LF", "Newsgroups: c.d\nMessage-ID: <lf@h>\n\nbody\n", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Save(r.text), r.stored);
  }
  // Of two Message-ID headers the first one identifies the article; the second is not entered in
  // the history.
  EXPECT_TRUE(NewsHistory->ContainsMID("<first@h>"));
  EXPECT_FALSE(NewsHistory->ContainsMID("<second@h>"));
  EXPECT_TRUE(NewsHistory->ContainsMID("<blanks@h>"));
  EXPECT_FALSE(NewsHistory->ContainsMID(""));  // empty Message-IDs were replaced by generated ones
  // Each article with a generated Message-ID got its own: the two empty ones did not collide.
  const std::string internal = InternalGroupName(TInternalGroupKind::UnknownGroup);
  // Eight rows reach a.b: all but the empty text and the bare LF one. The row with blanks goes to
  // both a.b and c.d, so c.d has 2 with the bare LF row.
  EXPECT_EQ(CountOf("a.b"), 8);
  EXPECT_EQ(CountOf("c.d"), 2);
  EXPECT_EQ(CountOf(internal), 1);  // the empty text
  // Number 3 in a.b is the third row, the one without a Message-ID header, so the value found here
  // was generated by the save.
  const TArticle generated(Stored("a.b", 3));
  EXPECT_EQ(generated.GetHeader("Message-ID:").front(), '<');
}

// A failed first write takes the history entry back, so the article can arrive again later.
class TFailingArticleBase : public TArticleBase {
 public:
  // Returns 0, the result of a failed write, while failures_ is above 0 and passes later calls on.
  // With failures_ at 1 the first call fails; the counter then is 0 and goes on below it, so no
  // later write is refused.
  int32_t WriteArticle(int32_t handle, int32_t number, std::string_view text) override {
    if (failures_-- > 0) return 0;
    return TArticleBase::WriteArticle(handle, number, text);
  }
  int failures_ = 1;
};

TEST(ArticleBase, FailedFirstWriteRemovesTheHistoryEntry) {
  TNewsStore store({"a.b", "c.d"});
  // The article base made by the store is deleted before its replacement is built, so two of them
  // never work on the same group files at once. Save uses the global and so reaches the override.
  delete ArticleBase;
  auto* failing = new TFailingArticleBase();
  ArticleBase = failing;
  const std::string text = MakeArticle("a.b,c.d", "<retry@h>");
  // The first write fails and ends the save for both groups. A write to the second group would
  // have succeeded, as just one failure is set, so the count of 0 in c.d shows that no copy was
  // left there.
  EXPECT_FALSE(Save(text));
  EXPECT_FALSE(NewsHistory->ContainsMID("<retry@h>"));
  EXPECT_EQ(CountOf("a.b"), 0);
  EXPECT_EQ(CountOf("c.d"), 0);
  EXPECT_TRUE(Save(text));
  EXPECT_EQ(CountOf("a.b"), 1);
  EXPECT_EQ(CountOf("c.d"), 1);
  // Both entries come from the second attempt; a leftover of the first would have refused it as a
  // duplicate or raised the count.
  EXPECT_EQ(NewsHistory->TotalCount(), 2);
}

TEST(ArticleBase, RecordsRecoveredAtOpenGetTheirHistoryEntriesBack) {
  TNewsStore store({"a.b"});
  ASSERT_TRUE(Save(MakeArticle("a.b", "<kept@h>")));
  // What a crash leaves of a posting written but never answered: its record after the indexed ones, under its
  // own number, without a history entry.
  const std::string text = "Xref: h a.b:7\r\n" + MakeArticle("a.b", "<unanswered@h>");
  // A record in data.dat starts with the text length in four bytes, lowest byte first. A length of
  // 300 (0x12C) gives 2C 01 00 00.
  std::string record(4, '\0');
  for (int i = 0; i < 4; ++i) record[static_cast<size_t>(i)] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  // Save has closed the group by now, so the bytes land behind its last record, and the next open
  // has to find them without an index entry.
  ASSERT_TRUE(platform::AppendToFile(GroupsDir + "a.b/data.dat", record + text));
  EXPECT_FALSE(NewsHistory->ContainsMID("<unanswered@h>"));
  // Opening the group inside Stored is what triggers the recovery. The number 7 comes from the
  // record's Xref line, not from counting on after article 1.
  EXPECT_EQ(Stored("a.b", 7), text);
  std::string group;
  int32_t number = 0;
  ASSERT_TRUE(NewsHistory->LocateMID("<unanswered@h>", group, number));
  EXPECT_EQ(group, "a.b");
  EXPECT_EQ(number, 7);
  EXPECT_FALSE(Save(MakeArticle("a.b", "<unanswered@h>")));  // a repost is a duplicate now
  // One entry belongs to the first article and one to the recovered record; the refused repost
  // added none.
  EXPECT_EQ(NewsHistory->TotalCount(), 2);
}

// A pull, an import or a fetch by Message-ID waits for a posting that has claimed the same Message-ID and then
// finds its history entry, instead of storing the article a second time.
TEST(ArticleBase, SavesWaitForTheClaimOfAPostingOfTheSameMessageId) {
  TNewsStore store({"a.b"});
  // The optional lets the claim be released by reset() at a chosen moment instead of at the end of
  // the test.
  std::optional<TMessageIdClaim> posting(std::in_place, "<claimed@h>");
  // -1 means the save has not returned yet; 0 and 1 are its possible results.
  std::atomic<int> result{-1};
  std::thread pull([&] { result = Save(MakeArticle("a.b", "<claimed@h>")) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a save that would not wait
  EXPECT_EQ(result, -1);
  // The entry must be in the history before the claim is released. In the other order the waiting
  // save could look first, find nothing and store the article.
  ASSERT_EQ(NewsHistory->AddEntry("<claimed@h>", TNewsHistoryRecords::GroupHash("a.b"), 0, 1), 1);
  posting.reset();
  pull.join();
  EXPECT_EQ(result, 0);
  // The posting was entered in the history but not written to the group, so any article found here
  // would come from the save that should have been refused.
  EXPECT_EQ(CountOf("a.b"), 0);
}

TEST(ArticleBase, DeleteByMessageIdRemovesEveryCopy) {
  TNewsStore store({"a.b", "c.d", "e.f"});
  ASSERT_TRUE(Save(MakeArticle("a.b,c.d,e.f", "<gone@h>")));
  ASSERT_TRUE(Save(MakeArticle("a.b", "<stays@h>")));
  EXPECT_FALSE(ArticleBase->DeleteArticleByMID("<unknown@h>"));
  EXPECT_TRUE(ArticleBase->DeleteArticleByMID("<gone@h>"));
  EXPECT_EQ(CountOf("a.b"), 1);
  EXPECT_EQ(CountOf("c.d"), 0);
  EXPECT_EQ(CountOf("e.f"), 0);
  // The surviving article keeps number 2; deleting number 1 doesn't renumber the group.
  EXPECT_FALSE(Stored("a.b", 2).empty());
  // The saves made 3 + 1 = 4 entries and one was removed, which leaves 3. Entries of the other
  // deleted copies can thus point to articles that no longer exist.
  EXPECT_EQ(NewsHistory->TotalCount(), 3);  // only the located copy's entry goes

  // While the group's data file is held by someone else nothing is deleted and the entry stays.
  ASSERT_TRUE(Save(MakeArticle("a.b", "<held@h>")));
  {
    // The inner block limits the exclusive hold: the file is released at its end, so the same
    // delete can succeed afterwards.
    TArticleFile holder("a.b");
    ASSERT_TRUE(holder.Open(TArticleFile::kOpenReadWriteExclusive));
    EXPECT_FALSE(ArticleBase->DeleteArticleByMID("<held@h>"));
    EXPECT_TRUE(NewsHistory->ContainsMID("<held@h>"));
  }
  // The refused delete left both <stays@h> and <held@h> in the group.
  EXPECT_EQ(CountOf("a.b"), 2);
  EXPECT_TRUE(ArticleBase->DeleteArticleByMID("<held@h>"));
  EXPECT_EQ(CountOf("a.b"), 1);
  EXPECT_FALSE(NewsHistory->ContainsMID("<held@h>"));
}

TEST(ArticleBase, DeleteGroupCodes) {
  TNewsStore store({"a.b", "c.d"});
  ASSERT_TRUE(Save(MakeArticle("a.b,c.d", "<dg@h>")));
  const int32_t h = ArticleBase->Open("a.b");
  // 255 reports a group that still has users. The refusal comes before any file is touched, as the
  // next check shows.
  EXPECT_EQ(ArticleBase->DeleteGroup("a.b"), 255);
  EXPECT_TRUE(platform::FileExists(GroupsDir + "a.b/data.dat"));
  EXPECT_NE(store.dir().ReadLog().find("Group \"a.b\" is in use and can't be deleted!"), std::string::npos);
  ArticleBase->Close(h);
  EXPECT_EQ(ArticleBase->DeleteGroup("a.b"), 0);
  EXPECT_FALSE(platform::DirectoryExists(GroupsDir + "a.b"));

  ASSERT_TRUE(platform::WriteFileAtomic(GroupsDir + "c.d/other.txt", "x"));
  // 254 reports that the group's own files are gone but its directory stayed, here because of a
  // file that doesn't belong to the store and is left alone.
  EXPECT_EQ(ArticleBase->DeleteGroup("c.d"), 254);
  EXPECT_FALSE(platform::FileExists(GroupsDir + "c.d/data.dat"));
  EXPECT_TRUE(platform::FileExists(GroupsDir + "c.d/other.txt"));

  ASSERT_TRUE(platform::ForceDirectories(MainDir + "victim"));
  // 247 reports a refused name. The directory is created beforehand, otherwise finding out whether
  // it survived would prove nothing.
  EXPECT_EQ(ArticleBase->DeleteGroup("../victim"), 247);
  EXPECT_TRUE(platform::DirectoryExists(MainDir + "victim"));
}

TEST(ArticleBase, ImportArticleAcceptsOnlyArticleTexts) {
  TNewsStore store({"a.b"});
  // Refused because the text starts with a "From " separator line instead of a header. The next
  // text is refused because no blank line ends its header.
  EXPECT_FALSE(ArticleBase->ImportArticle("From someone Mon Jan 1\r\nNewsgroups: a.b\r\n\r\nb\r\n", "", false, false));
  EXPECT_FALSE(ArticleBase->ImportArticle("Newsgroups: a.b\r\nSubject: no body\r\n", "", false, false));
  // The group given as parameter replaces the "x" of the header. The last flag puts NoArchive=1
  // into the info line; the one before it skips the duplicate check, which is why the third import
  // of <imp@h> below succeeds after the second was refused.
  EXPECT_TRUE(ArticleBase->ImportArticle(MakeArticle("x", "<imp@h>"), "a.b", false, true));
  EXPECT_EQ(
      TArticle(Stored("a.b", 1)).GetHeader("X-Tolvane-Info:").rfind("Score=(none-import) NoArchive=1 Received=", 0),
      0u);
  EXPECT_FALSE(ArticleBase->ImportArticle(MakeArticle("x", "<imp@h>"), "a.b", false, false));
  EXPECT_TRUE(ArticleBase->ImportArticle(MakeArticle("x", "<imp@h>"), "a.b", true, false));
}

TEST(ArticleBase, MailToNewsRewritesTheHeader) {
  TNewsStore store({"a.b", "c.d"});
  const std::string mail =
      "X-Newsgroups: dropped\r\nNewsgroups: original.group\r\nFrom: m@h\r\nMessage-ID: <mail@h>\r\n"
      "In-Reply-To: <nothing> (x) <first@ref> <second@ref>\r\n\r\nmail body\r\n";
  ASSERT_TRUE(ArticleBase->SaveMailToNews("c.d", mail));
  // The mail's Newsgroups value is kept as X-Newsgroups, and the X-Newsgroups line it came with is
  // dropped so that there aren't two.
  const TArticle a(Stored("c.d", 1));
  EXPECT_EQ(a.GetHeader("Newsgroups:"), "c.d");
  EXPECT_EQ(a.GetHeader("X-Newsgroups:"), "original.group");
  EXPECT_EQ(a.Text().find("dropped"), std::string::npos);
  // The first bracketed item holding an "@" is taken from In-Reply-To: <nothing> has none and is
  // skipped, and <second@ref> is not used.
  EXPECT_EQ(a.GetHeader("References:"), "<first@ref>");
  EXPECT_EQ(a.GetHeader("Followup-To:"), "poster");
  EXPECT_EQ(a.GetOurXHeader("Score"), "(none-mail2news)");
  // The history is not consulted: the same mail again is stored again.
  EXPECT_TRUE(ArticleBase->SaveMailToNews("c.d", mail + "Followup-To: me\r\n"));
  const TArticle again(Stored("c.d", 2));
  EXPECT_EQ(again.GetHeader("Followup-To:"), "poster");  // the line after the body is no header
}

TEST(ArticleBase, SaveMessageFileWritesAndStartsTheAction) {
  test::TTempDir out;
  const std::string marker = out.path() + "action.txt";
  // The action runs a shell whose -c script writes $0 to the marker file. The argument after the
  // script becomes $0, and %1 is replaced by the path of the saved mail, so the marker ends up
  // holding that path.
  TNewsStore store({"a.b"}, 4,
                   "[Actions]\r\nmail.out.exec=/bin/sh\r\nmail.out.pars=-c \"printf %s $0 > " + marker + "\" %1\r\n");
  // This host name forms the right-hand side of the generated Message-ID checked below.
  Settings.fqdn.Set("host.example");
  const std::string text = "!envelope line\r\n!second\r\nSubject: s\r\n\r\nbody";
  // The directory is passed without its trailing separator, so the method has to add it; otherwise
  // the file would land beside Mail.Out under a joined name.
  ASSERT_TRUE(ArticleBase->SaveMessageFile(MailOutDir.substr(0, MailOutDir.size() - 1), text, true, 1));
  std::vector<std::string> names = platform::ListDirectory(MailOutDir);
  ASSERT_EQ(names.size(), 1u);  // no temporary left behind
  const std::string file = MailOutDir + names[0];
  EXPECT_EQ(names[0].substr(names[0].size() - 4), ".msg");
  std::string written;
  ASSERT_TRUE(platform::ReadFileText(file, &written));
  // The new Message-ID goes behind the leading "!" lines and before the first real header, so the
  // envelope lines stay at the top.
  EXPECT_EQ(written.rfind("!envelope line\r\n!second\r\nMessage-ID: <", 0), 0u) << written;
  EXPECT_NE(written.find("@host.example>\r\nSubject: s\r\n\r\nbody"), std::string::npos);
  EXPECT_EQ(written.substr(written.size() - 4), "body");  // no line end added

  std::string action;
  // The shell creates the marker before it writes it: wait for the whole text, at most 5 s.
  for (int i = 0; i < 100 && !(platform::ReadFileText(marker, &action) && action == file); ++i) platform::SleepMs(50);
  EXPECT_EQ(action, file);

  // With a Message-ID present nothing is added; kind 0 has no action configured.
  const std::string withMid = "Message-ID: <own@h>\r\n\r\nb";
  ASSERT_TRUE(ArticleBase->SaveMessageFile(MailsDir, withMid, true, 0));
  bool found = false;
  // The file name is generated, so the mail is searched by its content, which must be unchanged to
  // the byte.
  for (const std::string& n : platform::ListDirectory(MailsDir)) {
    std::string t;
    if (platform::ReadFileText(MailsDir + n, &t) && t == withMid) found = true;
  }
  EXPECT_TRUE(found);
  // A directory that cannot be written: the warning and false.
  EXPECT_FALSE(ArticleBase->SaveMessageFile(MainDir + "missing/dir/", "x", false, 2));
  EXPECT_NE(store.dir().ReadLog().find("Couldn't save mailfile: "), std::string::npos);
}

// A mail file counts as stored only once the directory is synced after its rename: without that sync the save
// fails and leaves nothing behind. Writers in parallel each get their own complete file.
TEST(ArticleBase, SaveMessageFileNeedsTheDirectorySyncAndServesParallelWriters) {
  TNewsStore store({"a.b"});
  {
    // The fault applies to directory syncs for the mail output directory and ends with this block,
    // so the parallel writers below are not affected.
    test::TFailOps fail(platform::TFileOp::kSyncDir, "Mail.Out");
    EXPECT_FALSE(ArticleBase->SaveMessageFile(MailOutDir, "Subject: s\r\n\r\nbody", false, 1));
    // Shows that the injected fault was really hit and the save didn't fail for some other reason.
    EXPECT_GE(fail.Failed(), 1);
  }
  EXPECT_TRUE(platform::ListDirectory(MailOutDir).empty());  // neither the mail nor its temporary
  EXPECT_NE(store.dir().ReadLog().find("Couldn't save mailfile: "), std::string::npos);

  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      // The subject t * kEach + i is different for every mail: thread 2 with i = 3 writes 53. A
      // file overwritten by another writer is therefore noticed as a missing text.
      for (int i = 0; i < kEach; ++i)
        if (!ArticleBase->SaveMessageFile(MailOutDir, "Subject: " + std::to_string(t * kEach + i) + "\r\n\r\nb", false,
                                          1))
          ++failures;
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> texts;
  for (const std::string& n : platform::ListDirectory(MailOutDir)) {
    EXPECT_EQ(n.substr(n.size() - 4), ".msg") << n;
    std::string text;
    if (platform::ReadFileText(MailOutDir + n, &text)) texts.insert(text);
  }
  // Counts distinct texts, not files: 8 threads with 25 mails each must give 200. Two writers
  // sharing a name, or a mail that was lost, would leave fewer.
  EXPECT_EQ(texts.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(ArticleBase, RemoveListedMID) {
  TNewsStore store({"a.b"});
  // An empty entry ends the list, so just the first two domains take effect here.
  Settings.mailRemoveMids.Set("a.invalid,b.invalid,, c.invalid,d.invalid");
  struct Row {
    std::string in, want;
  };
  // The match is limited to the header and ignores the letter case of the header name. In the
  // first row the line in the body has a listed domain too and must stay; an ID without "@" has no
  // domain to compare.
  const Row rows[] = {
      {"From: x\r\nMessage-ID: <1@a.invalid>\r\n\r\nMessage-ID: <2@a.invalid>\r\n",
       "From: x\r\n\r\nMessage-ID: <2@a.invalid>\r\n"},
      {"message-id: <1@b.invalid>\r\nTo: y\r\n\r\nb", "To: y\r\n\r\nb"},
      {"Message-ID: <1@other.invalid>\r\n\r\nb", "Message-ID: <1@other.invalid>\r\n\r\nb"},
      {"Message-ID: <1@d.invalid>\r\n\r\nb", "Message-ID: <1@d.invalid>\r\n\r\nb"},  // behind the empty entry
      {"Message-ID: <1@c.invalid>\r\n\r\nb", "Message-ID: <1@c.invalid>\r\n\r\nb"},  // " c.invalid" untrimmed
      {"Message-ID: <no-at-sign>\r\n\r\nb", "Message-ID: <no-at-sign>\r\n\r\nb"},
      {"Subject: none\r\n\r\nMessage-ID: <1@a.invalid>", "Subject: none\r\n\r\nMessage-ID: <1@a.invalid>"},
      {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    std::string text = r.in;
    TArticleBase::RemoveListedMID(text);
    EXPECT_EQ(text, r.want);
  }
  EXPECT_NE(store.dir().ReadLog().find("Note: Message-ID <1@a.invalid> removed."), std::string::npos);
}

// Several threads save overlapping sets of Message-IDs into overlapping groups at once: every Message-ID ends
// up stored exactly once in each of its groups, and every group's numbers, index and "Xref:" agree.
TEST(ArticleBase, ConcurrentSavesStoreEachMessageIdOnce) {
  const std::vector<std::string> groups = {"g.one", "g.two", "g.three", "g.four"};
  TNewsStore store(groups);
  constexpr int kIds = 120, kThreads = 4;
  // For id 15 this gives g.four (15 % 4 = 3), then g.one because 15 divides by 3, then g.two
  // because it divides by 5. The offsets 0, 1 and 2 modulo 4 cannot meet, so no group is listed
  // twice.
  auto groupsOf = [&](int id) {  // one to three groups per id, the same for every thread
    std::vector<std::string> g = {groups[static_cast<size_t>(id % 4)]};
    if (id % 3 == 0) g.push_back(groups[static_cast<size_t>((id + 1) % 4)]);
    if (id % 5 == 0) g.push_back(groups[static_cast<size_t>((id + 2) % 4)]);
    return g;
  };
  auto textOf = [&](int id) {
    std::string ng;
    for (const std::string& g : groupsOf(id)) ng += (ng.empty() ? "" : ",") + g;
    return MakeArticle(ng, "<c" + std::to_string(id) + "@h>");
  };
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and lives until after the joins.
    threads.emplace_back([&, t] {
      std::vector<int> ids;
      // The windows are 0-59, 20-79, 40-99 and 60-119, so ids 20 to 99 are offered by at least two
      // threads. A multiple of 7 inside a thread's own window appears twice in its list, so a
      // thread also meets its own duplicates.
      for (int id = t * 20; id < t * 20 + 60 && id < kIds; ++id) ids.push_back(id);  // overlapping windows
      for (int id = 0; id < kIds; id += 7) ids.push_back(id);                        // a set every thread has
      // Seeding with the thread number gives each thread a different order that is the same on
      // every run.
      std::mt19937 rng(static_cast<unsigned>(t));
      std::shuffle(ids.begin(), ids.end(), rng);
      for (int id : ids) {
        TArticle a(textOf(id));
        if (ArticleBase->SaveArticle(a, "", -1, "", false, "c")) ++stored;
        // Mixes reads with the saves. The result is ignored, since the thread may be reading an
        // article whose storing has not finished elsewhere.
        if (id % 11 == 0) (void)ArticleBase->ReadArticleByMID("<c" + std::to_string(id) + "@h>");
      }
    });
  }
  for (std::thread& th : threads) th.join();

  // Builds the union of the ids by the same two rules the threads use; the windows together cover
  // 0 to 119, so it holds all 120.
  std::set<int> offered;
  for (int t = 0; t < kThreads; ++t) {
    for (int id = t * 20; id < t * 20 + 60 && id < kIds; ++id) offered.insert(id);
    for (int id = 0; id < kIds; id += 7) offered.insert(id);
  }
  // Each id must have been reported as stored by exactly one save. A higher total means that two
  // threads won the same Message-ID, a lower one that an article was refused everywhere.
  EXPECT_EQ(stored.load(), static_cast<int>(offered.size()));

  std::map<std::string, std::map<std::string, int>> copies;  // group -> Message-ID -> count
  int64_t totalCopies = 0;
  for (const std::string& g : groups) {
    const int32_t h = ArticleBase->Open(g);
    ASSERT_GE(h, 0);
    int32_t live = 0;
    // The numbers are walked up to the highest one instead of the article count, because refused
    // duplicates use up numbers and leave gaps.
    for (int32_t n = 1; n <= ArticleBase->LocalMax(h); ++n) {
      const std::string text = ArticleBase->ReadArticle(h, n);
      // Text and index must agree for every number: a gap has no index entry, and an indexed
      // article must be readable.
      EXPECT_EQ(text.empty(), ArticleBase->IndexOf(h, n) < 0) << g << ":" << n;
      if (text.empty()) continue;
      ++live;
      const TArticle a(text);
      ++copies[g][a.GetHeader("Message-ID:")];
      // The blanks around both strings make it a whole-word match; without them "g.one:1" would
      // also be found in "g.one:12".
      EXPECT_NE((" " + a.GetHeader("Xref:") + " ").find(" " + g + ":" + std::to_string(n) + " "), std::string::npos)
          << a.GetHeader("Xref:");
    }
    EXPECT_EQ(live, ArticleBase->ArticleCount(h)) << g;
    totalCopies += live;
    ArticleBase->Close(h);
  }
  for (int id : offered) {
    const std::string mid = "<c" + std::to_string(id) + "@h>";
    for (const std::string& g : groups) {
      const auto want = groupsOf(id);
      const int expect = std::find(want.begin(), want.end(), g) != want.end() ? 1 : 0;
      // A Message-ID missing from the group is created with count 0 by the map access, so absence
      // and surplus copies go through the same comparison.
      EXPECT_EQ(copies[g][mid], expect) << mid << " in " << g;
    }
  }
  // Refused saves must leave no entries behind, so the history matches the copies found in the
  // four groups.
  EXPECT_EQ(NewsHistory->TotalCount(), totalCopies);
  EXPECT_EQ(ArticleBase->OpenGroupCount(), 0);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A reader holds the group while a purge compacts it: afterwards the reader still sees the kept articles,
// and saving into the group still works (the article base opened the compacted files again).
TEST(ArticleBase, PurgeLeavesTheGroupUsableForItsOtherUsers) {
  TNewsStore store({"p.g"});
  const int32_t reader = ArticleBase->Open("p.g");
  ASSERT_GE(reader, 0);
  for (int i = 1; i <= 4; ++i) {
    TArticle a(test::MakeArticle("p.g", "<p" + std::to_string(i) + "@h>"));
    ASSERT_TRUE(ArticleBase->SaveArticle(a, "", -1, "", false, "0"));
  }
  // Articles 1 and 2 were received long ago.
  for (int32_t n : {1, 2}) {
    std::string text = ArticleBase->ReadArticle(reader, n);
    const size_t at = text.find("Received=");
    ASSERT_NE(at, std::string::npos);
    // Skips the 9 characters of "Received=" and overwrites the 14 digits of the stamp, so the text
    // keeps its length.
    text.replace(at + 9, 14, "20200101000000");
    // Writing to a number already in use replaces that article and returns the number.
    ASSERT_EQ(ArticleBase->WriteArticle(reader, n, text), n);
  }
  const int32_t purger = ArticleBase->Open("p.g");
  // The purger shares the reader's handle, so the files are compacted while the group has two
  // users.
  ASSERT_EQ(purger, reader);
  // With 7 days to keep, the stamps from 2020 are too old, while articles 3 and 4 were received
  // just now and stay.
  Settings.purgeArticlesKeepDays = 7;
  ArticleBase->Purge(purger);
  ArticleBase->Close(purger);
  EXPECT_EQ(ArticleBase->UseCount("p.g"), 1);
  EXPECT_EQ(ArticleBase->ArticleCount(reader), 2);
  EXPECT_EQ(ArticleBase->ReadArticle(reader, 1), "");
  // The kept articles are still found under their old numbers through a handle opened before the
  // purge.
  EXPECT_NE(ArticleBase->ReadArticle(reader, 3).find("<p3@h>"), std::string::npos);
  TArticle later(test::MakeArticle("p.g", "<p5@h>"));
  EXPECT_TRUE(ArticleBase->SaveArticle(later, "p.g", reader, "", false, "0"));
  // Numbering goes on with 5 after the purge; the freed numbers 1 and 2 are not given out again.
  EXPECT_NE(ArticleBase->ReadArticle(reader, 5).find("<p5@h>"), std::string::npos);
  EXPECT_TRUE(NewsHistory->ContainsMID("<p5@h>"));
  ArticleBase->Close(reader);
  // The last user has closed the group, so this read opens it anew from the compacted files.
  EXPECT_NE(Stored("p.g", 4).find("<p4@h>"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
