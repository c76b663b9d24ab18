/*
 * Checks the history of mail keys, which stores a digest and a time for each key in a single
 * sorted file. One object adds keys and saves when it is destroyed, and the test then reads the
 * raw bytes and loads them into a second object. Further cases purge entries by age and let
 * threads add the same keys at once. The directory and the keep-days setting are globals, so each
 * case sets up its own main directory first.
 */
#include "history/MailHistoryRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/ByteOrder.h"
#include "core/DateTime.h"
#include "core/Globals.h"
#include "core/Settings.h"
#include "history/MD5.h"
#include "platform/FileSystem.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// Starts from NowLocal, the time base that entries added without an explicit time are compared
// with below. The result has 32 bits because a record keeps its time in 4 bytes.
int32_t SecondsAgo(int64_t seconds) { return DateTimeToUnixTime(NowLocal()) - static_cast<int32_t>(seconds); }
constexpr int64_t kDay = 86400;

TEST(MailHistoryRecords, AddContainsAndTheFileLayout) {
  test::TTestMainDir main;
  const std::string file = MailsDir + "MHistory.dat";
  {
    TMailHistoryRecords history(MailsDir);
    EXPECT_EQ(history.ChunkFileName(0), file);
    EXPECT_FALSE(history.ContainsUIDL("pop.example::abc"));
    EXPECT_TRUE(history.AddUIDL("pop.example::abc", 1000));
    EXPECT_FALSE(history.AddUIDL("pop.example::abc", 2000));  // never updated
    EXPECT_EQ(history.TimeOf("pop.example::abc"), 1000);
    EXPECT_TRUE(history.AddUIDL("pop.example::ABC"));  // case matters
    // A prefix makes a different key, so a "notified-" entry and the plain one exist side by side.
    EXPECT_TRUE(history.AddUIDL("notified-pop.example::abc"));
    EXPECT_TRUE(history.ContainsUIDL("pop.example::ABC"));
    // No time was passed for this key, so the current one was stored; 5 seconds of tolerance cover
    // a slow run.
    EXPECT_NEAR(history.TimeOf("pop.example::ABC"), SecondsAgo(0), 5);
    EXPECT_EQ(history.TimeOf("unknown"), -1);
    EXPECT_EQ(history.TotalCount(), 3);
  }  // saved at the end
  std::string bytes;
  ASSERT_TRUE(platform::ReadFileText(file, &bytes));
  // Three records of 20 bytes: a 16-byte digest and a 4-byte time. The refused second add left no
  // trace.
  ASSERT_EQ(bytes.size(), 60u);
  // The record of the first key, built by hand: its digest, then 1000 little-endian.
  const TMD5Digest digest = Md5Digest("pop.example::abc");
  std::string want(reinterpret_cast<const char*>(digest.data()), 16);
  // 1000 is 0x03E8, stored as e8 03 00 00. The length is given because the zero bytes would
  // otherwise end the string.
  want += std::string("\xe8\x03\x00\x00", 4);
  bool found = false;
  // The position of a record depends on how its digest sorts, so each 20-byte slot is compared.
  for (size_t off = 0; off < bytes.size(); off += 20) found = found || bytes.substr(off, 20) == want;
  EXPECT_TRUE(found);
  // records are sorted
  EXPECT_LT(bytes.substr(0, 20), bytes.substr(20, 20));
  EXPECT_LT(bytes.substr(20, 20), bytes.substr(40, 20));

  // The constructor loads the saved file, so no separate load call is needed.
  TMailHistoryRecords again(MailsDir);
  EXPECT_TRUE(again.ContainsUIDL("pop.example::abc"));
  EXPECT_TRUE(again.ContainsUIDL("notified-pop.example::abc"));
  EXPECT_FALSE(again.ContainsUIDL("pop.example::abd"));
}

TEST(MailHistoryRecords, PurgeByAge) {
  test::TTestMainDir main;
  TMailHistoryRecords history(MailsDir);
  ASSERT_EQ(Settings.purgeMHistoryKeepDays.load(), 14);
  ASSERT_TRUE(history.AddUIDL("new", SecondsAgo(60)));
  // Age counts in whole days: 14 days and 23 hours is still 14 and is kept, while 15 days and a
  // minute exceeds the limit of 14 and is purged.
  ASSERT_TRUE(history.AddUIDL("almost", SecondsAgo(14 * kDay + 23 * 3600)));
  ASSERT_TRUE(history.AddUIDL("old", SecondsAgo(15 * kDay + 60)));
  ASSERT_TRUE(history.AddUIDL("ancient", SecondsAgo(400 * kDay)));
  EXPECT_EQ(history.PurgeMailHistory(), 2);
  EXPECT_TRUE(history.ContainsUIDL("new"));
  EXPECT_TRUE(history.ContainsUIDL("almost"));
  EXPECT_FALSE(history.ContainsUIDL("old"));
  EXPECT_FALSE(history.ContainsUIDL("ancient"));
  EXPECT_NE(main.ReadLog().find("Purge Mail-History (14d): 2 entries purged."), std::string::npos);
  // the purge saved: a fresh load sees the same
  TMailHistoryRecords reloaded(MailsDir);
  EXPECT_EQ(reloaded.TotalCount(), 2);

  // With 0 the purge removes nothing, not even an entry 1000 days old.
  Settings.purgeMHistoryKeepDays = 0;  // keeps entries for ever
  ASSERT_TRUE(history.AddUIDL("older", SecondsAgo(1000 * kDay)));
  EXPECT_EQ(history.PurgeMailHistory(), 0);
  EXPECT_TRUE(history.ContainsUIDL("older"));
  // Settings is shared by the whole process, so the default is put back for the tests that run
  // later.
  Settings.purgeMHistoryKeepDays = 14;
}

TEST(MailHistoryRecords, ConcurrentAddsOfTheSameKeysAddEachOnce) {
  test::TTestMainDir main;
  TMailHistoryRecords history(MailsDir);
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // All four threads try the same 500 keys, 2000 attempts in total. AddUIDL has to look up and
      // insert as one step: otherwise two threads could both find a key missing, both report
      // success, and push the counts above 500.
      for (int i = 0; i < 500; ++i)
        if (history.AddUIDL("srv::" + std::to_string(i))) ++added;
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(added.load(), 500);
  EXPECT_EQ(history.TotalCount(), 500);
}

}  // namespace
}  // namespace tolvane
