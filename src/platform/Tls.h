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

}  // namespace tolvane::platform
