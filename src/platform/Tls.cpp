/*
 * Wraps OpenSSL so that the socket code sees only opaque session pointers and plain result codes.
 * CreateServer or CreateClient builds a context for one role; Handshake then makes a session from
 * it on a connected descriptor, Read and Write move the data, and End frees the session. The
 * handshake waits through the caller's wait function, while Read and Write hand the waiting back
 * to the caller. OpenSSL queues errors per thread, so the queue is emptied before session calls
 * whose result is judged; a stale entry would otherwise be taken for theirs.
 */
#include "platform/Tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace tolvane::platform {

namespace {

// OpenSSL's reason for the last failure (the oldest queued error), and the queue emptied.
std::string LastTlsError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  const char* reason = ERR_reason_error_string(code);
  // OpenSSL has no text for some codes and returns null for them; the bare number is reported
  // then.
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

SSL_CTX* NewContext(bool server) {
  // LastTlsError reports the oldest queued error, so leftovers must go before the calls that set
  // up the context.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // SSL_write returns only when all of a reply went out, so one reply is one write.
  SSL_CTX_clear_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // With auto-retry SSL_read carries on after a record without application data, such as a session
  // ticket, where more input is already there.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  // Reads take whatever the socket holds, not one record header and body at a time: a stream of small
  // records (a reply line each) costs one system call per batch instead of two per record.
  SSL_CTX_set_read_ahead(ctx, 1);
  return ctx;
}

// Monotonic milliseconds, so setting the system clock does not move a handshake deadline; 5 s and
// 250000000 ns give 5250.
int64_t NowMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// OpenSSL writes with plain send(), which raises SIGPIPE on a closed connection; the process ignores it from
// the first TLS session on, unless someone installed a handler of their own.
void IgnoreSigPipe() {
  static std::once_flag once;
  // The signal disposition belongs to the whole process, so it is looked at once, however many
  // threads start sessions.
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

// Drops one reference only: SSL_new took another for each session, so a running session keeps the
// SSL_CTX alive after its context object is gone.
TTlsContext::~TTlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

std::shared_ptr<const TTlsContext> TTlsContext::CreateServer(const std::string& certFile, const std::string& keyFile,
                                                             std::string* error) {
  SSL_CTX* ctx = NewContext(true);
  // Every failure leaves through here, which frees the half-built context. The reason text is
  // built before the call, so LastTlsError still finds its error.
  auto fail = [&](const std::string& what) -> std::shared_ptr<const TTlsContext> {
    if (error) *error = what;
    SSL_CTX_free(ctx);
    return nullptr;
  };
  if (ctx == nullptr) return fail("TLS context: " + LastTlsError());
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return fail("certificate file \"" + certFile + "\": " + LastTlsError());
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail("key file \"" + keyFile + "\": " + LastTlsError());
  // Compares the key with the leaf certificate, so both must be loaded before this point.
  if (SSL_CTX_check_private_key(ctx) != 1)
    return fail("key file \"" + keyFile + "\" does not match certificate \"" + certFile + "\"");
  return std::shared_ptr<const TTlsContext>(new TTlsContext(ctx, true, false));
}

// `caFile` is read only with `verify`. The chain rule is set here for the whole context; the host
// name differs per connection and is added in Handshake.
std::shared_ptr<const TTlsContext> TTlsContext::CreateClient(const std::string& caFile, bool verify,
                                                             std::string* error) {
  SSL_CTX* ctx = NewContext(false);
  auto fail = [&](const std::string& what) -> std::shared_ptr<const TTlsContext> {
    if (error) *error = what;
    SSL_CTX_free(ctx);
    return nullptr;
  };
  if (ctx == nullptr) return fail("TLS context: " + LastTlsError());
  if (verify) {
    if (!caFile.empty()) {
      if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
        return fail("CA file \"" + caFile + "\": " + LastTlsError());
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return fail("system certificate store: " + LastTlsError());
    }
    // In the client role this makes the handshake itself fail on a bad chain; with no callback,
    // OpenSSL's own verdict stands.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return std::shared_ptr<const TTlsContext>(new TTlsContext(ctx, false, verify));
}

namespace tls_detail {

// Sets the role and the name checks, then repeats SSL_do_handshake, waiting between attempts for
// whichever direction OpenSSL asks for. The caller owns the returned session and frees it with
// End; the descriptor stays the caller's on success and on failure.
void* Handshake(const TTlsContext& context, int fd, const std::string& hostName, int timeoutMs, const TWaitFn& wait,
                std::string* reason) {
  SSL* ssl = nullptr;
  auto fail = [&](const std::string& why) -> void* {
    if (reason) *reason = why;
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  };
  IgnoreSigPipe();
  ERR_clear_error();
  ssl = SSL_new(static_cast<SSL_CTX*>(context.Native()));
  if (ssl == nullptr) return fail("TLS session: " + LastTlsError());
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);  // a close without close_notify ends the stream
  if (SSL_set_fd(ssl, fd) != 1) return fail("TLS session: " + LastTlsError());
  if (context.IsServer()) {
    SSL_set_accept_state(ssl);
  } else {
    struct in_addr ip {};
    // The name may be a dotted IPv4 address. Server name indication carries host names only, so an
    // address is not sent there.
    const bool isAddress = ::inet_pton(AF_INET, hostName.c_str(), &ip) == 1;
    if (!isAddress && !hostName.empty()) SSL_set_tlsext_host_name(ssl, hostName.c_str());
    if (context.Verify()) {
      // Without a name only the chain would be checked, and any holder of a valid certificate
      // would pass, so this is refused.
      if (hostName.empty()) return fail("no host name to verify the certificate against");
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // A wildcard must fill the whole leftmost label: "*." matches, "www*." does not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // An address is compared with the certificate's IP entries, a name with its DNS names.
      const int ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, hostName.c_str(), hostName.size());
      if (ok != 1) return fail("host name \"" + hostName + "\" not usable for verification");
    }
    SSL_set_connect_state(ssl);
  }
  // One deadline covers the whole handshake, not each wait; -1 stands for no limit.
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  for (;;) {
    // SSL_get_error looks at the error queue and the system error is read from errno, so both must
    // be clean before each attempt.
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl);
    if (r == 1) return ssl;
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // With 500 ms allowed and 480 used, the next wait gets 20. At 0 the wait is skipped and
      // counts as a time-out, so a time-out of 0 still allows one attempt.
      const int64_t left = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - NowMs());
      const int w = left == 0 ? 0 : wait(e == SSL_ERROR_WANT_WRITE, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      if (w == 0) return fail("time-out during the TLS handshake");
      if (w == -2) return fail("stopped during the TLS handshake");
      if (w < 0) return fail(std::string("TLS handshake: ") + std::strerror(errno));
      continue;
    }
    if (e == SSL_ERROR_SSL) {
      // A refused certificate surfaces as a general protocol error; the verify result holds the
      // precise cause, so it is asked first.
      const long verifyResult = SSL_get_verify_result(ssl);
      if (verifyResult != X509_V_OK)
        return fail(std::string("certificate refused: ") + X509_verify_cert_error_string(verifyResult));
      return fail("TLS handshake: " + LastTlsError());
    }
    // Saved at once, because building the message may change errno.
    const int sysErr = errno;
    if (e == SSL_ERROR_SYSCALL && (sysErr == ECONNRESET || sysErr == EPIPE))
      return fail(std::string("connection closed during the TLS handshake (") + std::strerror(sysErr) + ")");
    if (e == SSL_ERROR_SYSCALL && sysErr != 0) return fail(std::string("TLS handshake: ") + std::strerror(sysErr));
    return fail("connection closed during the TLS handshake");
  }
}

