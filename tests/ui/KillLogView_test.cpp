/*
 * Checks how kill log lines are read, filtered, sorted and sent back for retrieval, working on a
 * real log file. The fixture writes five tab-separated lines before each test and keeps the same
 * lines in memory. One test parses the file once and runs a table of filters over the entries. The
 * other passes line keys to the retrieval, then compares the per-server queue files and the
 * rewritten log with the expected text.
 */
#include "ui/KillLogView.h"

#include <gtest/gtest.h>

#include "core/Globals.h"
#include "filters/KillLog.h"
#include "platform/FileSystem.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

// The read status is dropped because callers compare the whole text, so a failed read shows up as
// a mismatch there.
std::string Read(const std::string& path) {
  std::string text;
  (void)platform::ReadFileText(path, &text);
  return text;
}

class KillLogViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // server, group, score, then the overview line: number, subject, from, date, Message-ID, ...
    lines_ = {"a.example\tde.test\t-10\t1\tBuy now\tspam@x\tMon, 04 Jan 2027 10:00:00 GMT\t<1@x>\t\t100\t5",
              "b.example\tde.misc\t-500\t2\tHello\tfriend@y\tSat, 02 Jan 2027 10:00:00 GMT\t<2@y>\t\t100\t5",
              "a.example\tde.test\t-20\t3\tbuy more\tSPAM@x\tSun, 03 Jan 2027 10:00:00 GMT\t<3@x>\t\t100\t5",
              "gone.example\tde.test\t-1\t4\tOld\to@z\tFri, 01 Jan 2027 10:00:00 GMT\t<4@z>\t\t100\t5",
              "a.example\tde.test\t-1\t5\tNo id\to@z\tFri, 01 Jan 2027 10:00:00 GMT\tnot-an-id\t\t100\t5"};
    std::string text;
    // CRLF goes only into the file. The kept lines stay bare, so tests can build a key from one or
    // rebuild the expected log by adding the ending again.
    for (const auto& l : lines_) text += l + "\r\n";
    ASSERT_TRUE(platform::WriteFileAtomic(KillLogPath(), text));
  }
  std::vector<std::string> Mids(const std::vector<TKillLogEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.mid);
    return out;
  }
  test::TTestMainDir main_;
  std::vector<std::string> lines_;
};

TEST_F(KillLogViewTest, FilterAndSort) {
  const std::vector<TKillLogEntry> all = ReadKillLog(KillLogPath());
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1].server, "b.example");
  EXPECT_EQ(all[1].score, -500);
  EXPECT_EQ(all[1].subject, "Hello");
  struct TCase {
    // Fields in order: server or group text, sender or Message-ID text, highest score, sort
    // column, descending. With -20 as the limit, -500 and -20 pass while -10 and -1 drop out. An
    // empty sort column keeps the log's order.
    TKillLogFilter filter;
    std::vector<std::string> mids;
  } cases[] = {
      {{"", "", std::nullopt, "", false}, {"<1@x>", "<2@y>", "<3@x>", "<4@z>", "not-an-id"}},
      {{"MISC", "", std::nullopt, "", false}, {"<2@y>"}},
      {{"", "spam", std::nullopt, "", false}, {"<1@x>", "<3@x>"}},  // sender, either case
      {{"", "<2@", std::nullopt, "", false}, {"<2@y>"}},            // Message-ID
      {{"", "", -20, "", false}, {"<2@y>", "<3@x>"}},
      {{"test", "", std::nullopt, "score", false}, {"<3@x>", "<1@x>", "<4@z>", "not-an-id"}},
      // Descending is the ascending order reversed, ties included.
      {{"", "", std::nullopt, "date", true}, {"<1@x>", "<3@x>", "<2@y>", "not-an-id", "<4@z>"}},
      {{"", "", std::nullopt, "subject", false}, {"<3@x>", "<1@x>", "<2@y>", "not-an-id", "<4@z>"}},
  };
  for (const TCase& c : cases) EXPECT_EQ(Mids(FilterKillLog(all, c.filter)), c.mids) << c.filter.sort;
}

TEST_F(KillLogViewTest, RetrievalQueuesTheIdsOfConfiguredServersAndRemovesOnlyThoseLines) {
  const std::string dirA = main_.path() + "Server/a.example/", dirB = main_.path() + "Server/b.example/";
  ASSERT_TRUE(platform::ForceDirectories(dirA));
  ASSERT_TRUE(platform::ForceDirectories(dirB));
  // An empty directory means the server is not configured, which is how gone.example gets refused.
  auto serverDir = [&](const std::string& name) {
    return name == "a.example" ? dirA : name == "b.example" ? dirB : std::string();
  };
  const TKillLogRetrieval r = RetrieveKillLogLines(
      KillLogPath(),
      {KillLogKey(lines_[0]), KillLogKey(lines_[1]), KillLogKey(lines_[3]), KillLogKey(lines_[4]), 12345},
      serverDir);
  // Of the five keys, two are queued and two refused; 12345 matches no line and counts as neither.
  EXPECT_EQ(r.queued, 2);
  ASSERT_EQ(r.refused.size(), 2u);
  EXPECT_NE(r.refused[0].find("gone.example"), std::string::npos);
  EXPECT_NE(r.refused[1].find("not-an-id"), std::string::npos);
  EXPECT_EQ(Read(dirA + "getmids.txt"), "<1@x>\r\n");
  EXPECT_EQ(Read(dirB + "getmids.txt"), "<2@y>\r\n");
  // Refused lines stay in the log beside the one that was not requested.
  EXPECT_EQ(Read(KillLogPath()), lines_[2] + "\r\n" + lines_[3] + "\r\n" + lines_[4] + "\r\n");
  // A line retrieved already is not found again; the queue holds each Message-ID once.
  EXPECT_EQ(RetrieveKillLogLines(KillLogPath(), {KillLogKey(lines_[0])}, serverDir).queued, 0);
  EXPECT_EQ(RetrieveKillLogLines(KillLogPath(), {KillLogKey(lines_[2])}, serverDir).queued, 1);
  EXPECT_EQ(Read(dirA + "getmids.txt"), "<1@x>\r\n<3@x>\r\n");
}

}  // namespace
}  // namespace tolvane
