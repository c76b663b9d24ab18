#pragma once
// Running a helper program and reading what it prints: the program gets `input` on its standard input (so a
// secret never appears in its argument vector, which other users can read), its standard output and error are
// collected, and it is killed when it runs longer than the time limit. No shell is involved: the arguments
// reach the program exactly as given.
// Thread safety: all functions may be called from any thread.
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

struct TProgramOutput {
  int status = -1;       // exit status; 128 + signal number when a signal ended it; -1 not started; -2 timed out
  std::string out, err;  // what it wrote to standard output and standard error (each at most 1 MiB kept)
  std::string error;     // why it could not be started or waited for
};

TProgramOutput RunProgramWithInput(const std::string& program, const std::vector<std::string>& args,
                                   std::string_view input, int timeoutMs);

// The full path of `name` found in the directories of PATH (an executable regular file); "" when none. A name
// holding "/" is returned as it is when it names an executable file.
std::string FindProgramInPath(const std::string& name);

}  // namespace tolvane::platform
