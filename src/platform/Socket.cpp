#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/SocketErrors.h"

namespace tolvane::platform {

namespace {

void SetErr(int* err, int sysErrno) {
  if (err) *err = WinsockErrorCode(sysErrno);
}

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

#ifdef SO_NOSIGPIPE
void SetNoSigPipe(int fd) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}
#else
void SetNoSigPipe(int) {}
#endif

#ifdef MSG_NOSIGNAL
// With this flag a send to a peer that has gone fails with EPIPE instead of raising SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// poll() that restarts after signals, keeping the overall time-out.
int PollFor(struct pollfd* fds, nfds_t n, int timeoutMs) {
  for (;;) {
    int r = ::poll(fds, n, timeoutMs);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Waits until fd can be read (or written) for at most timeoutMs (negative: for ever). 1 ready, 0 time-out,
// -1 error with errno set.
int WaitFd(int fd, bool forWrite, int timeoutMs) {
  struct pollfd p {
    fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0
  };
  const int r = PollFor(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  // poll counts descriptors with any event, so a hang-up or an error also gives 1 and is left for
  // the next call on the socket to report.
  return r > 0 ? 1 : r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// TTcpConnection

TTcpConnection::TTcpConnection(int fd) : fd_(fd) {
  SetCloseOnExec(fd_);
  SetNoDelay(fd_);
  SetNoSigPipe(fd_);
  struct sockaddr_storage peer {};
  socklen_t len = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0) return;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&peer);
    remotePort_ = ntohs(in->sin_port);
    remoteIPv4_ = in->sin_addr.s_addr;
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&peer);
    remotePort_ = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // An IPv4 client of the dual-stack listener: it is the IPv4 address in every respect.
      std::memcpy(&remoteIPv4_, in6->sin6_addr.s6_addr + 12, sizeof remoteIPv4_);
    } else {
      remoteIsIPv6_ = true;
      std::memcpy(remoteIPv6_.data(), in6->sin6_addr.s6_addr, remoteIPv6_.size());
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      remoteAddress_ = text;
      return;
    }
  } else {
    return;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &remoteIPv4_, text, sizeof text);
  remoteAddress_ = text;
}

TTcpConnection::~TTcpConnection() { Close(); }

std::unique_ptr<TTcpConnection> TTcpConnection::Connect(const std::string& host, int port, int timeoutMs, int* err) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0 || list == nullptr) {
    if (err) *err = rc == EAI_AGAIN ? 11002 : 11001;
    return nullptr;
  }
  int lastErrno = ECONNREFUSED;
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      struct pollfd p {
        fd, POLLOUT, 0
      };
      int pr = PollFor(&p, 1, timeoutMs);
      if (pr == 0) {
        errno = ETIMEDOUT;
      } else if (pr > 0) {
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        errno = soErr;
        r = soErr == 0 ? 0 : -1;
      }
    }
    if (r == 0) {
      ::fcntl(fd, F_SETFL, flags);
      ::freeaddrinfo(list);
      return std::make_unique<TTcpConnection>(fd);
    }
    lastErrno = errno;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  SetErr(err, lastErrno);
  return nullptr;
}

int TTcpConnection::Handle() const { return fd_; }

bool TTcpConnection::IsOpen() const { return fd_ >= 0; }

int TTcpConnection::LocalPort() const {
  struct sockaddr_storage local {};
  socklen_t len = sizeof local;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<struct sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<const struct sockaddr_in*>(&local)->sin_port);
}

