#pragma once
// A scripted fake server for tests of the client connections: listens on a free loopback port and runs a
// handler for each accepted connection, one connection after the other, on a thread of its own. The handler
// talks through TScriptedPeer (send bytes, read CR LF lines with a time limit, close). Where a real server
// cannot produce a fault (silence, a reply without its end, a close in the middle), a script can.
// The destructor wakes the handler's waits, closes the connection and joins the thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "support/LineReader.h"

namespace tolvane::test {

class TScriptedPeer {
 public:
  explicit TScriptedPeer(std::unique_ptr<platform::TTcpConnection> conn) : conn_(std::move(conn)) {}
  bool Send(std::string_view data);
  // The next line without CR LF; "" and *closed = true when the client closed or nothing came in time.
  std::string ReadLine(int timeoutMs = 5000, bool* closed = nullptr);
  // Reads lines until one equals `line` (at most 10,000 lines); false when it never came.
  bool WaitFor(std::string_view line, int timeoutMs = 5000);
  // True when the client ends the connection within the time.
  bool WaitClosed(int timeoutMs = 5000);
  void Close() { conn_->Close(); }
  // Ends the sending direction; the client reads the end of the stream after what was sent.
  void ShutdownWrite() { conn_->ShutdownWrite(); }
  // Runs the server side of a TLS handshake (what was buffered in plain text is dropped); false on failure.
  bool StartTls(std::shared_ptr<const platform::TTlsContext> context) {
    reader_.Clear();
    std::string reason;
    return conn_->StartTls(std::move(context), "", 5000, &reason);
  }
  void Shutdown() { conn_->Shutdown(); }

 private:
  std::unique_ptr<platform::TTcpConnection> conn_;
  TLineReader reader_;
};

class TScriptedServer {
 public:
  using THandler = std::function<void(TScriptedPeer&)>;
  // Serves up to `connections` connections with the handler, then stops accepting.
  explicit TScriptedServer(THandler handler, int connections = 1);
  ~TScriptedServer();
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;
  int port() const { return listener_.Port(); }
  std::string portText() const { return std::to_string(port()); }
  // Waits until every handler has returned (at most timeoutMs); true when done.
  bool Join(int timeoutMs = 10000);
  int served() const { return served_; }

 private:
  platform::TTcpListener listener_;
  THandler handler_;
  int connections_;
  std::atomic<int> served_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  platform::TTcpConnection* current_ = nullptr;  // guarded by mutex_: the connection being served
  std::thread thread_;
};

}  // namespace tolvane::test
