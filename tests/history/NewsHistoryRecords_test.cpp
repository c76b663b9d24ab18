#include "history/NewsHistoryRecords.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ProcessObjects.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Settings.h"
#include "history/MD5.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "store/Article.h"
#include "store/ArticleBase.h"
#include "support/FileFaults.h"
#include "support/NewsStore.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

using test::MakeArticle;
using test::TNewsStore;

TEST(NewsHistory, GroupHashIsTheCrcOfTheLowerCasedName) {
  EXPECT_EQ(TNewsHistoryRecords::GroupHash("abc"), 0xCA6598D0u);
  EXPECT_EQ(TNewsHistoryRecords::GroupHash("ABC"), 0xCA6598D0u);
  EXPECT_EQ(TNewsHistoryRecords::GroupHash(""), 0u);
}

// The bytes of a saved entry, built by hand: digest, then three little-endian integers.
TEST(NewsHistory, EntryLayoutInTheChunkFile) {
  TNewsStore store({"a.b"}, 0);
  const std::string mid = "<x@y>";
  ASSERT_EQ(NewsHistory->AddEntry(mid, 0x11223344u, 0x01020304, 0x7F000005), 1);
  NewsHistory->SaveFile();
  std::string bytes;
  ASSERT_TRUE(platform::ReadFileText(GroupsDir + "Hist.dat", &bytes));
  ASSERT_EQ(bytes.size(), 28u);
  const TMD5Digest d = Md5Digest(mid);
  EXPECT_EQ(bytes.substr(0, 16), std::string(reinterpret_cast<const char*>(d.data()), 16));
  EXPECT_EQ(bytes.substr(16), std::string("\x44\x33\x22\x11\x05\x00\x00\x7F\x04\x03\x02\x01", 12));
}

TEST(NewsHistory, EntriesPerCopyAndCaseSensitiveIds) {
  TNewsStore store({"a.b", "c.d", "e.f"});
  const uint32_t ab = TNewsHistoryRecords::GroupHash("a.b"), cd = TNewsHistoryRecords::GroupHash("c.d");
  EXPECT_FALSE(NewsHistory->ContainsMID("<m1@h>"));
  EXPECT_EQ(NewsHistory->AddEntryIfNew("<m1@h>", ab, 0, 1), 1);
  EXPECT_EQ(NewsHistory->AddEntryIfNew("<m1@h>", cd, 0, 7), 0);  // known
  EXPECT_EQ(NewsHistory->AddEntry("<m1@h>", cd, 0, 7), 1);       // a second copy
  EXPECT_EQ(NewsHistory->AddEntry("<m1@h>", cd, 0, 7), 0);       // the same copy again
  EXPECT_EQ(NewsHistory->AddEntry("<m1@h>", TNewsHistoryRecords::GroupHash("e.f"), 0, 2), 1);
  EXPECT_EQ(NewsHistory->TotalCount(), 3);
  EXPECT_TRUE(NewsHistory->ContainsMID("<m1@h>"));
  EXPECT_FALSE(NewsHistory->ContainsMID("<M1@h>"));
  EXPECT_EQ(NewsHistory->AddEntryIfNew("<M1@h>", ab, 0, 2), 1);
  NewsHistory->RemoveEntry("<m1@h>", cd, 7);
  NewsHistory->RemoveEntry("<m1@h>", cd, 7);  // gone already: nothing
  EXPECT_EQ(NewsHistory->TotalCount(), 3);
  EXPECT_TRUE(NewsHistory->ContainsMID("<m1@h>"));
}

