#include "platform/ClientSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/SocketErrors.h"

namespace tolvane::platform {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

constexpr int kWsaInterrupted = 10004;  // WSAEINTR: the wait was ended by the client stop
constexpr int kWsaTimedOut = 10060;

// The client stop: a pipe whose read end is readable while the stop is raised, polled beside every socket.
class TStopPipe {
 public:
  TStopPipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  void Set(bool raised) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (raised == raised_.load()) return;
    raised_ = raised;
    if (raised) {
      const char one = 1;
      ssize_t ignored = ::write(write_, &one, 1);
      (void)ignored;
    } else {
      char sink[16];
      while (::read(read_, sink, sizeof sink) > 0) {
      }
    }
  }
  bool Raised() const { return raised_.load(); }
  int ReadFd() const { return read_; }

 private:
  std::mutex mutex_;                 // serializes Set
  std::atomic<bool> raised_{false};  // published to every waiting thread
  int read_ = -1, write_ = -1;
};

TStopPipe& StopPipe() {
  static TStopPipe pipe;  // lives to the process end; never destroyed while threads may wait on it
  return pipe;
}

// Polls fd for `events` and the stop pipe. Returns 1 when fd is ready, 0 on time-out, -2 when stopped,
// -1 on error (errno set). Restarts after signals.
int PollWithStop(int fd, short events, int timeoutMs) {
  TStopPipe& stop = StopPipe();
  if (stop.Raised()) return -2;
  struct pollfd p[2] = {{fd, events, 0}, {stop.ReadFd(), POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, stop.ReadFd() >= 0 ? 2 : 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (p[1].revents != 0 || stop.Raised()) return -2;
    return 1;
  }
}

void QuickAck(int fd) {
#ifdef TCP_QUICKACK
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
  (void)fd;
#endif
}

}  // namespace

void SetClientStop(bool raised) { StopPipe().Set(raised); }

bool ClientStopRaised() { return StopPipe().Raised(); }

TClientSocket::TClientSocket(TClientSocketEvents* events) : events_(events) {}

TClientSocket::~TClientSocket() {
  tls_detail::End(ssl_, false);
  if (fd_ >= 0) ::close(fd_);
}

void TClientSocket::Fail(int winsockCode) { events_->OnError(winsockCode); }

bool TClientSocket::Open(int timeoutMs) {
  if (fd_ >= 0) return true;
  const std::string service = service_.empty() ? std::to_string(port_) : service_;
  if (address_.empty()) events_->OnLookup();
  // Every address of the name (IPv6 and IPv4) in the resolver's order, each tried in turn within timeoutMs;
  // an address given as such is used alone.
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (!address_.empty()) hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(address_.empty() ? host_.c_str() : address_.c_str(), service.c_str(), &hints, &list);
  if (rc != 0 || list == nullptr) {
    if (list) ::freeaddrinfo(list);
    Fail(rc == EAI_AGAIN ? 11002 : rc == EAI_SERVICE ? 10109 /* WSATYPE_NOT_FOUND */ : 11001);
    return false;
  }
  events_->OnConnecting();
  int err = ECONNREFUSED;
  for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    const int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    err = r == 0 ? 0 : errno;
    if (r != 0 && err == EINPROGRESS) {
      const int pr = PollWithStop(fd, POLLOUT, timeoutMs);
      if (pr == 1) {
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      } else {
        err = pr == 0 ? ETIMEDOUT : pr == -2 ? EINTR : errno;
      }
    }
    if (err == 0) {
      fd_ = fd;  // stays non-blocking: every read and write below goes through a poll first
      break;
    }
    ::close(fd);
    if (err == EINTR) break;  // stopped: no further address
  }
  ::freeaddrinfo(list);
  if (fd_ < 0) {
    Fail(err == EINTR ? kWsaInterrupted : WinsockErrorCode(err));
    return false;
  }
  events_->OnConnect();
  return true;
}

TClientSocket::TWait TClientSocket::WaitReadable(int timeoutMs) {
  if (fd_ < 0) return TWait::kError;
  // Bytes held by the TLS session are ready, unless the last read found them to be only a part of a record:
  // then the rest must come from the socket, and the wait is for the socket (with its time-out).
  if (ssl_ != nullptr && !tlsNeedsSocket_ && tls_detail::HasPending(ssl_)) return TWait::kReady;
  int r = PollWithStop(fd_, POLLIN, timeoutMs);
  if (r == 1) return TWait::kReady;  // also the peer's close or an error: the read reports it
  if (r == 0) return TWait::kTimeout;
  if (r == -2) return TWait::kStopped;
  return TWait::kError;
}

