#include "platform/ProgramOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/Process.h"
#include "platform/SpawnSetup.h"

namespace tolvane::platform {
namespace {

constexpr size_t kMaxKept = 1 << 20;

void CloseIf(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reaps the child, retrying when a signal interrupts the wait. Without block it gives -3 while the
// child still runs. An exit code is returned as it is, and a death by signal 9 gives 128 + 9 =
// 137.
int WaitStatus(pid_t pid, bool block) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) break;
    if (r == 0) return -3;  // still running
    if (r < 0 && errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // Directories can pass the X_OK test too, so the file type is checked as well.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

TProgramOutput RunProgramWithInput(const std::string& program, const std::vector<std::string>& args,
                                   std::string_view input, int timeoutMs) {
  TProgramOutput r;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    r.error = std::string("pipe: ") + std::strerror(errno);
    for (int* p : {in, out, err}) {
      CloseIf(p[0]);
      CloseIf(p[1]);
    }
    return r;
  }
  pid_t pid = -1;
  const int rc = SpawnChild(program, args, {in[0], out[1], err[1]}, "", &pid);
  CloseIf(in[0]);
  CloseIf(out[1]);
  CloseIf(err[1]);
  if (rc != 0) {
    r.error = program + ": " + std::strerror(rc);
    CloseIf(in[1]);
    CloseIf(out[0]);
    CloseIf(err[0]);
    return r;
  }

  // Feed the input and read both outputs until they close or the time runs out.
  size_t written = 0;
  if (input.empty()) CloseIf(in[1]);
  if (in[1] >= 0) ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  const int64_t deadline = MonotonicMs() + timeoutMs;
  bool timedOut = false;
  while (out[0] >= 0 || err[0] >= 0) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p[3];
    int n = 0;
    if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
    if (out[0] >= 0) p[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) p[n++] = {err[0], POLLIN, 0};
    const int ready = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      if (p[k].fd == in[1]) {
        // A child that closed its input must not end this process with SIGPIPE: blocked for the write, and
        // consumed if it came.
        sigset_t pipeSet, old;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        const ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
        if (w < 0 && errno == EPIPE) {
          const timespec zero{0, 0};
          (void)::sigtimedwait(&pipeSet, nullptr, &zero);
          errno = EPIPE;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EINTR && errno != EAGAIN) CloseIf(in[1]);
        if (written >= input.size()) CloseIf(in[1]);
        continue;
      }
      int& fd = p[k].fd == out[0] ? out[0] : err[0];
      std::string& sink = p[k].fd == out[0] ? r.out : r.err;
      char buf[4096];
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        if (sink.size() < kMaxKept) sink.append(buf, std::min(static_cast<size_t>(got), kMaxKept - sink.size()));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseIf(fd);
      }
    }
  }
  CloseIf(in[1]);
  CloseIf(out[0]);
  CloseIf(err[0]);
  if (timedOut) {
    ::kill(pid, SIGKILL);
    (void)WaitStatus(pid, true);
    r.status = -2;
    r.error = program + ": no end within " + std::to_string(timeoutMs) + " ms";
    return r;
  }
  r.status = WaitStatus(pid, true);
  if (r.status < 0) r.error = program + ": wait failed";
  return r;
}

std::string FindProgramInPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t pos = 0;
  // The test allows pos to equal the length, so a trailing ":" yields one last empty entry. An
  // empty entry means the current directory: "/a::/b" searches /a, then ".", then /b.
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return {};
}

}  // namespace tolvane::platform
