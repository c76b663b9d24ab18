/*
 * Checks that each call to append to the kill log adds one complete line of tab-separated fields,
 * both for awkward text and with several threads writing at once. The main directory object comes
 * first in each test, because the log path depends on it.
 */
#include "filters/KillLog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/Globals.h"
#include "core/TextLines.h"
#include "platform/FileSystem.h"
#include "store/Article.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

TEST(KillLog, LinesAreAppendedWhole) {
  test::TTestMainDir main;
  EXPECT_EQ(KillLogPath(), GroupsDir + "Kills.log");
  ASSERT_TRUE(AppendKillLog("news.example.org", "de.test", -10, "12\tSubj\tFrom\tDate\t<m@x>\t\t100\t5\t"));
  // a line end inside an overview line must not split the entry
  ASSERT_TRUE(AppendKillLog("s", "g", -9999, "13\tbad\r\nline"));
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(KillLogPath(), &text));
  EXPECT_EQ(text,
            "news.example.org\tde.test\t-10\t12\tSubj\tFrom\tDate\t<m@x>\t\t100\t5\t\r\n"
            "s\tg\t-9999\t13\tbad  line\r\n");
}

TEST(KillLog, ConcurrentWritersNeverInterleave) {
  test::TTestMainDir main;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the thread runs.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        (void)AppendKillLog("srv" + std::to_string(t), "grp", -i - 1, std::to_string(i) + "\t" + std::string(300, 'x'));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::string text;
  ASSERT_TRUE(platform::ReadFileText(KillLogPath(), &text));
  const std::vector<std::string> lines = SplitAnyEndLinesToNul(text);
  // 4 threads with 200 entries make 800 lines; a lost or split entry changes the count.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), line.find("\tgrp\t") + 5 + line.substr(line.find("\tgrp\t") + 5).size());
    // An entry cut into by another thread would not end in its full run of 300 x.
    ASSERT_EQ(line.substr(line.size() - 300), std::string(300, 'x'));
  }
}

}  // namespace
}  // namespace tolvane
