#pragma once
// A raw line client for black-box tests of the local servers: connects to 127.0.0.1, sends bytes as given and
// reads CRLF lines, every read limited in time. Not thread-safe; one per test thread.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Socket.h"
#include "support/LineReader.h"

namespace tolvane::test {

class TLoopbackClient {
 public:
  explicit TLoopbackClient(int port, int connectTimeoutMs = 5000);
  bool connected() const { return socket_ != nullptr; }
  // Sends all of `data`; false when the socket is gone or the write failed.
  bool Send(std::string_view data);
  // The next line without its CRLF; "" and *closed = true when the server closed (or nothing came in time).
  std::string ReadLine(int timeoutMs = 5000, bool* closed = nullptr);
  // Lines up to and including the lone "." of a multi-line answer, without the ".".
  std::vector<std::string> ReadMultiLine(int timeoutMs = 5000);
  // True when the server ends the connection within the time (any bytes still coming are collected in *rest).
  bool WaitClosed(int timeoutMs = 5000, std::string* rest = nullptr);
  // Ends the sending direction: the server reads the end of the stream after what was sent.
  void ShutdownWrite() {
    if (socket_) socket_->ShutdownWrite();
  }
  // Closes the connection from the client side.
  void Close() { socket_.reset(); }
  // Closes with a reset.
  void Abort() {
    if (socket_) socket_->Abort();
    socket_.reset();
  }
  int LocalPort() const { return socket_ ? socket_->LocalPort() : 0; }

 private:
  std::unique_ptr<platform::TTcpConnection> socket_;
  TLineReader reader_;
};

}  // namespace tolvane::test
