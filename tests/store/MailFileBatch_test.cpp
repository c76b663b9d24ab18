/*
 * Checks that mails added to a batch show up under their final names only at Commit. Add writes a
 * temporary file into the target directory and returns the mail's index in the batch, Commit
 * reports one result for each pending mail, and destroying the batch discards what is still
 * pending.
 */
#include "store/MailFileBatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Globals.h"
#include "platform/FileSystem.h"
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

}  // namespace
}  // namespace tolvane
