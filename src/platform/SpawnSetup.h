#pragma once
// Starting a child process: every child gets an empty signal mask and default handling of every signal (the
// parent blocks signals for its signalfd), and inherits no descriptor above standard error.
// Thread safety: may be called from any thread.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvane::platform {

// The descriptors a child gets as its standard input, output and error; -1 keeps the parent's.
struct TChildStdio {
  int in = -1, out = -1, err = -1;
};

// Starts `program` (looked up on PATH unless it holds a "/") with `args` after it, the standard descriptors of
// `stdio` and, unless empty, `directory` as its working directory. 0 with *pid set, else the error number.
int SpawnChild(const std::string& program, const std::vector<std::string>& args, const TChildStdio& stdio,
               const std::string& directory, pid_t* pid);

}  // namespace tolvane::platform
