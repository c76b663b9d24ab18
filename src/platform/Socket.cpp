#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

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

int64_t NowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd can be read (or written) for at most timeoutMs (negative: for ever). 1 ready, 0 time-out,
// -1 error with errno set.
int WaitFd(int fd, bool forWrite, int timeoutMs) {
  struct pollfd p {fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  const int r = PollFor(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  return r > 0 ? 1 : r;
}

// OpenSSL writes with plain send(), which raises SIGPIPE on a closed connection; the process ignores it from
// the first TLS session on, unless someone installed a handler of their own.
void IgnoreSigPipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

std::string TlsErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// TTcpConnection

TTcpConnection::TTcpConnection(int fd) : fd_(fd) {
  SetCloseOnExec(fd_);
  SetNoDelay(fd_);
  SetNoSigPipe(fd_);
  struct sockaddr_in peer {};
  socklen_t len = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    remoteAddress_ = text;
    remotePort_ = ntohs(peer.sin_port);
    remoteIPv4_ = peer.sin_addr.s_addr;
  }
}

TTcpConnection::~TTcpConnection() { Close(); }

std::unique_ptr<TTcpConnection> TTcpConnection::Connect(const std::string& host, int port, int timeoutMs,
                                                        int* err) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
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
      struct pollfd p {fd, POLLOUT, 0};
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
  struct sockaddr_in local {};
  socklen_t len = sizeof local;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<struct sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

TTcpConnection::TWait TTcpConnection::WaitReadable(int timeoutMs, int* err) {
  if (fd_ < 0) {
    SetErr(err, EBADF);
    return TWait::kError;
  }
  if (ssl_ != nullptr) {
    tlsReadWaitMs_ = timeoutMs < 0 ? -1 : timeoutMs;
    if (SSL_has_pending(static_cast<SSL*>(ssl_)) == 1) return TWait::kReady;  // decrypted or buffered bytes
  }
  struct pollfd p {fd_, POLLIN, 0};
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

bool TTcpConnection::WriteAll(std::string_view data, int timeoutMs, int* err) {
  if (ssl_ != nullptr) return TlsWrite(data, timeoutMs, err);
  size_t done = 0;
  while (done < data.size()) {
    if (fd_ < 0) {
      SetErr(err, ENOTCONN);
      return false;
    }
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, kSendFlags | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p {fd_, POLLOUT, 0};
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
  if (ssl_ != nullptr) (void)SSL_shutdown(static_cast<SSL*>(ssl_));  // close_notify, without waiting for the answer
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TTcpConnection::Shutdown() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TTcpConnection::Close() {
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

bool TTcpConnection::StartTls(std::shared_ptr<const TTlsContext> context, const std::string& hostName,
                              int timeoutMs, std::string* reason) {
  auto fail = [&](const std::string& why) {
    if (reason) *reason = why;
    TlsEnd(false);
    return false;
  };
  if (fd_ < 0) return fail("connection closed");
  if (ssl_ != nullptr) return fail("TLS already active");
  if (!context) return fail("no TLS context");
  IgnoreSigPipe();
  ERR_clear_error();
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context->Native()));
  if (ssl == nullptr) return fail("TLS session: " + TlsErrorText());
  ssl_ = ssl;
  tlsContext_ = std::move(context);
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);  // a close without close_notify ends the stream
  if (SSL_set_fd(ssl, fd_) != 1) return fail("TLS session: " + TlsErrorText());
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (tlsContext_->IsServer()) {
    SSL_set_accept_state(ssl);
  } else {
    struct in_addr ip {};
    const bool isAddress = ::inet_pton(AF_INET, hostName.c_str(), &ip) == 1;
    if (!isAddress && !hostName.empty()) SSL_set_tlsext_host_name(ssl, hostName.c_str());
    if (tlsContext_->Verify()) {
      if (hostName.empty()) return fail("no host name to verify the certificate against");
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, hostName.c_str(), hostName.size());
      if (ok != 1) return fail("host name \"" + hostName + "\" not usable for verification");
    }
    SSL_set_connect_state(ssl);
  }
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl);
    if (r == 1) break;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const int64_t left = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - NowMs());
      const int w = left == 0 ? 0 : WaitFd(fd_, e == SSL_ERROR_WANT_WRITE, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      if (w == 0) return fail("time-out during the TLS handshake");
      if (w < 0) return fail(std::string("TLS handshake: ") + std::strerror(errno));
      continue;
    }
    if (e == SSL_ERROR_SSL) {
      const long verifyResult = SSL_get_verify_result(ssl);
      if (verifyResult != X509_V_OK)
        return fail(std::string("certificate refused: ") + X509_verify_cert_error_string(verifyResult));
      return fail("TLS handshake: " + TlsErrorText());
    }
    const int sysErr = errno;
    if (e == SSL_ERROR_SYSCALL && (sysErr == ECONNRESET || sysErr == EPIPE))
      return fail(std::string("connection closed during the TLS handshake (") + std::strerror(sysErr) + ")");
    if (e == SSL_ERROR_SYSCALL && sysErr != 0) return fail(std::string("TLS handshake: ") + std::strerror(sysErr));
    return fail("connection closed during the TLS handshake");
  }
  return true;
}

