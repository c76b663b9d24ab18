#pragma once
// TCP sockets for the local servers and their tests: a listener on all interfaces (IPv4, and IPv6 too when
// asked) and a connected
// stream socket with poll-based time-outs. Blocking sockets, TCP_NODELAY on every one, SIGPIPE never raised.
// Errors are reported as Windows Sockets codes (see SocketErrors.h) through an `int* err` out-parameter.
// A connection may switch to TLS once (StartTls); from then on its reads, writes and waits go through TLS.
//
// Thread safety: a TTcpConnection belongs to one thread, except Shutdown(), which any thread may call at any
// time (even while the owner waits, reads or writes, and after the owner closed it) to wake the owner up.
// TTcpListener: Open/Close/Accept from one thread, except Wake(), which any thread may call.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Tls.h"

namespace tolvane::platform {

class TTcpConnection {
 public:
  // Takes over an open, connected socket descriptor.
  explicit TTcpConnection(int fd);
  ~TTcpConnection();  // closes the socket
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  // Connects to host (an address or a name) and port, trying its addresses in the resolver's order, each
  // within timeoutMs.
  // Returns null and sets *err on failure.
  static std::unique_ptr<TTcpConnection> Connect(const std::string& host, int port, int timeoutMs, int* err);

  // The descriptor number (the "socket handle" of log lines); -1 once closed.
  int Handle() const;
  bool IsOpen() const;
  // Remote side, fixed when the object is made: address text, port and the address in network byte order.
  // An IPv4 client reached over IPv6 (an IPv4-mapped address) counts as that IPv4 address; an IPv6 client has
  // RemoteIsIPv6(), its address in RemoteIPv6() and its text ("::1") in RemoteAddress(), RemoteIPv4() 0.
  const std::string& RemoteAddress() const { return remoteAddress_; }
  int RemotePort() const { return remotePort_; }
  uint32_t RemoteIPv4() const { return remoteIPv4_; }
  bool RemoteIsIPv6() const { return remoteIsIPv6_; }
  const std::array<uint8_t, 16>& RemoteIPv6() const { return remoteIPv6_; }
  // Local port of the socket.
  int LocalPort() const;

  enum class TWait { kReady, kTimeout, kError };
  // Waits until data (or the peer's close) can be read. A negative time-out waits for ever.
  TWait WaitReadable(int timeoutMs, int* err);
  // Reads at most `size` bytes: > 0 bytes read, 0 when the peer closed (or Shutdown() was called),
  // -1 on error (*err set).
  long Read(char* buffer, size_t size, int* err);
  // WaitReadable and Read in one: *wait says which way the wait ended; when kReady, the result is Read's. A
  // plain connection waiting for some seconds blocks in the read itself (one call instead of two), and may
  // end a little early with kTimeout: the caller checks its deadline and asks again. Owner thread only.
  long ReadWithin(char* buffer, size_t size, int timeoutMs, int* err, TWait* wait);
  // Writes all of data, each wait for room at most timeoutMs; false on error, time-out (10060) or closed socket.
  bool WriteAll(std::string_view data, int timeoutMs, int* err);
  // Ends the sending direction (the peer sees the end of the stream); reading goes on (with TLS: the session
  // ends with its close_notify, and reads return the raw bytes, only good for draining). Owner thread only.
  void ShutdownWrite();
  // Ends both directions so that the owner's waits and reads return at once. Any thread; idempotent.
  void Shutdown();
  // Runs the TLS handshake in the context's role within timeoutMs (counted for the whole handshake). In the
  // client role `hostName` (a name or a dotted address) is sent as the server name and, when the context
  // verifies, must match the peer's certificate. False with *reason = why (the verification result when the
  // certificate was refused); the connection is unusable then and should be closed. Bytes the peer sent before
  // the handshake and not yet read count as handshake bytes. Owner thread only; once per connection.
  bool StartTls(std::shared_ptr<const TTlsContext> context, const std::string& hostName, int timeoutMs,
                std::string* reason);
  bool TlsActive() const { return ssl_ != nullptr; }
  // Protocol and cipher of the TLS session ("TLSv1.3 TLS_AES_256_GCM_SHA384"); "" without TLS.
  std::string TlsDescription() const;
  // Closes the descriptor. Owner thread only; idempotent.
  void Close();
  // Closes with a reset instead of the orderly end (the peer's next read fails). Owner thread only.
  void Abort();

 private:
  mutable std::mutex mutex_;  // guards fd_ against Shutdown() from other threads while Close() runs
  int fd_;                    // guarded by mutex_ for writes; the owner thread reads it freely
  std::string remoteAddress_;
  int remotePort_ = 0;
  uint32_t remoteIPv4_ = 0;
  bool remoteIsIPv6_ = false;
  std::array<uint8_t, 16> remoteIPv6_{};
  // TLS session (an OpenSSL SSL*) once StartTls succeeded; the socket is non-blocking then. Owner thread only.
  void* ssl_ = nullptr;
  std::shared_ptr<const TTlsContext> tlsContext_;
  // How long a TLS read may wait for the rest of a record: the time-out of the last WaitReadable.
  int tlsReadWaitMs_ = 60000;
  // The receive time-out set on the socket for ReadWithin (ms); 0 while none is set. Owner thread only.
  int readTimeoutMs_ = 0;
  long TlsRead(char* buffer, size_t size, int* err);
  bool TlsWrite(std::string_view data, int timeoutMs, int* err);
  void TlsEnd(bool notifyPeer);
};

class TTcpListener {
 public:
  TTcpListener();
  ~TTcpListener();
  TTcpListener(const TTcpListener&) = delete;
  TTcpListener& operator=(const TTcpListener&) = delete;

  // Binds all interfaces on port (0 = any free port) and listens: with `ipv6` those of IPv6 and IPv4 ("::",
  // dual stack; IPv4 alone when the machine has no IPv6), else those of IPv4. False with *error = the reason.
  bool Open(int port, bool ipv6, std::string* error);
  bool Open(int port, std::string* error) { return Open(port, false, error); }
  bool IsOpen() const { return fd_ >= 0; }
  // The bound port; 0 when not open.
  int Port() const { return port_; }
  // Waits for the next connection. Returns it, or null when woken by Wake() (*woken = true), on timeout
  // (timeoutMs >= 0), or on an accept error (*err set).
  std::unique_ptr<TTcpConnection> Accept(int timeoutMs, bool* woken, int* err);
  // Makes a waiting (or the next) Accept return with *woken = true; that Accept clears all pending wake-ups.
  // Any thread, also while the listener is closed.
  void Wake();
  void Close();

 private:
  int fd_ = -1;
  int port_ = 0;
  int wakeRead_ = -1, wakeWrite_ = -1;  // self-pipe for Wake()
};

}  // namespace tolvane::platform