TEST(NewsHistory, LocateMIDNamesAConfiguredGroup) {
  TNewsStore store({"a.b", "c.d"});
  std::string group = "sentinel";
  int32_t number = -77;
  EXPECT_FALSE(NewsHistory->LocateMID("<none@h>", group, number));
  EXPECT_EQ(group, "sentinel");
  ASSERT_EQ(NewsHistory->AddEntry("<m@h>", TNewsHistoryRecords::GroupHash("C.D"), 0, 42), 1);
  EXPECT_TRUE(NewsHistory->LocateMID("<m@h>", group, number));
  EXPECT_EQ(group, "c.d");
  EXPECT_EQ(number, 42);
  // A group that no longer exists: false, but the number is set.
  ASSERT_EQ(NewsHistory->AddEntry("<gone@h>", TNewsHistoryRecords::GroupHash("old.group"), 0, 9), 1);
  group = "sentinel";
  EXPECT_FALSE(NewsHistory->LocateMID("<gone@h>", group, number));
  EXPECT_EQ(number, 9);
  EXPECT_EQ(group, "sentinel");
}

TEST(NewsHistory, PurgeByWholeDaysOfAge) {
  TNewsStore store({"a.b"});
  const uint32_t g = TNewsHistoryRecords::GroupHash("a.b");
  const int32_t now = TNewsHistoryRecords::StampNow();
  const int32_t day = 86400;
  ASSERT_EQ(NewsHistory->AddEntry("<fresh@h>", g, now, 1), 1);
  ASSERT_EQ(NewsHistory->AddEntry("<7d23h@h>", g, now - 7 * day - 23 * 3600, 2), 1);
  ASSERT_EQ(NewsHistory->AddEntry("<8d@h>", g, now - 8 * day - 60, 3), 1);
  ASSERT_EQ(NewsHistory->AddEntry("<30d@h>", g, now - 30 * day, 4), 1);

  Settings.purgeHistoryKeepDays = 0;
  NewsHistory->Purge();
  EXPECT_EQ(NewsHistory->TotalCount(), 4);
  EXPECT_NE(store.dir().ReadLog().find("Purge History (0d): 0 entries purged."), std::string::npos);

  Settings.purgeHistoryKeepDays = 7;
  NewsHistory->Purge();
  EXPECT_TRUE(NewsHistory->ContainsMID("<fresh@h>"));
  EXPECT_TRUE(NewsHistory->ContainsMID("<7d23h@h>"));
  EXPECT_FALSE(NewsHistory->ContainsMID("<8d@h>"));
  EXPECT_FALSE(NewsHistory->ContainsMID("<30d@h>"));
  EXPECT_NE(store.dir().ReadLog().find("Purge History (7d): 2 entries purged."), std::string::npos);
  // Saved: a fresh load sees the same.
  store.ReopenHistory(4);
  EXPECT_EQ(NewsHistory->TotalCount(), 2);
}

TEST(NewsHistory, SavedEntriesLoadAgainAndAnUnchangedSaveWritesNothing) {
  TNewsStore store({"a.b"});
  for (int i = 0; i < 200; ++i) ASSERT_EQ(NewsHistory->AddEntry("<" + std::to_string(i) + "@h>", 1, 0, i), 1);
  NewsHistory->SaveFile();
  store.ReopenHistory(4);
  const std::string probe = NewsHistory->ChunkFileName(3);
  EXPECT_EQ(NewsHistory->TotalCount(), 200);
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(NewsHistory->ContainsMID("<" + std::to_string(i) + "@h>"));
  ASSERT_TRUE(platform::RemoveFile(probe));  // a save that wrote unchanged chunks would bring it back
  NewsHistory->SaveFile();
  EXPECT_FALSE(platform::FileExists(probe));
  for (int c = 0; c < NewsHistory->ChunkCount(); ++c) EXPECT_FALSE(NewsHistory->ChunkModified(c));
}