std::string TTcpConnection::TlsDescription() const {
  if (ssl_ == nullptr) return "";
  const SSL* ssl = static_cast<const SSL*>(ssl_);
  return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
}

long TTcpConnection::TlsRead(char* buffer, size_t size, int* err) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  const int want = static_cast<int>(std::min<size_t>(size, INT_MAX));
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(ssl, buffer, want);
    if (r > 0) return r;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // A record not complete yet, or a record without application data (a session ticket).
      const int w = WaitFd(fd_, e == SSL_ERROR_WANT_WRITE, tlsReadWaitMs_);
      if (w == 0) {
        SetErr(err, ETIMEDOUT);
        return -1;
      }
      if (w < 0) {
        SetErr(err, errno);
        return -1;
      }
      continue;
    }
    if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;  // the peer or Shutdown() ended the stream
    SetErr(err, e == SSL_ERROR_SYSCALL ? errno : ECONNABORTED);
    return -1;
  }
}

bool TTcpConnection::TlsWrite(std::string_view data, int timeoutMs, int* err) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  size_t done = 0;
  while (done < data.size()) {
    // Without partial writes SSL_write returns only when all of the chunk is out; after WANT_* it is
    // repeated with the same arguments, as OpenSSL requires.
    const int chunk = static_cast<int>(std::min<size_t>(data.size() - done, INT_MAX));
    ERR_clear_error();
    errno = 0;
    const int r = SSL_write(ssl, data.data() + done, chunk);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const int w = WaitFd(fd_, e == SSL_ERROR_WANT_WRITE, timeoutMs);
      if (w == 0) {
        SetErr(err, ETIMEDOUT);
        return false;
      }
      if (w < 0) {
        SetErr(err, errno);
        return false;
      }
      continue;
    }
    SetErr(err, e == SSL_ERROR_SYSCALL && errno != 0 ? errno : (e == SSL_ERROR_SYSCALL ? EPIPE : ECONNABORTED));
    return false;
  }
  return true;
}

void TTcpConnection::TlsEnd(bool notifyPeer) {
  if (ssl_ == nullptr) return;
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (notifyPeer && fd_ >= 0 && SSL_is_init_finished(ssl)) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl);  // non-blocking socket: the close_notify goes out if there is room, no wait
  }
  SSL_free(ssl);
  ERR_clear_error();
  ssl_ = nullptr;
  tlsContext_.reset();
}

// ---------------------------------------------------------------------------------------------------------------
// TTcpListener

TTcpListener::TTcpListener() {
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
  Close();
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

bool TTcpListener::Open(int port, std::string* error) {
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
  // Non-blocking, so an accept after poll never blocks when the waiting connection went away meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", -1);
  SetCloseOnExec(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  SetNoDelay(fd);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return fail("bind", fd);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", fd);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return fail("getsockname", fd);
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
  return true;
}

std::unique_ptr<TTcpConnection> TTcpListener::Accept(int timeoutMs, bool* woken, int* err) {
  if (woken) *woken = false;
  struct pollfd p[2] = {{wakeRead_, POLLIN, 0}, {fd_, POLLIN, 0}};
  const nfds_t n = fd_ >= 0 ? 2 : 1;
  int r = PollFor(p, n, timeoutMs < 0 ? -1 : timeoutMs);
  if (r < 0) {
    SetErr(err, errno);
    return nullptr;
  }
  if (r == 0) return nullptr;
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
