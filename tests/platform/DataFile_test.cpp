/*
 * Exercises positioned file access, exclusive and shared opening, and atomic writes whose
 * directory sync is made to fail. In the first test two handles share one path, so the order of
 * opening and closing decides which opens succeed.
 */
#include "platform/DataFile.h"

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "support/FileFaults.h"
#include "support/TempDir.h"

namespace tolvane::platform {
namespace {

TEST(DataFile, PositionedReadWriteAndExclusiveOpen) {
  test::TTempDir dir;
  const std::string path = dir.path() + "f.dat";
  TDataFile f;
  EXPECT_FALSE(f.Open(path, TDataFile::TAccess::kReadWrite, true));  // missing, not created
  EXPECT_FALSE(f.LastError().empty());
  ASSERT_TRUE(f.Open(path, TDataFile::TAccess::kReadWrite, true, true));
  // The two pieces land back to back: "head" at 0 to 3 and "-tail" at 4 to 8, nine bytes in all.
  ASSERT_TRUE(f.WriteAt(0, "head", "-tail"));
  ASSERT_TRUE(f.WriteAt(2, "AD"));
  EXPECT_EQ(f.Size(), 9);
  char buf[16] = {};
  EXPECT_EQ(f.ReadAt(0, buf, 16), 9);  // short at the end
  EXPECT_EQ(std::string(buf, 9), "heAD-tail");
  // A read wholly past the end gives 0, not an error.
  EXPECT_EQ(f.ReadAt(20, buf, 4), 0);

  TDataFile other;
  EXPECT_FALSE(other.Open(path, TDataFile::TAccess::kRead, true));
  EXPECT_EQ(other.LastError(), "in use by another process or handle");
  ASSERT_TRUE(other.Open(path, TDataFile::TAccess::kRead, false));  // a shared open is not refused
  EXPECT_FALSE(other.WriteAt(0, "x"));                              // read only
  other.Close();

  ASSERT_TRUE(f.Truncate(4));
  ASSERT_TRUE(f.Sync());
  f.Close();
  EXPECT_EQ(FileSize(path), 4);
  ASSERT_TRUE(other.Open(path, TDataFile::TAccess::kReadWrite, true));  // free again
  EXPECT_EQ(other.ReadAt(0, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "heAD");
}

TEST(FileSystem, AtomicWriteFailsWhenItsNameIsNotDurable) {
  test::TTempDir dir;
  const std::string path = dir.path() + "f.ini";
  {
    // The fault lasts for this block only, so the write after it succeeds again.
    test::TFailOps fail(TFileOp::kSyncDir, dir.path());
    EXPECT_FALSE(WriteFileAtomic(path, "a"));
    EXPECT_FALSE(WriteFileAtomicPrivate(path, "b"));
    EXPECT_TRUE(WriteFileAtomicNoDirSync(path, "c"));  // leaves the directory sync to its caller
    // Two failures for three writes: the last one never tried to sync the directory.
    EXPECT_EQ(fail.Failed(), 2);
  }
  EXPECT_TRUE(WriteFileAtomic(path, "d"));
  std::string text;
  ASSERT_TRUE(ReadFileText(path, &text));
  EXPECT_EQ(text, "d");
}

}  // namespace
}  // namespace tolvane::platform
