#include "store/MailFileBatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Globals.h"
#include "platform/FileSystem.h"
#include "history/MailHistoryRecords.h"
#include "support/FileFaults.h"
#include "support/NewsStore.h"

namespace tolvane {
namespace {

// Sorting makes the result independent of the listing order; the test relies on the first mail
// added having the lower name.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names = platform::ListDirectory(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MailFileBatch, FilesAppearOnlyWhenCommittedAndNeverHalfWritten) {
  test::TNewsStore store({});
  const std::string box = MailsDir + "admin/";
  ASSERT_TRUE(platform::ForceDirectories(box));
  {
    TMailFileBatch batch;
    EXPECT_EQ(batch.Add(box, "Subject: one\r\n\r\nbody\r\n"), 0);
    EXPECT_EQ(batch.Add(box, "Subject: two\r\n\r\nbody\r\n"), 1);
    // A failed Add takes no index, so Commit below returns two results, not three.
    EXPECT_EQ(batch.Add(MailsDir + "missing/", "x"), -1);  // cannot be written: not pending
    EXPECT_EQ(batch.Pending(), 2u);
    // Before the commit only names that no reader lists exist.
    for (const std::string& n : Names(box)) EXPECT_EQ(n.substr(n.size() - 4), ".tmp") << n;
    EXPECT_EQ(batch.Commit(), (std::vector<bool>{true, true}));
    EXPECT_EQ(batch.Pending(), 0u);
    const std::vector<std::string> names = Names(box);
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& n : names) EXPECT_EQ(n.substr(n.size() - 4), ".msg") << n;
    std::string text;
    ASSERT_TRUE(platform::ReadFileText(box + names[0], &text));
    EXPECT_EQ(text, "Subject: one\r\n\r\nbody\r\n");

    // Commit emptied the batch, so indexes start at 0 again.
    EXPECT_EQ(batch.Add(box, "Subject: three\r\n\r\n"), 0);
  }  // never committed: its temporary file goes
  EXPECT_EQ(Names(box).size(), 2u);
}

// Keyed files: the history knows a key exactly when its file is stored, also when a rename fails, and a crash
// after the history was saved (simulated: the temporary names of a commit that never renamed) is put right by
// Recover, which drops the temporary files whose keys the history does not know.
TEST(MailFileBatch, KeysAreSavedWithTheFilesAndRecoverFinishesACommit) {
  test::TNewsStore store({});
  TMailHistoryRecords history(MailsDir);
  TMailHistoryRecords* const saved = MailHistory;
  MailHistory = &history;
  const std::string box = MailsDir + "admin/";
  ASSERT_TRUE(platform::ForceDirectories(box));
  {
    TMailFileBatch batch;
    ASSERT_EQ(batch.Add(box, "Subject: a\r\n\r\n", "srv::a"), 0);
    ASSERT_EQ(batch.Add(box, "Subject: b\r\n\r\n", "srv::b"), 1);
    std::vector<std::string> temps = Names(box);
    ASSERT_EQ(temps.size(), 2u);
    EXPECT_NE(temps[0].find("." + TMailHistoryRecords::DigestHex("srv::a") + ".tmp"), std::string::npos);
    // The second file cannot be renamed into place: its key must not stay.
    std::string second = temps[1].find(TMailHistoryRecords::DigestHex("srv::b")) != std::string::npos ? temps[1]
                                                                                                     : temps[0];
    second.erase(second.find(".msg") + 4);  // the final name (renames are checked by their target)
    test::TFailOps fail(platform::TFileOp::kRename, "/" + second);
    EXPECT_EQ(batch.Commit(), (std::vector<bool>{true, false}));
  }
  EXPECT_TRUE(history.ContainsUIDL("srv::a"));
  EXPECT_FALSE(history.ContainsUIDL("srv::b"));
  std::string disk;
  ASSERT_TRUE(platform::ReadFileText(MailsDir + "MHistory.dat", &disk));
  EXPECT_EQ(disk.size(), 1u * TMailHistoryRecords::kRecordSize);

  // What a crash leaves: a committed file not yet renamed, an uncommitted keyed one and a plain temporary one.
  ASSERT_TRUE(history.AddUIDL("srv::c"));
  const std::string committed = "77.msg." + TMailHistoryRecords::DigestHex("srv::c") + ".tmp";
  const std::string uncommitted = "78.msg." + TMailHistoryRecords::DigestHex("srv::d") + ".tmp";
  for (const std::string& n : {committed, uncommitted, std::string("79.msg.tmp")})
    ASSERT_TRUE(platform::WriteFileAtomic(box + n, "Subject: left\r\n\r\n"));
  EXPECT_EQ(TMailFileBatch::Recover(box), 1);
  std::vector<std::string> names = Names(box);
  EXPECT_EQ(std::count(names.begin(), names.end(), "77.msg"), 1);
  EXPECT_TRUE(std::all_of(names.begin(), names.end(),
                          [](const std::string& n) { return n.size() > 4 && n.substr(n.size() - 4) == ".msg"; }));
  EXPECT_EQ(names.size(), 2u);
  MailHistory = saved;
}

}  // namespace
}  // namespace tolvane
