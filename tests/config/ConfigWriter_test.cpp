#include "config/ConfigWriter.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

std::string Read(const std::string& path) {
  std::string text;
  (void)platform::ReadFileText(path, &text);
  return text;
}

// Each edit of a hand-written file changes only its own line; everything else stays byte for byte.
TEST(ConfigWriter, IniEditsKeepEveryOtherLine) {
  struct TCase {
    const char* before;
    const char* section;
    const char* key;
    const char* value;  // null: remove the key
    const char* after;
  } cases[] = {
      // replaced in place (the line takes the key as given), comments around it kept
      {"; mine\r\n[Setup]\r\nA=1\r\n; note\r\nB=2\r\n", "setup", "b", "3", "; mine\r\n[Setup]\r\nA=1\r\n; note\r\nb=3\r\n"},
      // added after the section's last key, before the blank line and comment that follow it
      {"[Setup]\r\nA=1\r\n\r\n; next\r\n[Main]\r\nX=1\r\n", "Setup", "C", "4",
       "[Setup]\r\nA=1\r\nC=4\r\n\r\n; next\r\n[Main]\r\nX=1\r\n"},
      // a section holding only a comment gets the key right below its header
      {"[Setup]\r\n; nothing yet\r\n", "Setup", "A", "1", "[Setup]\r\nA=1\r\n; nothing yet\r\n"},
      // a missing section goes to the end, after one blank line
      {"[Main]\r\nX=1\r\n", "Setup", "A", "1", "[Main]\r\nX=1\r\n\r\n[Setup]\r\nA=1\r\n"},
      // a commented-out key is not the key; bare LF files come back with CR LF
      {"[Setup]\n;A=0\n", "Setup", "A", "1", "[Setup]\r\nA=1\r\n;A=0\r\n"},
      // removal takes every line of the key in that section only
      {"[Setup]\r\nA=1\r\nA=2\r\nB=1\r\n[Main]\r\nA=9\r\n", "Setup", "A", nullptr, "[Setup]\r\nB=1\r\n[Main]\r\nA=9\r\n"},
  };
  for (const TCase& c : cases) {
    test::TTempDir dir;
    const std::string path = dir.path() + "x.ini";
    ASSERT_TRUE(platform::WriteFileAtomic(path, c.before));
    TConfigEdit edit;
    if (c.value == nullptr)
      EXPECT_TRUE(edit.IniRemove(path, c.section, c.key));
    else
      edit.IniSet(path, c.section, c.key, c.value);
    edit.Commit();
    EXPECT_EQ(Read(path), c.after) << c.before;
  }
}

TEST(ConfigWriter, ListAddIgnoresCaseAndReadsBack) {
  test::TTempDir dir;
  const std::string path = dir.path() + "Server.hst";
  ASSERT_TRUE(platform::WriteFileAtomic(path, "News.Example,119\r\n"));
  TConfigEdit edit;
  EXPECT_FALSE(edit.ListAdd(path, "news.example,119"));
  EXPECT_TRUE(edit.ListAdd(path, "other,119"));
  EXPECT_EQ(edit.ListRemove(path, [](const std::string& l) { return l.rfind("News", 0) == 0; }), 1);
  edit.Commit();
  EXPECT_EQ(Read(path), "other,119\r\n");
  EXPECT_EQ(edit.IniGet(path, "Setup", "A"), std::nullopt);
}

// A file changed by someone else after it was read, or a stamp the caller saw that no longer holds: nothing is
// written, not even the other files of the edit.
TEST(ConfigWriter, ChangedOnDiskRefusesTheWholeEdit) {
  test::TTempDir dir;
  const std::string a = dir.path() + "a.ini", b = dir.path() + "b.hst";
  ASSERT_TRUE(platform::WriteFileAtomic(a, "[Setup]\r\nA=1\r\n"));
  ASSERT_TRUE(platform::WriteFileAtomic(b, "x\r\n"));
  {
    TConfigEdit edit;
    edit.ListAdd(b, "y");
    edit.IniSet(a, "Setup", "A", "2");
    ASSERT_TRUE(platform::WriteFileAtomic(a, "[Setup]\r\nA=1\r\n; by hand, same moment\r\n"));
    EXPECT_THROW(edit.Commit(), TConfigConflict);
  }
  EXPECT_EQ(Read(b), "x\r\n");
  const std::string seen = ConfigFileStamp(a);
  ASSERT_TRUE(platform::WriteFileAtomic(a, "[Setup]\r\nA=5\r\n"));
  TConfigEdit edit;
  edit.Expect(a, seen);
  edit.ListAdd(b, "y");
  EXPECT_THROW(edit.Commit(), TConfigConflict);
  EXPECT_EQ(Read(b), "x\r\n");
}

}  // namespace
}  // namespace tolvane
