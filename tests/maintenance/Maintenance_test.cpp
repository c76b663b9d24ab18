// The maintenance tasks: the global-lists rebuild (merging by name, descriptions, the marker), the kill-log
// purge by age, the article purge around a group in use, the history rebuild, and the "when idle" starts.
#include <gtest/gtest.h>

#include "config/CfgTolvane.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Settings.h"
#include "history/NewsHistoryRecords.h"
#include "maintenance/MaintenanceTasks.h"
#include "maintenance/ThreadHistoryRebuild.h"
#include "maintenance/ThreadPurge.h"
#include "maintenance/ThreadRebuildGlobalLists.h"
#include "platform/FileSystem.h"
#include "store/Article.h"
#include "store/ArticleBase.h"
#include "support/NewsStore.h"

namespace tolvane {
namespace {

constexpr int kLongMs = 30000;

using TEntries = std::vector<TThreadRebuildGlobalLists::TEntry>;

std::string AllDescs(const std::vector<std::pair<std::string, std::string>>& servers, int* lines = nullptr) {
  TEntries entries;
  for (const auto& s : servers) TThreadRebuildGlobalLists::AddGroupsText(entries, s.first);
  for (const auto& s : servers) TThreadRebuildGlobalLists::AddDescriptionsText(entries, s.second);
  return TThreadRebuildGlobalLists::AllDescsText(entries, lines);
}

TEST(RebuildGlobalLists, MergesServersByNameAndKeepsTheLongerDescription) {
  int lines = 0;
  // Server A lists "Comp.Lang" and "de.test"; server B lists "comp.lang" (other case) and "alt.x".
  EXPECT_EQ(AllDescs({{"Comp.Lang 10 1 y\r\nde.test\r\n\r\n", "comp.lang  short\r\nonly.described Named here only\r\n"},
                      {"comp.lang\nalt.x 5 1 m\n", "COMP.LANG \t A longer description \t\r\nde.test\tTest\r\n"}},
                     &lines),
            "alt.x\t?\r\nComp.Lang\tA longer description\r\nde.test\tTest\r\n");
  EXPECT_EQ(lines, 3);

  // The record of an unanswered command counts as no descriptions; a real list beginning with "#" does not.
  EXPECT_EQ(AllDescs({{"a.b\r\n", "#LIST NEWSGROUPS\r\n#500 unknown\r\n"}}), "a.b\t?\r\n");
  EXPECT_EQ(AllDescs({{"a.b\r\n", "#x\r\n1\r\n2\r\na.b Yes\r\n"}}), "a.b\tYes\r\n");
  // Descriptions are cut at 255 characters; damaged lines (blank names, NUL bytes) neither crash nor list.
  const std::string longText(300, 'd');
  EXPECT_EQ(AllDescs({{"g\r\n", "g " + longText + "\r\n"}}), "g\t" + longText.substr(0, 255) + "\r\n");
  EXPECT_EQ(AllDescs({{std::string(" lead\r\n\t\r\nn\0ul x\r\nok\r\n", 22), std::string("\0\r\nok \x01\r\n", 9)}}),
            "ok\t\x01\r\n");
  EXPECT_EQ(AllDescs({}, &lines), "");
  EXPECT_EQ(lines, 0);
}

void RunOwned(TTaskThread* t) {
  t->SetFreeOnTerminate(false);
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(t->WaitFor(kLongMs));
  delete t;
}

TEST(RebuildGlobalLists, MarkerDecidesAndTheListIsWritten) {
  test::TNewsStore store({"local.test"});
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Server.hst", "news.a,119\r\nnews.b,119\r\n"));
  CfgTolvane->LoadAll();
  ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + "news.a/groups.txt", "x.y 1 1 y\r\n"));
  ASSERT_TRUE(platform::WriteFileAtomic(ServerDir + "news.b/grpdescs.txt", "x.y Why\r\n"));
  const std::string allDescs = ServerDir + "alldescs.txt";

  CfgTolvane->SetGlobalListsUpToDate();
  RunOwned(new TThreadRebuildGlobalLists());  // marker says up to date, but there is no list: built
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(allDescs, &text));
  EXPECT_EQ(text, "x.y\tWhy\r\n");
  EXPECT_FALSE(CfgTolvane->GlobalListsChanged());
  const std::string log = store.dir().ReadLog();
  EXPECT_NE(log.find("{rebuild global lists} news.a groups.txt (1) ..."), std::string::npos);
  EXPECT_NE(log.find("{rebuild global lists} 1 entries."), std::string::npos);

  ASSERT_TRUE(platform::WriteFileAtomic(allDescs, "sentinel\r\n"));
  RunOwned(new TThreadRebuildGlobalLists());  // marker 0: nothing written
  ASSERT_TRUE(platform::ReadFileText(allDescs, &text));
  EXPECT_EQ(text, "sentinel\r\n");
  EXPECT_NE(store.dir().ReadLog().find("Lists are already up to date."), std::string::npos);

  CfgTolvane->SetGlobalListsChanged();
  StopRequest = true;  // a stopped rebuild leaves the list and the marker as they were
  RunOwned(new TThreadRebuildGlobalLists());
  StopRequest = false;
  ASSERT_TRUE(platform::ReadFileText(allDescs, &text));
  EXPECT_EQ(text, "sentinel\r\n");
  EXPECT_TRUE(CfgTolvane->GlobalListsChanged());
}

