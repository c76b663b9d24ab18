// Running a helper program: input on its standard input, both outputs collected, the time limit, a program
// that is missing or stops reading its input early.
#include "platform/ProgramOutput.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

TEST(ProgramOutput, InputOutputsStatusAndFailures) {
  TProgramOutput r = RunProgramWithInput("/bin/sh", {"-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"},
                                         "secret:value\n", 30000);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "got secret:value\n");
  EXPECT_EQ(r.err, "oops\n");

  r = RunProgramWithInput("/bin/sh", {"-c", "sleep 30"}, "", 100);
  EXPECT_EQ(r.status, -2);  // killed at the limit

  r = RunProgramWithInput("/nonexistent/program", {}, "", 30000);
  EXPECT_EQ(r.status, -1);
  EXPECT_FALSE(r.error.empty());

  // A child that never reads a large input: no SIGPIPE ends the caller.
  r = RunProgramWithInput("/bin/sh", {"-c", "exec 0<&-; echo done"}, std::string(1 << 20, 'x'), 30000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");

  EXPECT_EQ(FindProgramInPath("sh").empty(), false);
  EXPECT_EQ(FindProgramInPath("no-such-program-anywhere"), "");
  EXPECT_EQ(FindProgramInPath("/bin/sh"), "/bin/sh");
}

}  // namespace
}  // namespace tolvane::platform
