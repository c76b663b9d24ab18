#pragma once
// TLS (OpenSSL) for the TCP connections of Socket.h. A TTlsContext holds what every session of one kind shares:
// for the server role the certificate chain and private key (PEM files), for the client role the trust anchors
// (the system store or one CA file) and whether the peer is verified. TTcpConnection::StartTls runs the handshake
// on a connected socket; afterwards every Read, WriteAll and WaitReadable of that connection goes through TLS,
// and there is no way back to plain text.
//
// Only TLS 1.2 and later is offered. Failure texts never carry key material: they name the file and OpenSSL's
// reason.
//
// Thread safety: a context is immutable once made and may be shared by sessions on any threads (hold it by
// shared_ptr; each session keeps its own reference).
#include <functional>
#include <memory>
#include <string>

namespace tolvane::platform {

class TTlsContext {
 public:
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  // Server role: loads the certificate chain (leaf first) and the private key, and checks that they match.
  // Null with *error = the reason when a file is missing or unusable.
  static std::shared_ptr<const TTlsContext> CreateServer(const std::string& certFile, const std::string& keyFile,
                                                         std::string* error);
  // Client role: with `verify`, the peer's chain must lead to a trust anchor of `caFile` (PEM, one or more
  // certificates) or, when caFile is empty, of the system store, and must name the host connected to.
  // Without `verify` any certificate is accepted. Null with *error when the CA file cannot be loaded.
  static std::shared_ptr<const TTlsContext> CreateClient(const std::string& caFile, bool verify, std::string* error);

  bool IsServer() const { return server_; }
  bool Verify() const { return verify_; }
  // The OpenSSL SSL_CTX; for Socket.cpp only.
  void* Native() const { return ctx_; }

 private:
  TTlsContext(void* ctx, bool server, bool verify) : ctx_(ctx), server_(server), verify_(verify) {}
  void* ctx_;
  bool server_;
  bool verify_;
};

// For the socket classes of this folder only: one TLS session (an OpenSSL SSL*) on a connected, non-blocking
// descriptor.
namespace tls_detail {
// Waits for the descriptor to become readable (forWrite false) or writable for at most timeoutMs (negative:
// for ever): 1 ready, 0 time-out, -2 stopped by request, -1 error with errno set.
using TWaitFn = std::function<int(bool forWrite, int timeoutMs)>;
// Makes the session and runs the handshake in the context's role (see TTcpConnection::StartTls). Null with
// *reason on failure (the session is freed then).
void* Handshake(const TTlsContext& context, int fd, const std::string& hostName, int timeoutMs, const TWaitFn& wait,
                std::string* reason);
// Sends close_notify when `notifyPeer` and the handshake was done (without waiting), and frees the session.
void End(void* ssl, bool notifyPeer);
// True when the session holds received bytes not yet read.
bool HasPending(void* ssl);
// "TLSv1.3 TLS_AES_256_GCM_SHA384"
std::string Description(void* ssl);
// One SSL_read / SSL_write: > 0 bytes, 0 the end of the stream (reads), kWantRead / kWantWrite (wait, then
// repeat with the same arguments), -1 error with *sysErrno (ECONNABORTED for a TLS protocol error).
constexpr long kWantRead = -2, kWantWrite = -3;
long Read(void* ssl, char* buffer, size_t size, int* sysErrno);
long Write(void* ssl, const char* data, size_t size, int* sysErrno);
}  // namespace tls_detail

}  // namespace tolvane::platform
