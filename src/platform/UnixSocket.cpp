/*
 * Thin wrappers over Linux calls for local stream sockets and for the eventfd that wakes a polling
 * thread. A server listens, accepts and can ask for the peer's user id; a client connects; both
 * then use the same read and write helpers. The functions keep no state of their own, so
 * descriptors and their closing are the caller's business. Calls interrupted by a signal are
 * repeated in the read and write loops, and time limits run on the monotonic clock.
 */
#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/Process.h"

namespace tolvane::platform {

namespace {
// The path and its terminating zero must both fit sun_path: with Linux's 108 bytes, 107 characters
// pass and 108 are refused rather than cut to another path.
bool FillAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) {
    if (error) *error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}
}  // namespace

int ListenUnix(const std::string& path, std::string* error) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr, error)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return -1;
  }
  ::unlink(path.c_str());
  // The umask belongs to the whole process, so it is narrowed for the bind alone: 0777 without
  // 0177 leaves 0600.
  const mode_t old = ::umask(0177);  // the socket file is created with mode 0600
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    // The text is taken before close, which may change errno.
    if (error) *error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The accepted socket does not inherit the listener's non-blocking mode, so it starts out
// blocking.
int AcceptUnix(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }

// The kernel recorded these credentials when the connection was made. On failure `*uid` is left
// alone.
bool PeerUid(int fd, unsigned* uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  return true;
}

// The effective id, which is also the kind SO_PEERCRED reports, so the two can be compared.
unsigned OwnUid() { return ::geteuid(); }

int ConnectUnix(const std::string& path, std::string* error) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr, error)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (error) *error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

void SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Empty data succeeds
// without touching the descriptor.
bool WriteAllFd(int fd, std::string_view data, int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits share one deadline, so slow progress does not extend it. The poll result is not
      // needed: the next send shows the state.
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    return false;
  }
  return true;
}

long WriteSomeFd(int fd, std::string_view data) {
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking whatever mode the descriptor is in. A short
    // count is normal; the caller keeps the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    return -1;
  }
}

int OpenWakeFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SignalWakeFd(int fd) {
  // Adds one to the eventfd counter. If the counter is full the write fails, but the descriptor is
  // readable then anyway.
  const uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void DrainWakeFd(int fd) {
  // One read resets the counter: after three signals it yields 3 and leaves 0. With no signal
  // pending it returns at once.
  uint64_t value = 0;
  if (fd >= 0) (void)!::read(fd, &value, sizeof value);
}

long ReadSomeFd(int fd, char* buf, unsigned long size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    return -1;
  }
}

// Reads byte by byte so that nothing after the newline is taken from the descriptor. The newline
// is not stored; after a failure `line` holds the part read so far.
bool ReadLineFd(int fd, std::string* line, int timeoutMs, size_t maxLength) {
  line->clear();
  const int64_t deadline = MonotonicMs() + timeoutMs;
  char c;
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    long n = ReadSomeFd(fd, &c, 1);
    if (n == -2) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    // Checked after the newline test, so with a limit of 3 "abc" plus newline passes and "abcd"
    // fails.
    if (line->size() >= maxLength) return false;
    *line += c;
  }
}

}  // namespace tolvane::platform