// Accepts null. Pass `notifyPeer` false when the connection is already broken.
void End(void* session, bool notifyPeer) {
  SSL* ssl = static_cast<SSL*>(session);
  if (ssl == nullptr) return;
  // SSL_shutdown is an error while the handshake is unfinished, so such a session is just freed.
  if (notifyPeer && SSL_is_init_finished(ssl)) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl);  // non-blocking socket: the close_notify goes out if there is room, no wait
  }
  SSL_free(ssl);
  ERR_clear_error();
}

// Read-ahead can leave bytes inside the session while the descriptor has none, so polling the
// descriptor alone could wait for data already here. SSL_has_pending also counts records not yet
// decrypted, which SSL_pending leaves out.
bool HasPending(void* ssl) { return SSL_has_pending(static_cast<SSL*>(ssl)) == 1; }

std::string Description(void* session) {
  const SSL* ssl = static_cast<const SSL*>(session);
  return std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
}

namespace {

// Turns an SSL_read or SSL_write result into the codes of the header. The wanted direction comes
// from OpenSSL and not from the call: a read may return kWantWrite and a write kWantRead.
long Outcome(SSL* ssl, int r, bool reading, int* sysErrno) {
  if (r > 0) return r;
  const int e = SSL_get_error(ssl, r);
  const int sysErr = errno;
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ) return kWantRead;
  if (e == SSL_ERROR_WANT_WRITE) return kWantWrite;
  // For a read, a close_notify and a bare close both end the stream. For a write they are errors,
  // reported as ECONNABORTED and EPIPE.
  if (reading && (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && sysErr == 0))) return 0;
  if (sysErrno) *sysErrno = e == SSL_ERROR_SYSCALL ? (sysErr != 0 ? sysErr : EPIPE) : ECONNABORTED;
  return -1;
}

}  // namespace

long Read(void* session, char* buffer, size_t size, int* sysErrno) {
  SSL* ssl = static_cast<SSL*>(session);
  ERR_clear_error();
  errno = 0;
  // SSL_read takes an int, so larger sizes are cut to INT_MAX; the caller sees the count really
  // read.
  return Outcome(ssl, SSL_read(ssl, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX))), true, sysErrno);
}

long Write(void* session, const char* data, size_t size, int* sysErrno) {
  // Without partial writes SSL_write returns only when all of the chunk is out (one reply, one call).
  SSL* ssl = static_cast<SSL*>(session);
  // After kWantRead or kWantWrite the same buffer must be passed again: OpenSSL rejects a retry
  // from a moved buffer unless a mode not set here allows it.
  ERR_clear_error();
  errno = 0;
  return Outcome(ssl, SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, INT_MAX))), false, sysErrno);
}

}  // namespace tls_detail

}  // namespace tolvane::platform