long TClientSocket::Read(char* buffer, size_t size) {
  if (fd_ < 0) return -1;
  if (ssl_ != nullptr) {
    // One TLS read returns one record; the records already received (read ahead) are taken together, so
    // a stream of small records costs one call and one ACK re-arm per batch, not per record.
    size_t total = 0;
    int sysErr = 0;
    long n = 0;
    tlsNeedsSocket_ = false;
    for (int records = 0; records < 4096 && total < size; ++records) {
      n = tls_detail::Read(ssl_, buffer + total, size - total, &sysErr);
      tlsNeedsSocket_ = n == tls_detail::kWantRead;
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      if (!tls_detail::HasPending(ssl_)) break;
    }
    if (total > 0) {  // the end of the stream or an error after them shows at the next read
      QuickAck(fd_);
      return static_cast<long>(total);
    }
    if (n >= 0) return n;
    // A record not complete yet (or a session ticket): the caller waits for readable again.
    if (n == tls_detail::kWantRead) return kNoData;
    if (n == tls_detail::kWantWrite) {
      (void)PollWithStop(fd_, POLLOUT, 1000);
      return kNoData;
    }
    Fail(WinsockErrorCode(sysErr));
    return -1;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) {
      if (n > 0) QuickAck(fd_);
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNoData;  // a readiness that went away again
    Fail(WinsockErrorCode(errno));
    return -1;
  }
}

long TClientSocket::Write(const char* data, size_t size, int timeoutMs) {
  if (fd_ < 0) {
    Fail(WinsockErrorCode(ENOTCONN));
    return -1;
  }
  if (ssl_ != nullptr) {
    for (;;) {
      int sysErr = 0;
      const long n = tls_detail::Write(ssl_, data, size, &sysErr);
      if (n > 0) return n;
      if (n == -1) {
        Fail(WinsockErrorCode(sysErr));
        return -1;
      }
      // Repeated with the same arguments after the wait, as OpenSSL requires.
      int r = PollWithStop(fd_, n == tls_detail::kWantWrite ? POLLOUT : POLLIN, timeoutMs);
      if (r == 1) continue;
      Fail(r == 0 ? kWsaTimedOut : r == -2 ? kWsaInterrupted : WinsockErrorCode(errno));
      return -1;
    }
  }
  for (;;) {
    ssize_t n = ::send(fd_, data, size, kSendFlags);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Fail(WinsockErrorCode(errno));
      return -1;
    }
    int r = PollWithStop(fd_, POLLOUT, timeoutMs);
    if (r == 1) continue;
    Fail(r == 0 ? kWsaTimedOut : r == -2 ? kWsaInterrupted : WinsockErrorCode(errno));
    return -1;
  }
}

bool TClientSocket::StartTls(std::shared_ptr<const TTlsContext> context, const std::string& hostName, int timeoutMs,
                             std::string* reason) {
  if (fd_ < 0 || ssl_ != nullptr || !context) {
    if (reason) *reason = fd_ < 0 ? "connection closed" : ssl_ != nullptr ? "TLS already active" : "no TLS context";
    return false;
  }
  const int fd = fd_;
  ssl_ = tls_detail::Handshake(
      *context, fd, hostName, timeoutMs,
      [fd](bool forWrite, int ms) { return PollWithStop(fd, forWrite ? POLLOUT : POLLIN, ms); }, reason);
  if (ssl_ == nullptr) return false;
  tlsContext_ = std::move(context);
  return true;
}

std::string TClientSocket::TlsDescription() const {
  return ssl_ == nullptr ? std::string() : tls_detail::Description(ssl_);
}

void TClientSocket::Close() {
  if (fd_ < 0) return;
  tls_detail::End(ssl_, true);
  ssl_ = nullptr;
  tlsNeedsSocket_ = false;
  tlsContext_.reset();
  ::close(fd_);
  fd_ = -1;
  events_->OnDisconnect();
}

}  // namespace tolvane::platform
