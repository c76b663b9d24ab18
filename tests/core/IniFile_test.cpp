#include "core/IniFile.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "platform/FileSystem.h"

namespace tolvane {
namespace {

TEST(IniFile, ReadsWindowsStyleFiles) {
  test::TTempDir dir;
  const std::string path = dir.path() + "a.ini";
  ASSERT_TRUE(platform::WriteFileAtomic(
      path, "; comment\r\n[Setup]\r\n Key = value \r\nquoted=\"a b\"\nnum=42\nhex=$1F\nbad=12x\n[setup]\nkey=second\n"));
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("SETUP", "key", "d"), "value");  // first section and key win, case-insensitive
  EXPECT_EQ(ini.ReadString("Setup", "quoted", "d"), "a b");
  EXPECT_EQ(ini.ReadString("Setup", "missing", "d"), "d");
  EXPECT_EQ(ini.ReadInteger("Setup", "num", 0), 42);
  EXPECT_EQ(ini.ReadInteger("Setup", "hex", 0), 31);
  EXPECT_EQ(ini.ReadInteger("Setup", "bad", 7), 7);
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
  EXPECT_EQ(text, "[S]\r\nk=4\r\nk2=2\r\n\r\n[T]\r\nk=3\r\n");
  ASSERT_TRUE(platform::WriteFileAtomic(path, "[S]\nk=changed outside\n"));
  EXPECT_EQ(ini.ReadString("S", "k", ""), "changed outside");
  EXPECT_TRUE(ini.EraseSection("S"));
  EXPECT_FALSE(ini.SectionExists("S"));
}

}  // namespace
}  // namespace tolvane