TTcpConnection::TWait TTcpConnection::WaitReadable(int timeoutMs, int* err) {
  if (fd_ < 0) {
    SetErr(err, EBADF);
    return TWait::kError;
  }
  if (ssl_ != nullptr) {
    // Read has no time-out parameter, so the wait is remembered for TlsRead, which may have to
    // wait for the rest of a record.
    tlsReadWaitMs_ = timeoutMs < 0 ? -1 : timeoutMs;
    // poll sees only the socket. Bytes already taken from it into the session would not wake it,
    // and the wait could last although data is there.
    if (tls_detail::HasPending(ssl_)) return TWait::kReady;  // decrypted or buffered bytes
  }
  struct pollfd p {
    fd_, POLLIN, 0
  };
  int r = PollFor(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  if (r < 0) {
    SetErr(err, errno);
    return TWait::kError;
  }
  if (r == 0) return TWait::kTimeout;
  // POLLHUP/POLLERR count as readable: the following read reports the close or the error.
  return TWait::kReady;
}

long TTcpConnection::Read(char* buffer, size_t size, int* err) {
  if (fd_ < 0) {
    SetErr(err, EBADF);
    return -1;
  }
  if (ssl_ != nullptr) return TlsRead(buffer, size, err);
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    SetErr(err, errno);
    return -1;
  }
}

long TTcpConnection::ReadWithin(char* buffer, size_t size, int timeoutMs, int* err, TWait* wait) {
  // Below this the wait is left to poll, which keeps short time-outs exact.
  constexpr int kBlockingReadFromMs = 3000;
  // The socket's time-out stays below the wait asked for by up to this much, so that it is rarely set again.
  constexpr int kSlackMs = 1000;
  // Negative (endless) waits are below the limit too and go to poll. So does TLS, whose buffered
  // bytes a plain recv would miss.
  if (fd_ < 0 || ssl_ != nullptr || timeoutMs < kBlockingReadFromMs) {
    *wait = WaitReadable(timeoutMs, err);
    return *wait == TWait::kReady ? Read(buffer, size, err) : -1;
  }
  // The time-out set earlier is kept as long as it does not exceed the wait asked for. A first
  // call with 5000 sets 4000; a call with 4500 then reuses it, while one with 3500 sets 2500.
  if (readTimeoutMs_ <= 0 || readTimeoutMs_ > timeoutMs) {
    const int ms = timeoutMs - kSlackMs;
    struct timeval tv {};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      *wait = WaitReadable(timeoutMs, err);
      // Without a receive time-out recv could block for ever, so this call falls back to poll;
      // readTimeoutMs_ is unchanged and the next call tries again.
      return *wait == TWait::kReady ? Read(buffer, size, err) : -1;
    }
    readTimeoutMs_ = ms;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) {
      *wait = TWait::kReady;
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    // On a blocking socket this error means that SO_RCVTIMEO ran out. *err is left alone, as a
    // time-out is not a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      *wait = TWait::kTimeout;
      return -1;
    }
    *wait = TWait::kReady;
    // The wait counts as ready even though the read failed, so the caller finds the error in the
    // result -1 and *err, just as after WaitReadable and Read.
    SetErr(err, errno);
    return -1;
  }
}

bool TTcpConnection::WriteAll(std::string_view data, int timeoutMs, int* err) {
  if (ssl_ != nullptr) return TlsWrite(data, timeoutMs, err);
  size_t done = 0;
  while (done < data.size()) {
    if (fd_ < 0) {
      SetErr(err, ENOTCONN);
      return false;
    }
    // MSG_DONTWAIT keeps this one call from blocking on a blocking socket, so that the poll below
    // applies timeoutMs. A send may take only a part: of 10000 bytes it takes 4000, done becomes
    // 4000, and the next round offers the other 6000.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, kSendFlags | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p {
        fd_, POLLOUT, 0
      };
      int r = PollFor(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
      if (r == 0) {
        SetErr(err, ETIMEDOUT);
        return false;
      }
      if (r < 0) {
        SetErr(err, errno);
        return false;
      }
      continue;  // room, or an error that the next send reports
    }
    SetErr(err, n < 0 ? errno : EPIPE);
    return false;
  }
  return true;
}

