#include "platform/Signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tolvane::platform {

namespace {
sigset_t ControlSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void BlockControlSignals() {
  sigset_t set = ControlSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

int OpenSignalFd() {
  sigset_t set = ControlSet();
  return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

int ReadSignal(int signalFd) {
  signalfd_siginfo info{};
  // The descriptor is non-blocking, so with nothing pending the read fails and gives 0, which is
  // no signal's number.
  if (::read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

bool IsReloadSignal(int sig) { return sig == SIGHUP; }

}  // namespace tolvane::platform