TEST(Purge, KillLogLinesOlderThanTheKeepTime) {
  test::TNewsStore store({"local.test"});
  const std::string path = GroupsDir + "Kills.log";
  auto line = [](int daysAgo) {
    return "news.a\tde.test\t-50\t17\tSubject\tfrom@x\t" + DateTimeGMTToRfcDate("GMT", NowGMT() - daysAgo - 0.1) +
           "\t<" + std::to_string(daysAgo) + "@x>\t\t100\t3\r\n";
  };
  const std::string kept = line(3) + line(0);
  ASSERT_TRUE(platform::WriteFileAtomic(path, line(10) + kept + line(8) + "news.a\tde.test\t-1\t18\tno date\r\n"));
  Settings.purgeKillsKeepDays = 0;  // keeps everything
  EXPECT_EQ(TThreadPurge::PurgeKillsLog(0), 0);

  Settings.purgeKillsKeepDays = 7;
  RunOwned(new TThreadPurge("", TThreadPurge::kKillLog));
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(path, &text));
  EXPECT_EQ(text, kept);
  EXPECT_NE(store.dir().ReadLog().find("Purge Kills.log (7d): 3 entries purged."), std::string::npos);

  platform::RemoveFile(path);
  EXPECT_EQ(TThreadPurge::PurgeKillsLog(7), 0);  // no file: reported with 0
  EXPECT_FALSE(platform::FileExists(path));
}

std::string AgedArticle(const std::string& group, const std::string& mid, int daysAgo) {
  return "X-Tolvane-Info: Score=0 Received=" + DateTimeToStamp(NowLocal() - daysAgo) + "\r\n" +
         test::MakeArticle(group, mid);
}

TEST(Purge, ArticlesByKeepTimeAroundAGroupInUse) {
  test::TNewsStore store({"a.free", "b.busy"});
  Settings.purgeArticlesKeepDays = 7;
  for (const std::string g : {"a.free", "b.busy"}) {
    const int32_t h = ArticleBase->Open(g);
    ASSERT_GE(h, 0);
    ASSERT_GT(ArticleBase->WriteArticle(h, 0, AgedArticle(g, "<old." + g + "@x>", 10)), 0);
    ASSERT_GT(ArticleBase->WriteArticle(h, 0, AgedArticle(g, "<new." + g + "@x>", 1)), 0);
    ArticleBase->Close(h);
  }
  const int32_t reader = ArticleBase->Open("b.busy");  // a reader keeps this group open
  ASSERT_GE(reader, 0);

  auto* purge = new TThreadPurge("", TThreadPurge::kArticles);
  EXPECT_EQ(MaintenanceCount, 1);  // a close is refused from the task's creation on
  RunOwned(purge);
  EXPECT_EQ(MaintenanceCount, 0);

  EXPECT_EQ(ArticleBase->ArticleCount(reader), 2);  // untouched under its reader
  EXPECT_NE(ArticleBase->ReadArticle(reader, 1).find("<old.b.busy@x>"), std::string::npos);
  ArticleBase->Close(reader);
  const int32_t free = ArticleBase->Open("a.free");
  EXPECT_EQ(ArticleBase->ArticleCount(free), 1);
  EXPECT_EQ(ArticleBase->ReadArticle(free, 1), "");
  EXPECT_NE(ArticleBase->ReadArticle(free, 2).find("<new.a.free@x>"), std::string::npos);
  ArticleBase->Close(free);
  const std::string log = store.dir().ReadLog();
  EXPECT_NE(log.find("{purge all groups} Start"), std::string::npos);
  EXPECT_NE(log.find("{purge all groups} b.busy delayed: group is in use."), std::string::npos);
  EXPECT_NE(log.find("{purge all groups} b.busy skipped: group still in use."), std::string::npos);
  EXPECT_NE(log.find("Purge a.free (7d): 1 articles purged."), std::string::npos);
  EXPECT_NE(log.find("{purge all groups} End"), std::string::npos);

  // One group, named in another case: only that one, now that nobody holds it.
  RunOwned(new TThreadPurge("B.BUSY", TThreadPurge::kArticles));
  EXPECT_NE(store.dir().ReadLog().find("{purge B.BUSY}"), std::string::npos);
  EXPECT_NE(store.dir().ReadLog().find("Purge b.busy (7d): 1 articles purged."), std::string::npos);
}

TEST(Purge, HistoryRebuildAndTheWhenIdleStarts) {
  test::TNewsStore store({"a.b"});
  TArticle article(test::MakeArticle("a.b", "<kept@x>"));
  ASSERT_TRUE(ArticleBase->SaveArticle(article, "", -1, "", false, ""));
  NewsHistory->RemoveEntry("<kept@x>", TNewsHistoryRecords::GroupHash("a.b"), 1);
  ASSERT_FALSE(NewsHistory->ContainsMID("<kept@x>"));

  auto* rebuild = new TThreadHistoryRebuild();
  EXPECT_EQ(MaintenanceCount, 1);
  // While any task exists, nothing else is started.
  EXPECT_EQ(RunPurgeWhenIdle(TThreadPurge::kAll), 0);
  EXPECT_EQ(RunPurgeGroupWhenIdle("a.b"), 0);
  EXPECT_EQ(RunHistoryRebuildWhenIdle(), 0);
  EXPECT_EQ(RunGlobalListsRebuildWhenIdle(), 0);
  RunOwned(rebuild);
  EXPECT_TRUE(NewsHistory->ContainsMID("<kept@x>"));
  EXPECT_NE(store.dir().ReadLog().find("{rebuild history} End"), std::string::npos);

  EXPECT_EQ(RunPurgeGroupWhenIdle(""), 0);  // never all groups by mistake
  StopRequest = true;
  EXPECT_EQ(RunPurgeGroupWhenIdle("unknown.group"), 1);  // starts, purges nothing
  EXPECT_FALSE(StopRequest);
  ASSERT_TRUE(WaitForAllThreads(kLongMs));
  EXPECT_NE(store.dir().ReadLog().find("{purge unknown.group} End"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
