#include "history/NewsHistoryRecords.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/ProcessObjects.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Settings.h"
#include "history/MD5.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "store/Article.h"
#include "store/ArticleBase.h"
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
  EXPECT_EQ(NewsHistory->AddEntry("<m1@h>", cd, 0, 7), 1);        // a second copy
  EXPECT_EQ(NewsHistory->AddEntry("<m1@h>", cd, 0, 7), 0);        // the same copy again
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
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(NewsHistory->AddEntry("<" + std::to_string(i) + "@h>", 1, 0, i), 1);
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
  for (const char* n : {"Hist200.dat", "Hist201.dat", "Hist202.dat", "Hist203.dat"}) bytes += platform::FileSize(GroupsDir + n);
  EXPECT_EQ(bytes, 28);
  ReleaseSettingsFile();
}

}  // namespace
}  // namespace tolvane
