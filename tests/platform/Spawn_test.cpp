/*
 * Follows a configured command from its text to a running program: splitting into words, putting a
 * file name in place of %1, then starting the program with or without waiting. The tests hold to
 * one rule throughout: a file name or argument stays a single piece of data, whatever blanks,
 * quotes or shell characters it contains.
 */
#include "platform/Spawn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "support/TempDir.h"

namespace tolvane::platform {
namespace {

using Words = std::vector<std::string>;

TEST(SplitCommandWords, Table) {
  struct Row {
    std::string in;
    Words want;
  };
  // Quotes group blanks and vanish, and they may begin inside a word; an empty pair still makes an
  // empty word. Shell characters have no meaning here and stay in the words as they are.
  const Row rows[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"  lead  trail  ", {"lead", "trail"}},
      {"\"two words\" x", {"two words", "x"}},
      {"pre\"fix mid\"post", {"prefix midpost"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"unterminated quote", {"unterminated quote"}},
      {"$(rm -rf x); `y` | z", {"$(rm", "-rf", "x);", "`y`", "|", "z"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(SplitCommandWords(r.in), r.want);
  }
}

TEST(ActionArguments, FileNameStaysOneArgumentAndOnlyFirstPlaceholderIsReplaced) {
  const std::string evil = "/tmp/a b;rm -rf ~ \"q\" $(x).msg";
  EXPECT_EQ(ActionArguments("%1", evil), Words({evil}));
  // The blanks and quotes inside the name neither split it nor get removed, unlike those of the
  // template.
  EXPECT_EQ(ActionArguments("-f \"%1\" -v", evil), Words({"-f", evil, "-v"}));
  EXPECT_EQ(ActionArguments("--file=%1 %1", "n"), Words({"--file=n", "%1"}));
  EXPECT_EQ(ActionArguments("no placeholder", "n"), Words({"no", "placeholder"}));
  EXPECT_EQ(ActionArguments("", "n"), Words{});
}

TEST(Spawn, ArgumentsReachTheProgramUninterpreted) {
  test::TTempDir dir;
  const std::string out = dir.path() + "out.txt";
  const std::string evil = "x; touch " + dir.path() + "pwned $(id)";
  std::string error;
  // sh -c 'printf "%s\n" "$@" > out' sh ARG...: the script is ours, the argument is only ever data.
  const int rc = RunProgramAndWait("/bin/sh", {"-c", "printf '%s\\n' \"$@\" > \"$0\"", out, evil, "second"}, &error);
  ASSERT_EQ(rc, 0) << error;
  std::string text;
  ASSERT_TRUE(ReadFileText(out, &text));
  EXPECT_EQ(text, evil + "\nsecond\n");
  // Had a shell read the argument, its touch command would have made this file.
  EXPECT_FALSE(FileExists(dir.path() + "pwned"));
}

TEST(Spawn, ExitStatusAndMissingProgram) {
  std::string error;
  EXPECT_EQ(RunProgramAndWait("sh", {"-c", "exit 7"}, &error), 7);  // found through PATH
  EXPECT_EQ(RunProgramAndWait("/nonexistent/program", {}, &error), -1);
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
  // Emptied so that the text checked below can only come from StartProgram.
  error.clear();
  EXPECT_FALSE(StartProgram("", {}, &error));
  EXPECT_FALSE(error.empty());
}

TEST(Spawn, StartProgramDoesNotWait) {
  test::TTempDir dir;
  const std::string marker = dir.path() + "done";
  std::string error;
  ASSERT_TRUE(StartProgram("/bin/sh", {"-c", "sleep 0.2; : > \"$0\"", marker}, &error)) << error;
  // The child creates the marker after 0.2 s, so finding it now would mean the call had waited.
  EXPECT_FALSE(FileExists(marker));
  for (int i = 0; i < 100 && !FileExists(marker); ++i) SleepMs(50);  // bounded: 5 s
  EXPECT_TRUE(FileExists(marker));
}

}  // namespace
}  // namespace tolvane::platform
