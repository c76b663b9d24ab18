#pragma once
// A command line of the script author's own, as the script function "execute" and the old-style "start.wait"
// run it: through the shell ("/bin/sh -c") when it needs one. The child gets the default signal
// dispositions and no descriptor of this process except standard input, output and error.
// Thread safety: all functions may be called from any thread.
#include <string>

namespace tolvane::platform {

// Starts the command in `directory` (empty: the current one). 0 with *pid set, or the errno of the failure.
int StartShellCommand(const std::string& command, const std::string& directory, int* pid);
// As StartShellCommand, but a command line without anything only a shell understands (quotes, variables,
// redirections, pipes, globs, ...) runs its program directly, split at blanks, so a program that does not
// exist answers the system's error code (ENOENT) instead of a shell that starts and exits with 127.
int StartCommandLine(const std::string& command, const std::string& directory, int* pid);
// Whether the command line needs a shell in the sense above.
bool CommandNeedsShell(const std::string& command);
// Waits up to `ms` milliseconds (at least one check) for the child to end: 1 when it ended (*exitCode: its exit
// status, 128 + the signal number when a signal ended it), 0 when it still runs, -1 when waiting failed.
int WaitChild(int pid, int ms, int* exitCode);
// Leaves the child running; a detached thread reaps it when it ends.
void ReapChildLater(int pid);

}  // namespace tolvane::platform
