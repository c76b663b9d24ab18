#include "platform/ShellCommand.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/SpawnSetup.h"

namespace tolvane::platform {

int StartShellCommand(const std::string& command, const std::string& directory, int* pid) {
  pid_t child = -1;
  const int rc = SpawnChild("/bin/sh", {"-c", command}, {}, directory, &child);
  if (rc == 0) *pid = child;
  return rc;
}

bool CommandNeedsShell(const std::string& command) {
  if (command.find_first_of("|&;<>()$`\\\"'*?[]{}~#=%!\n\r") != std::string::npos) return true;
  // The shell's own commands that exist as no program.
  static const char* const kBuiltins[] = {"exit", "cd",   "exec",   "export", "set",    "unset",
                                          "eval", ".",    "source", "umask",  "ulimit", "wait",
                                          "trap", "read", "shift",  "alias",  "return"};
  const size_t start = command.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  const std::string first = command.substr(start, command.find_first_of(" \t", start) - start);
  for (const char* b : kBuiltins)
    if (first == b) return true;
  return false;
}

int StartCommandLine(const std::string& command, const std::string& directory, int* pid) {
  if (CommandNeedsShell(command)) return StartShellCommand(command, directory, pid);
  std::vector<std::string> words;
  for (size_t at = 0; at < command.size();) {
    const size_t end = std::min(command.find_first_of(" \t", at), command.size());
    if (end > at) words.push_back(command.substr(at, end - at));
    at = end + 1;
  }
  if (words.empty()) return ENOENT;
  const std::string program = words.front();
  words.erase(words.begin());
  pid_t child = -1;
  const int rc = SpawnChild(program, words, {}, directory, &child);
  if (rc == 0) *pid = child;
  return rc;
}

int WaitChild(int pid, int ms, int* exitCode) {
  // A negative wait counts as 0, which still gives one check before the deadline test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // "exit 3" gives 3; a child ended by SIGKILL (9) gives 128 + 9 = 137, as shells report it.
      if (WIFEXITED(status))
        *exitCode = WEXITSTATUS(status);
      else if (WIFSIGNALED(status))
        *exitCode = 128 + WTERMSIG(status);
      else
        *exitCode = -1;
      return 1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ReapChildLater(int pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::exception&) {
    // no thread to spare: the child stays a zombie until this process ends
  }
}

}  // namespace tolvane::platform