void TTcpConnection::ShutdownWrite() {
  // Must come before the shutdown: close_notify still needs the sending direction.
  if (ssl_ != nullptr) TlsEnd(true);  // close_notify and the session ends; later reads only drain the socket
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TTcpConnection::Shutdown() {
  // The lock keeps the owner from closing the descriptor between the test and the call; otherwise
  // the number could by then belong to another socket. Only the stream ends here: fd_ and the TLS
  // session are left to the owner thread.
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TTcpConnection::Close() {
  // The session ends first, while the descriptor can still carry close_notify. It is done outside
  // the lock because ssl_ belongs to the owner thread and Shutdown does not touch it.
  TlsEnd(true);
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TTcpConnection::Abort() {
  TlsEnd(false);
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ >= 0) {
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
    struct linger l {};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TLS on a connection

bool TTcpConnection::StartTls(std::shared_ptr<const TTlsContext> context, const std::string& hostName, int timeoutMs,
                              std::string* reason) {
  auto fail = [&](const char* why) {
    if (reason) *reason = why;
    return false;
  };
  if (fd_ < 0) return fail("connection closed");
  if (ssl_ != nullptr) return fail("TLS already active");
  if (!context) return fail("no TLS context");
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // The wait callback captures this copy rather than the object.
  const int fd = fd_;
  ssl_ = tls_detail::Handshake(
      *context, fd, hostName, timeoutMs, [fd](bool forWrite, int ms) { return WaitFd(fd, forWrite, ms); }, reason);
  // ssl_ stays null after a failed handshake, so TlsActive is false, but the socket has already
  // been made non-blocking.
  if (ssl_ == nullptr) return false;
  // Holds the context for as long as the session lives; TlsEnd lets go of both.
  tlsContext_ = std::move(context);
  return true;
}

std::string TTcpConnection::TlsDescription() const {
  return ssl_ == nullptr ? std::string() : tls_detail::Description(ssl_);
}

long TTcpConnection::TlsRead(char* buffer, size_t size, int* err) {
  for (;;) {
    int sysErr = 0;
    const long r = tls_detail::Read(ssl_, buffer, size, &sysErr);
    if (r >= 0) return r;  // 0: the peer or Shutdown() ended the stream
    // A record not complete yet, or one without application data (a session ticket): wait and repeat.
    const int w = r == -1 ? -1 : WaitFd(fd_, r == tls_detail::kWantWrite, tlsReadWaitMs_);
    if (w == 1) continue;
    // Three ways lead here: the session failed (sysErr), the wait ran out (w is 0), or the wait
    // itself failed and left its errno.
    SetErr(err, r == -1 ? sysErr : w == 0 ? ETIMEDOUT : errno);
    return -1;
  }
}

bool TTcpConnection::TlsWrite(std::string_view data, int timeoutMs, int* err) {
  size_t done = 0;
  while (done < data.size()) {
    int sysErr = 0;
    const long r = tls_detail::Write(ssl_, data.data() + done, data.size() - done, &sysErr);
    if (r > 0) {
      // Only bytes the session accepted move the position, so a repeat after a wait starts at the
      // same place with the same length.
      done += static_cast<size_t>(r);
      continue;
    }
    // After a wait the write is repeated with the same arguments, as OpenSSL requires.
    const int w = r == -1 ? -1 : WaitFd(fd_, r == tls_detail::kWantWrite, timeoutMs);
    if (w == 1) continue;
    SetErr(err, r == -1 ? sysErr : w == 0 ? ETIMEDOUT : errno);
    return false;
  }
  return true;
}

void TTcpConnection::TlsEnd(bool notifyPeer) {
  // Makes repeated calls harmless, as when the destructor closes a connection that was closed
  // before.
  if (ssl_ == nullptr) return;
  tls_detail::End(ssl_, notifyPeer && fd_ >= 0);
  // Cleared so that later calls take the plain branch; the context is released only after the
  // session that used it.
  ssl_ = nullptr;
  tlsContext_.reset();
}

// ---------------------------------------------------------------------------------------------------------------
// TTcpListener

TTcpListener::TTcpListener() {
  // Both ends are made non-blocking: Accept empties the pipe until a read finds nothing, and Wake
  // must not block on a full one. If no pipe can be made, both members stay -1 and Open refuses to
  // run.
  int fds[2];
  if (::pipe(fds) == 0) {
    for (int fd : fds) {
      SetCloseOnExec(fd);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
}

TTcpListener::~TTcpListener() {
  // The pipe is closed here and not in Close, so that Wake works while the listener is closed and
  // across a new Open.
  Close();
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

bool TTcpListener::Open(int port, bool ipv6, std::string* error) {
  Close();
  auto fail = [&](const char* what, int fd) {
    const int e = errno;
    if (error) *error = std::string(what) + ": " + std::strerror(e) + " (" + std::to_string(WinsockErrorCode(e)) + ")";
    if (fd >= 0) ::close(fd);
    return false;
  };
  if (port < 0 || port > 65535) {
    errno = EINVAL;
    return fail("port", -1);
  }
  if (wakeRead_ < 0) {
    errno = EMFILE;
    return fail("pipe", -1);
  }
  // Non-blocking, so an accept after poll never blocks when the waiting connection went away meanwhile. With
  // IPv6 one dual-stack socket on "::" takes the IPv4 clients too (as IPv4-mapped addresses); a machine
  // without IPv6 gets the IPv4 socket.
  int fd = ipv6 ? ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
  const bool dual = fd >= 0;
  if (!dual) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", -1);
  SetCloseOnExec(fd);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  SetNoDelay(fd);
  struct sockaddr_storage addr {};
  socklen_t len = 0;
  if (dual) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<struct sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
  }
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), len) != 0) return fail("bind", fd);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", fd);
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return fail("getsockname", fd);
  fd_ = fd;
  port_ = dual ? ntohs(reinterpret_cast<const struct sockaddr_in6*>(&addr)->sin6_port)
               : ntohs(reinterpret_cast<const struct sockaddr_in*>(&addr)->sin_port);
  return true;
}

std::unique_ptr<TTcpConnection> TTcpListener::Accept(int timeoutMs, bool* woken, int* err) {
  if (woken) *woken = false;
  // The pipe comes first so that a closed listener can poll just that entry (n = 1) and still be
  // woken.
  struct pollfd p[2] = {{wakeRead_, POLLIN, 0}, {fd_, POLLIN, 0}};
  const nfds_t n = fd_ >= 0 ? 2 : 1;
  int r = PollFor(p, n, timeoutMs < 0 ? -1 : timeoutMs);
  if (r < 0) {
    SetErr(err, errno);
    return nullptr;
  }
  if (r == 0) return nullptr;
  // A wake-up goes before a waiting connection, which stays in the listen queue for the next
  // Accept. Several Wake calls merge into one, since the pipe is emptied here.
  if (p[0].revents != 0) {
    char sink[64];
    while (::read(wakeRead_, sink, sizeof sink) > 0) {
    }
    if (woken) *woken = true;
    return nullptr;
  }
  if (fd_ < 0 || p[1].revents == 0) return nullptr;
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);  // the accepted socket is blocking
    if (fd >= 0) return std::make_unique<TTcpConnection>(fd);
    if (errno == EINTR) continue;
    // The connection went away between poll and accept. Null is returned with *err untouched, as
    // after a time-out.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return nullptr;
    SetErr(err, errno);
    return nullptr;
  }
}

void TTcpListener::Wake() {
  if (wakeWrite_ < 0) return;
  const char one = 1;
  ssize_t ignored = ::write(wakeWrite_, &one, 1);  // a full pipe is already a pending wake-up
  (void)ignored;
}

void TTcpListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  port_ = 0;
}

}  // namespace tolvane::platform
