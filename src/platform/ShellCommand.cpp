#include "platform/ShellCommand.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/SpawnSetup.h"

namespace tolvane::platform {

int StartShellCommand(const std::string& command, const std::string& directory, int* pid) {
  pid_t child = -1;
  const int rc = SpawnChild("/bin/sh", {"-c", command}, {}, directory, &child);
  if (rc == 0) *pid = child;
  return rc;
}

int WaitChild(int pid, int ms, int* exitCode) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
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