// A missing chunk file (new installation, changed chunk bits) rebuilds the history from the store.
TEST(NewsHistory, RebuildFromTheStoreWhenAChunkFileIsMissing) {
  TNewsStore store({"a.b", "c.d"});
  for (int i = 0; i < 5; ++i) {
    TArticle a(MakeArticle(i % 2 ? "a.b,c.d" : "a.b", "<r" + std::to_string(i) + "@h>"));
    ASSERT_TRUE(ArticleBase->SaveArticle(a, "", -1, "", false, "0"));
  }
  EXPECT_EQ(NewsHistory->TotalCount(), 7);  // two crossposts give two entries each
  NewsHistory->SaveFile();

  store.ReopenHistory(6);  // other chunk bits: every file name changes
  EXPECT_TRUE(platform::FileExists(GroupsDir + "Hist63F.dat"));
  EXPECT_EQ(NewsHistory->TotalCount(), 7);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(NewsHistory->ContainsMID("<r" + std::to_string(i) + "@h>"));
  std::string group;
  int32_t number = 0;
  ASSERT_TRUE(NewsHistory->LocateMID("<r1@h>", group, number));
  const int32_t h = ArticleBase->Open(group);
  EXPECT_NE(ArticleBase->ReadArticle(h, number).find("<r1@h>"), std::string::npos);
  ArticleBase->Close(h);
  const std::string log = store.dir().ReadLog();
  EXPECT_NE(log.find("Rebuilding history-file!"), std::string::npos);
  EXPECT_NE(log.find("History rebuilt (7 articles)."), std::string::npos);

  // The rebuilt stamps come from the articles' receive times (now, give or take the test's run time).
  uint8_t record[TNewsHistoryRecords::kRecordSize];
  for (int c = 0; c < NewsHistory->ChunkCount(); ++c) {
    if (NewsHistory->RecordCount(c) == 0) continue;
    NewsHistory->GetRecord(c, 0, record);
    EXPECT_NEAR(TNewsHistoryRecords::DecodeEntry(record).stamp, TNewsHistoryRecords::StampNow(), 120);
    break;
  }

  // One chunk file lost: rebuilt again with the same content.
  NewsHistory->SaveFile();
  ASSERT_TRUE(platform::RemoveFile(NewsHistory->ChunkFileName(0)));
  store.ReopenHistory(6);
  EXPECT_EQ(NewsHistory->TotalCount(), 7);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The first LoadSettings creates the article base and the history with "history.chunkbits"; the counts are
// logged, and shut-down saves the history before releasing it.
TEST(NewsHistoryProcess, CreatedByLoadSettingsSavedAtShutDown) {
  // Today's statistics notice counts as filed, so the only article and history entry are the test's own.
  const platform::TLocalTime t = platform::LocalTimeOf(platform::UnixNow());
  char today[16];
  std::snprintf(today, sizeof today, "%02d.%02d.%04d", t.day, t.month, t.year);
  test::TTestMainDir dir(std::string("[Setup]\r\nhistory.chunkbits=2\r\n[Stats]\r\nLastInfoMsg=") + today + "\r\n");
  ReleaseSettingsFile();
  ASSERT_TRUE(platform::WriteFileAtomic(MainDir + "Groups.hst", "a.b\r\n"));
  LoadSettings(TSettingsPart::All);
  ASSERT_NE(ArticleBase, nullptr);
  ASSERT_NE(NewsHistory, nullptr);
  EXPECT_EQ(NewsHistory->ChunkBits(), 2);
  EXPECT_TRUE(platform::FileExists(GroupsDir + "Hist203.dat"));
  TArticle a(test::MakeArticle("a.b", "<ps@h>"));
  ASSERT_TRUE(ArticleBase->SaveArticle(a, "", -1, "", false, "0"));
  LoadSettings(TSettingsPart::News);
  const std::string log = dir.ReadLog();
  EXPECT_NE(log.find("Articles.Count=0"), std::string::npos);
  EXPECT_NE(log.find("History.Count=0"), std::string::npos);
  EXPECT_NE(log.find("Articles.Count=1"), std::string::npos);
  EXPECT_NE(log.find("History.Count=1"), std::string::npos);
  ReleaseProcessObjects();
  EXPECT_EQ(NewsHistory, nullptr);
  EXPECT_EQ(ArticleBase, nullptr);
  int64_t bytes = 0;
  for (const char* n : {"Hist200.dat", "Hist201.dat", "Hist202.dat", "Hist203.dat"})
    bytes += platform::FileSize(GroupsDir + n);
  EXPECT_EQ(bytes, 28);
  ReleaseSettingsFile();
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The history object goes away as in a crash: every file operation fails from now on, so its final save
// writes nothing, and a new one loads what the disk holds.
void CrashAndReload(int chunkBits) {
  {
    test::TStopAtStep dead(1);
    delete NewsHistory;
    NewsHistory = nullptr;
  }
  NewsHistory = new TNewsHistoryRecords(GroupsDir, chunkBits);
}

// Writes an article under each number into the group, synced.
void StoreArticles(const std::string& group, const std::vector<int32_t>& numbers) {
  const int32_t h = ArticleBase->Open(group);
  ASSERT_GE(h, 0);
  for (int32_t n : numbers) {
    const std::string text = "Xref: test " + group + ":" + std::to_string(n) + "\r\n" +
                             MakeArticle(group, "<stored" + std::to_string(n) + "@h>");
    ASSERT_EQ(ArticleBase->WriteArticle(h, n, text), n);
  }
  ASSERT_TRUE(ArticleBase->SyncData(h));
  ArticleBase->Close(h);
}

TEST(NewsHistoryJournal, ChangesSinceTheLastSaveSurviveACrashAndASaveDropsTheJournal) {
  TNewsStore store({"a.b"});
  const uint32_t g = TNewsHistoryRecords::GroupHash("a.b");
  StoreArticles("a.b", {1, 2, 3});
  ASSERT_EQ(NewsHistory->AddEntry("<saved@h>", g, 0, 1), 1);
  NewsHistory->SaveFile();
  EXPECT_EQ(NewsHistory->Journal().Size(), 0);
  ASSERT_EQ(NewsHistory->AddEntryIfNew("<a@h>", g, 0, 2), 1);
  ASSERT_EQ(NewsHistory->AddEntry("<b@h>", g, 0, 3), 1);
  ASSERT_TRUE(NewsHistory->RemoveEntry("<saved@h>", g, 1));
  EXPECT_EQ(NewsHistory->Journal().Size(), 3 * 36);

  CrashAndReload(4);
  EXPECT_TRUE(NewsHistory->ContainsMID("<a@h>"));
  EXPECT_TRUE(NewsHistory->ContainsMID("<b@h>"));
  EXPECT_FALSE(NewsHistory->ContainsMID("<saved@h>"));
  EXPECT_EQ(NewsHistory->TotalCount(), 2);
  EXPECT_NE(store.dir().ReadLog().find("History journal: 3 changes replayed."), std::string::npos);

  // A second crash replays the same journal again: replaying is idempotent.
  CrashAndReload(4);
  EXPECT_EQ(NewsHistory->TotalCount(), 2);
  NewsHistory->SaveFile();
  EXPECT_EQ(NewsHistory->Journal().Size(), 0);
  EXPECT_EQ(platform::FileSize(GroupsDir + "Hist.jnl"), 0);
  EXPECT_FALSE(platform::FileExists(GroupsDir + "Hist.jnl.1"));
  CrashAndReload(4);
  EXPECT_EQ(NewsHistory->TotalCount(), 2);
}

TEST(NewsHistoryJournal, AnEntryWhoseArticleIsNotStoredIsDroppedAtReplay) {
  // A posting journals its entry and syncs it together with its article: a crash can leave the entry on the
  // disk and not the article. Replay keeps what the groups hold and drops the rest, durably.
  TNewsStore store({"a.b", "c.d"});
  const uint32_t ab = TNewsHistoryRecords::GroupHash("a.b");
  const uint32_t cd = TNewsHistoryRecords::GroupHash("c.d");
  StoreArticles("a.b", {1, 3, 4});
  {
    const int32_t h = ArticleBase->Open("a.b");
    ArticleBase->DeleteArticle(h, 4);  // deleted after it was stored: its entry stays
    ArticleBase->Close(h);
  }
  struct Row {
    const char* mid;
    uint32_t hash;
    int32_t number;
    bool kept;
  };
  const Row rows[] = {
      {"<stored@h>", ab, 1, true},   // the article is in the group
      {"<lost@h>", ab, 2, false},    // below stored numbers, no record
      {"<deleted@h>", ab, 4, true},  // a record of it, marked deleted
      {"<beyond@h>", ab, 9, false},  // beyond the group's index
      {"<empty@h>", cd, 1, false},   // a group that holds nothing
      {"<nogroup@h>", 7, 1, true},   // no configured group has the hash: cannot be told
  };
  for (const Row& r : rows) ASSERT_EQ(NewsHistory->AddEntry(r.mid, r.hash, 0, r.number), 1) << r.mid;
  // A crosspost with one copy stored and one lost keeps the stored copy's entry only.
  ASSERT_EQ(NewsHistory->AddEntry("<cross@h>", ab, 0, 3), 1);
  ASSERT_EQ(NewsHistory->AddEntry("<cross@h>", cd, 0, 2), 1);

  CrashAndReload(4);
  for (const Row& r : rows) EXPECT_EQ(NewsHistory->ContainsMID(r.mid), r.kept) << r.mid;
  std::string group;
  int32_t number = 0;
  ASSERT_TRUE(NewsHistory->LocateMID("<cross@h>", group, number));
  EXPECT_EQ(group + ":" + std::to_string(number), "a.b:3");
  EXPECT_EQ(NewsHistory->TotalCount(), 4);
  EXPECT_NE(store.dir().ReadLog().find("History journal: 4 of 4 entries dropped whose article was not stored."),
            std::string::npos);

  // The drop is journaled: once the numbers hold other articles, a second crash does not bring the dropped
  // entries back for them.
  StoreArticles("a.b", {2, 9});
  CrashAndReload(4);
  for (const Row& r : rows) EXPECT_EQ(NewsHistory->ContainsMID(r.mid), r.kept) << r.mid;
  EXPECT_EQ(NewsHistory->TotalCount(), 4);
}

TEST(NewsHistoryJournal, AFailedChunkSaveKeepsTheJournalForTheNextStart) {
  TNewsStore store({"a.b"});
  ASSERT_EQ(NewsHistory->AddEntry("<full@h>", 7, 0, 1), 1);
  {
    // The disk is full at shut-down: the chunk files cannot be written.
    test::TFailOps full(platform::TFileOp::kWrite, "/Hist4");
    EXPECT_THROW(NewsHistory->SaveFile(), std::runtime_error);
  }
  EXPECT_TRUE(platform::FileExists(GroupsDir + "Hist.jnl.1"));
  ASSERT_EQ(NewsHistory->AddEntry("<after@h>", 7, 0, 2), 1);  // into the new journal
  CrashAndReload(4);
  EXPECT_TRUE(NewsHistory->ContainsMID("<full@h>"));
  EXPECT_TRUE(NewsHistory->ContainsMID("<after@h>"));
  NewsHistory->SaveFile();  // now it works: both journals go
  EXPECT_FALSE(platform::FileExists(GroupsDir + "Hist.jnl.1"));
  EXPECT_EQ(NewsHistory->Journal().Size(), 0);
}

TEST(NewsHistoryJournal, AnEntryThatCannotBeJournaledIsNotAdded) {
  TNewsStore store({"a.b"});
  struct Row {
    platform::TFileOp op;
    const char* what;
  };
  const Row rows[] = {{platform::TFileOp::kWrite, "write"}, {platform::TFileOp::kSync, "sync"}};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string mid = "<f" + std::to_string(++n) + "@h>";
    {
      test::TFailOps fail(r.op, "Hist.jnl");
      EXPECT_EQ(NewsHistory->AddEntryIfNew(mid, 7, 0, n), -1);
      EXPECT_FALSE(NewsHistory->ContainsMID(mid));
      EXPECT_GE(fail.Failed(), 1);
    }
    // The journal works again: the same entry goes in, and a crash keeps it.
    EXPECT_EQ(NewsHistory->AddEntryIfNew(mid, 7, 0, n), 1);
  }
  ASSERT_EQ(NewsHistory->AddEntry("<keep@h>", 7, 0, 9), 1);
  {
    test::TFailOps fail(platform::TFileOp::kWrite, "Hist.jnl");
    EXPECT_FALSE(NewsHistory->RemoveEntry("<keep@h>", 7, 9));
  }
  EXPECT_TRUE(NewsHistory->ContainsMID("<keep@h>"));
  CrashAndReload(4);
  EXPECT_TRUE(NewsHistory->ContainsMID("<f1@h>"));
  EXPECT_TRUE(NewsHistory->ContainsMID("<f2@h>"));
  EXPECT_TRUE(NewsHistory->ContainsMID("<keep@h>"));
  EXPECT_NE(store.dir().ReadLog().find("History.AddEntry: "), std::string::npos);
}

TEST(NewsHistoryJournal, ATornRecordEndsTheReplayAndLaterAppendsGoBeforeIt) {
  TNewsStore store({"a.b"});
  ASSERT_EQ(NewsHistory->AddEntry("<one@h>", 7, 0, 1), 1);
  ASSERT_EQ(NewsHistory->AddEntry("<two@h>", 7, 0, 2), 1);
  CrashAndReload(4);
  // The second record is torn (a crash in the middle of its write) and garbage follows it.
  std::string bytes;
  ASSERT_TRUE(platform::ReadFileText(GroupsDir + "Hist.jnl", &bytes));
  ASSERT_EQ(bytes.size(), 72u);
  bytes.resize(36 + 20);
  ASSERT_TRUE(platform::WriteFileAtomic(GroupsDir + "Hist.jnl", bytes + std::string(50, 'x')));
  NewsHistory->ClearAll();
  CrashAndReload(4);
  EXPECT_TRUE(NewsHistory->ContainsMID("<one@h>"));
  EXPECT_FALSE(NewsHistory->ContainsMID("<two@h>"));
  EXPECT_NE(store.dir().ReadLog().find("Hist.jnl: damaged record at offset 36, 70 bytes left out"), std::string::npos);
  ASSERT_EQ(NewsHistory->AddEntry("<three@h>", 7, 0, 3), 1);
  CrashAndReload(4);
  EXPECT_TRUE(NewsHistory->ContainsMID("<one@h>"));
  EXPECT_TRUE(NewsHistory->ContainsMID("<three@h>"));
}

// A chunk file that cannot be read, or holds garbage, is rebuilt from the groups at start-up with a warning,
// as a missing one is; the process does not abort.
TEST(NewsHistory, DamagedOrUnreadableChunkIsRebuiltFromTheGroups) {
  TNewsStore store({"a.b"});
  for (int i = 0; i < 4; ++i) {
    TArticle a(MakeArticle("a.b", "<d" + std::to_string(i) + "@h>"));
    ASSERT_TRUE(ArticleBase->SaveArticle(a, "", -1, "", false, "0"));
  }
  NewsHistory->SaveFile();
  const std::string victim = NewsHistory->ChunkFileName(NewsHistory->ChunkOf(Md5Digest("<d0@h>").data()));
  struct Row {
    const char* what;
    std::function<void()> damage;
    std::function<void()> undo;
  };
  std::unique_ptr<test::TFailOps> unreadable;
  const Row rows[] = {
      {"unreadable", [&] { unreadable = std::make_unique<test::TFailOps>(platform::TFileOp::kRead, victim); },
       [&] { unreadable.reset(); }},
      {"garbage",
       [&] { ASSERT_TRUE(platform::WriteFileAtomic(victim, std::string(28 * 3, '\xff') + std::string(28, '\x01'))); },
       [] {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    delete NewsHistory;
    NewsHistory = nullptr;
    r.damage();
    NewsHistory = new TNewsHistoryRecords(GroupsDir, 4);
    r.undo();
    EXPECT_EQ(NewsHistory->TotalCount(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(NewsHistory->ContainsMID("<d" + std::to_string(i) + "@h>"));
    const std::string log = store.dir().ReadLog();
    EXPECT_NE(log.find("History: "), std::string::npos);
    EXPECT_NE(log.find("Rebuilding history-file!"), std::string::npos);
    NewsHistory->SaveFile();
  }
}

}  // namespace
}  // namespace tolvane
