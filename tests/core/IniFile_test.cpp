/*
 * Runs TIniFile against real files in a temporary directory. One object is usually kept while the
 * file changes under it, by its own writes or from outside, and its reads must follow. What
 * reached the disk is checked apart from that object, from the raw text or through a fresh
 * TIniFile. ASSERT guards steps that later checks build on.
 */
#include "core/IniFile.h"

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

TEST(IniFile, ReadsWindowsStyleFiles) {
  test::TTempDir dir;
  const std::string path = dir.path() + "a.ini";
  ASSERT_TRUE(platform::WriteFileAtomic(
      path,
      "; comment\r\n[Setup]\r\n Key = value \r\nquoted=\"a b\"\nnum=42\nhex=$1F\nbad=12x\n[setup]\nkey=second\n"));
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("SETUP", "key", "d"), "value");  // first section and key win, case-insensitive
  EXPECT_EQ(ini.ReadString("Setup", "quoted", "d"), "a b");
  EXPECT_EQ(ini.ReadString("Setup", "missing", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("Setup", "num", 0), 42);
  EXPECT_EQ(ini.ReadInteger("Setup", "hex", 0), 31);
  // 12x is not a number as a whole, so the default 7 comes back and not 12.
  EXPECT_EQ(ini.ReadInteger("Setup", "bad", 7), 7);
  // Names keep their spelling and file order, without the blanks around them; the second [setup]
  // adds nothing.
  EXPECT_EQ(ini.ReadSection("Setup"), (std::vector<std::string>{"Key", "quoted", "num", "hex", "bad"}));
}

TEST(IniFile, WritesThroughAndSeesOutsideChanges) {
  test::TTempDir dir;
  const std::string path = dir.path() + "b.ini";
  TIniFile ini(path);
  ASSERT_TRUE(ini.WriteString("S", "k", "1"));
  ASSERT_TRUE(ini.WriteString("S", "k2", "2"));
  ASSERT_TRUE(ini.WriteString("T", "k", "3"));
  ASSERT_TRUE(ini.WriteString("S", "k", "4"));
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(path, &text));
  // Writing k again changes its line in place, so it stays ahead of k2; an empty line parts the
  // sections.
  EXPECT_EQ(text, "[S]\r\nk=4\r\nk2=2\r\n\r\n[T]\r\nk=3\r\n");
  ASSERT_TRUE(platform::WriteFileAtomic(path, "[S]\nk=changed outside\n"));
  EXPECT_EQ(ini.ReadString("S", "k", ""), "changed outside");
  EXPECT_TRUE(ini.EraseSection("S"));
  EXPECT_FALSE(ini.SectionExists("S"));
}

TEST(IniFile, LineBreaksInValuesNeverBecomeLinesOfTheirOwn) {
  test::TTempDir dir;
  const std::string path = dir.path() + "c.ini";
  TIniFile ini(path);
  struct Row {
    std::string value, stored;
  };
  // CR and LF are replaced one for one, so a CRLF leaves two blanks. Written as it is, the second
  // value would open a [Setup] section on the next read.
  const Row rows[] = {{"plain", "plain"},
                      {"desc\r\n[Setup]\r\nlocal.port.nntp=1", "desc  [Setup]  local.port.nntp=1"},
                      {"bare\nLF", "bare LF"},
                      {"bare\rCR", "bare CR"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stored);
    ASSERT_TRUE(ini.WriteString("Group", "Description", r.value));
    EXPECT_EQ(ini.ReadString("Group", "Description", ""), r.stored);
    // A fresh object has nothing in memory yet, so this reads what is on disk.
    EXPECT_EQ(TIniFile(path).ReadString("Group", "Description", ""), r.stored);
  }
  EXPECT_EQ(TIniFile(path).ReadSections(), std::vector<std::string>{"Group"});
  EXPECT_EQ(TIniFile(path).ReadSection("Group"), std::vector<std::string>{"Description"});
  // Names of sections and keys with a line break are refused.
  EXPECT_FALSE(ini.WriteString("Group\r\n[Setup]", "k", "v"));
  EXPECT_FALSE(ini.WriteString("Group", "k\nx", "v"));
  EXPECT_EQ(TIniFile(path).ReadSections(), std::vector<std::string>{"Group"});
}

TEST(IniFile, AFailedWriteKeepsTheValueInMemory) {
  test::TTempDir dir;
  const std::string path = dir.path() + "d.ini";
  TIniFile ini(path);
  ASSERT_TRUE(ini.WriteString("S", "first", "1"));
  // A directory in the place of the temporary file makes every write fail; what was written stays readable.
  ASSERT_TRUE(platform::ForceDirectories(path + ".tmp"));
  EXPECT_FALSE(ini.WriteString("S", "second", "2"));
  EXPECT_EQ(ini.ReadString("S", "first", ""), "1");
  // False from WriteString means that the value did not reach the disk, yet this object goes on
  // answering with it.
  EXPECT_EQ(ini.ReadString("S", "second", ""), "2");
  // Once the file can be written again, everything kept in memory goes to disk with the next write.
  ASSERT_TRUE(platform::RemoveDirectory(path + ".tmp"));
  ASSERT_TRUE(ini.WriteString("S", "third", "3"));
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(path, &text));
  EXPECT_EQ(text, "[S]\r\nfirst=1\r\nsecond=2\r\nthird=3\r\n");
  // And changes made outside are seen again.
  ASSERT_TRUE(platform::WriteFileAtomic(path, "[S]\nfirst=outside\n"));
  EXPECT_EQ(ini.ReadString("S", "first", ""), "outside");
}

}  // namespace
}  // namespace tolvane
