#pragma once
// The blocking TCP client socket under every connection to a remote server (NNTP, POP3, SMTP): a host name or
// dotted address with a port number or service name, connect with a time-out, wait until readable, read up to
// N bytes, write with a time-out that may accept part of the data, close. It reports its steps to an event
// sink (lookup, connect start, connected, disconnected, error with a Windows Sockets code), so the connection
// classes above keep their states from the same events on every platform. TCP_NODELAY is set on the socket,
// SIGPIPE is never raised, and on Linux every read re-arms TCP_QUICKACK (peers that write a reply in two
// pieces would otherwise wait for a delayed ACK).
//
// Every wait (connect, readable, room to write) also ends at once when the process-wide client stop is raised
// (SetClientStop), so a request to stop all work never waits for a network time-out.
//
// Thread safety: one object belongs to one thread. SetClientStop and ClientStopRaised may be called from any
// thread.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/Tls.h"

namespace tolvane::platform {

// Raises (true) or clears (false) the process-wide client stop; while raised, every wait of every
// TClientSocket ends at once.
void SetClientStop(bool raised);
bool ClientStopRaised();

// Receives the socket's notifications; called on the owner's thread from inside the socket's operations.
class TClientSocketEvents {
 public:
  virtual ~TClientSocketEvents() = default;
  virtual void OnLookup() = 0;                // a host name is about to be resolved
  virtual void OnConnecting() = 0;            // the TCP connect starts
  virtual void OnConnect() = 0;               // the connection is established
  virtual void OnDisconnect() = 0;            // the socket was closed (by Close)
  virtual void OnError(int winsockCode) = 0;  // an operation failed; the socket stays open until closed
};

class TClientSocket {
 public:
  // `events` must outlive the socket.
  explicit TClientSocket(TClientSocketEvents* events);
  ~TClientSocket();  // closes without notifying
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  // Where Open connects: exactly one of host (a name to resolve) and address (dotted IPv4) is set, and one of
  // service (a name such as "nntp") and port (a number; 0 when a service is given).
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetAddress(std::string address) { address_ = std::move(address); }
  void SetService(std::string service) { service_ = std::move(service); }
  void SetPort(int port) { port_ = port; }
  const std::string& Host() const { return host_; }
  const std::string& Address() const { return address_; }
  const std::string& Service() const { return service_; }
  int Port() const { return port_; }

  // Resolves and connects within timeoutMs. False after an OnError (lookup failure 11001/11002, refused,
  // time-out 10060, stop raised 10004); the socket is not active then.
  bool Open(int timeoutMs);
  // True while a descriptor is open (Open succeeded and Close was not called).
  bool Active() const { return fd_ >= 0; }

  enum class TWait { kReady, kTimeout, kStopped, kError };
  // Waits until data (or the peer's close) can be read; a negative time-out waits for ever.
  TWait WaitReadable(int timeoutMs);
  // Reads at most `size` bytes without blocking: > 0 bytes read; 0 when the peer closed; kNoData when
  // nothing is waiting; -1 after an OnError.
  static constexpr long kNoData = -2;
  long Read(char* buffer, size_t size);
  // Writes what the socket accepts within timeoutMs (at least one byte): the count written, or -1 after an
  // OnError (time-out 10060, stop raised 10004, or the system's error).
  long Write(const char* data, size_t size, int timeoutMs);
  // Closes the descriptor and reports OnDisconnect; nothing when not active.
  void Close();

  // Runs the client side of the TLS handshake on the open connection within timeoutMs (the client stop ends it
  // too); `hostName` is sent as the server name and, when the context verifies, must match the certificate.
  // From then on Read, Write and WaitReadable go through TLS until Close. False with *reason otherwise (the
  // connection is unusable then; no OnError is reported, the caller logs the reason and closes).
  bool StartTls(std::shared_ptr<const TTlsContext> context, const std::string& hostName, int timeoutMs,
                std::string* reason);
  bool TlsActive() const { return ssl_ != nullptr; }
  // Protocol and cipher ("TLSv1.3 TLS_AES_256_GCM_SHA384"); "" without TLS.
  std::string TlsDescription() const;

 private:
  void Fail(int winsockCode);

  TClientSocketEvents* const events_;
  int fd_ = -1;
  void* ssl_ = nullptr;          // the TLS session (OpenSSL SSL*) after StartTls
  bool tlsNeedsSocket_ = false;  // the last TLS read wanted more bytes from the socket
  std::shared_ptr<const TTlsContext> tlsContext_;
  std::string host_, address_, service_;
  int port_ = 0;
};

}  // namespace tolvane::platform
