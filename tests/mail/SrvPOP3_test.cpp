/*
 * Pins the text work behind a POP3 server: splitting command lines, reading message numbers,
 * turning stored mail into reply lines, and finding the UIDL of a mail text or file. The table
 * tests name the failing row through SCOPED_TRACE. The file test takes one path through missing,
 * written, replaced, removed and directory, and its steps must stay in that order because each
 * builds on what the last one left.
 */
#include "mail/SrvPOP3.h"

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "store/Mailbox.h"
#include "support/TempDir.h"

namespace tolvane {
namespace {

TEST(Pop3Parse, SplitsAtTheFirstBlankOrTab) {
  struct Row {
    std::string_view line, command, arg;
  };
  // The command comes back in upper case, while the argument keeps its case and loses blanks at
  // both ends. A leading blank ends an empty command, so " x" gives "" and "x".
  const Row rows[] = {{"stat", "STAT", ""},
                      {"list 2", "LIST", "2"},
                      {"Top\t1 5", "TOP", "1 5"},
                      {"USER   bob  ", "USER", "bob"},
                      {"", "", ""},
                      {"APOP a b", "APOP", "a b"},
                      {" x", "", "x"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.line));
    const TPop3CommandLine got = SplitPop3Command(r.line);
    EXPECT_EQ(got.command, r.command);
    EXPECT_EQ(got.arg, r.arg);
  }
  // The cap counts the argument alone: 600 characters after "PASS " come back as 512.
  EXPECT_EQ(SplitPop3Command("PASS " + std::string(600, 'p')).arg.size(), 512u);
}

TEST(Pop3Parse, MessageNumbers) {
  struct Row {
    std::string_view text;
    int32_t want;
  };
  // The whole text must be a number, so "1x" gives 0, and a value beyond int32_t gives 0 instead
  // of wrapping. A result of 0 therefore also means "not a number", and negative values do come
  // through.
  const Row rows[] = {{"1", 1},   {"42", 42},         {"0", 0},
                      {"-3", -3}, {"x", 0},           {"1x", 0},
                      {"", 0},    {"99999999999", 0}, {"2147483647", 2147483647}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text));
    EXPECT_EQ(Pop3Number(r.text), r.want);
  }
}

TEST(Pop3Lines, RetrAndTop) {
  struct Row {
    std::string_view text;
    int32_t bodyLines;
    std::string_view want;
  };
  // With -1 the whole mail is sent; otherwise the header, the empty line and at most that many
  // body lines. A line starting with a dot gets a second one, since a lone dot ends a POP3 reply.
  const Row rows[] = {
      {"A: 1\r\n\r\nbody\r\n.dot\r\n", -1, "A: 1\r\n\r\nbody\r\n..dot\r\n"},
      {"A: 1\nB: 2\r\rx", -1, "A: 1\r\nB: 2\r\n\r\nx\r\n"},  // bare LF, lone CR, no final line end
      {"A: 1\r\n\r\nl1\r\nl2\r\nl3\r\n", 0, "A: 1\r\n\r\n"},
      {"A: 1\r\n\r\nl1\r\nl2\r\nl3\r\n", 2, "A: 1\r\n\r\nl1\r\nl2\r\n"},
      {"A: 1\r\n\r\n\r\n.x\r\n", 5, "A: 1\r\n\r\n\r\n..x\r\n"},
      {"A: 1\r\nB: 2\r\n", 3, "A: 1\r\nB: 2\r\n\r\n"},  // all header: the empty line is added
      {std::string_view("A: 1\r\n\r\nx\0hidden\r\n", 19), -1, "A: 1\r\n\r\nx\r\n"},
      {"", -1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " / " + std::to_string(r.bodyLines));
    // Text already in the buffer shows that the lines are appended and nothing before them is
    // lost.
    std::string got = "+OK\r\n";
    AppendPop3Lines(r.text, r.bodyLines, &got);
    EXPECT_EQ(got, "+OK\r\n" + std::string(r.want));
  }
}

TEST(Mailbox, UidlFromTheInfoHeaderOrTheCrc) {
  EXPECT_EQ(MailUidl("Return-Path: <a@b>\r\nX-Tolvane-Info: UIDL=1a.2b.3 Received=20240101120000\r\n\r\nx\r\n"),
            "1a.2b.3");
  // No item, an empty item, or the header only in the body: the CRC of the whole text ("abc" -> CA6598D0).
  EXPECT_EQ(MailUidl("abc"), "CA6598D0");
  const std::string noItem = "X-Tolvane-Info: Score=5\r\n\r\nb\r\n";
  const std::string inBody = "A: 1\r\n\r\nX-Tolvane-Info: UIDL=nope\r\n";
  for (const std::string& text : {noItem, inBody}) {
    SCOPED_TRACE(text);
    const std::string uidl = MailUidl(text);
    // Only the form of the checksum is checked. "nope" has four characters, so taking the item
    // from the body would fail here.
    EXPECT_EQ(uidl.size(), 8u);
    EXPECT_EQ(uidl.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  }
}

TEST(Mailbox, FileUidlFollowsTheFile) {
  test::TTempDir dir;
  const std::string path = dir.path() + "1.msg";
  std::string uidl;
  EXPECT_FALSE(MailFileUidl(path, &uidl));
  ASSERT_TRUE(platform::WriteFileAtomic(path, "abc"));
  ASSERT_TRUE(MailFileUidl(path, &uidl));
  EXPECT_EQ(uidl, "CA6598D0");
  ASSERT_TRUE(MailFileUidl(path, &uidl));  // from the cache
  EXPECT_EQ(uidl, "CA6598D0");
  // Replaced under the same name (a new file): read anew.
  ASSERT_TRUE(platform::WriteFileAtomic(path, "X-Tolvane-Info: UIDL=new.1\r\n\r\nb\r\n"));
  // The cached checksum differs from "new.1", so a stale entry would show.
  ASSERT_TRUE(MailFileUidl(path, &uidl));
  EXPECT_EQ(uidl, "new.1");
  ASSERT_TRUE(platform::RemoveFile(path));
  EXPECT_FALSE(MailFileUidl(path, &uidl));
  ASSERT_TRUE(platform::ForceDirectories(path));  // a directory is not a mail
  EXPECT_FALSE(MailFileUidl(path, &uidl));
}

}  // namespace
}  // namespace tolvane
