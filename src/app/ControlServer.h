#pragma once
// The control socket: JSON-RPC 2.0, one object per line, on the Unix socket MainDir/tolvane.sock (mode 0600).
// Only peers with this process's own user id are served. Methods are registered by name; every call runs in
// the main thread, one at a time, from the main loop.
//
// Hostile or broken clients cannot stop the main loop: request lines are bounded (kMaxRequestLine; a longer one
// is answered with an error and dropped up to its end, so memory stays bounded and the connection goes on), a line
// whose arrays and objects nest deeper than kMaxNesting is refused before it is parsed, and replies are written without
// waiting: each connection has an output buffer, written as the socket takes it; a client with more than
// kMaxPendingOutput still unread when its next answer comes (it sends requests and never reads the answers) is
// disconnected. A single answer may be larger than the bound.
//
// Texts go out and come in one character per byte (automation/RpcText.h), so handlers see and return the
// system's 8-bit texts.
//
// A deferred method answers later (an idle wait, a dial, a script started with wait), so other calls are served
// meanwhile: its reply callable may be called once, from any thread (later calls are ignored); the answer
// reaches the client at the main loop's next turn (the wake-up descriptor is among PollFds). A reply for a
// connection that has gone is dropped.
//
// Thread safety: main thread only, except the reply callables of deferred methods.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ControlMethods.h"

namespace tolvane {

class TControlServer {
 public:
  using THandler = TControlHandler;
  using TReply = std::function<void(nlohmann::json result)>;
  using TDeferredHandler = std::function<void(const nlohmann::json& params, TReply reply)>;

  static constexpr size_t kMaxRequestLine = 16 << 20;
  static constexpr size_t kMaxPendingOutput = 8 << 20;
  static constexpr int kMaxNesting = 64;

  TControlServer();
  ~TControlServer();
  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

  bool Open(const std::string& socketPath, std::string* error);
  void Close();
  void Register(const std::string& method, THandler handler);
  void Register(const TControlMethods& methods);
  void RegisterDeferred(const std::string& method, TDeferredHandler handler);
  // Bounds for the positional parameters of a method: a call with an array of another length is answered
  // with kRpcInvalidParams and the method does not run. (Parameters by name are checked by the method.)
  void SetParamCount(const std::string& method, size_t minParams, size_t maxParams);
  // Whether a method of that name is registered.
  bool Offers(const std::string& method) const;
  // The connection whose request is being handled right now (0 outside a handler, or for HandleLine without
  // a connection). Handlers use it to tie state to the client that asked for it.
  uint64_t CurrentConnection() const { return current_; }
  // Called with a connection's serial when that connection closes (the client went, or the server closes).
  void OnDisconnect(std::function<void(uint64_t serial)> handler) { onDisconnect_ = std::move(handler); }
  // Deferred calls not answered yet, or answers not delivered yet.
  bool HasPending() const;
  // Delivers the answers of deferred calls that have come in (also done when the wake-up descriptor is served).
  void ServePending();

  // A descriptor to poll: always for reading, and for writing when output waits for room.
  struct TPollFd {
    int fd;
    bool wantWrite;
  };
  std::vector<TPollFd> PollEvents() const;
  // The same descriptors, for reading only.
  std::vector<int> PollFds() const;
  // Serves what poll reported for `fd` (accepts, reads and answers lines, writes pending output, delivers
  // deferred answers).
  void Serve(int fd, bool readable = true, bool writable = true);

  // Answers one request line (tests). "" for a notification, or for a deferred call, answered later on the
  // connection `serial` (0 is none: that answer is dropped).
  std::string HandleLine(const std::string& line, uint64_t serial = 0);

 private:
  struct TConnection {
    uint64_t serial;
    int fd;
    std::string in, out;
    size_t scanned;  // the first bytes of `in` known to hold no line end
    bool skipping;   // dropping the rest of an over-long line
  };
  // Answers of deferred methods on their way to the main thread; shared with the reply callables, so it
  // outlives the server when a late answer comes.
  struct TReplyQueue;

  void Accept();
  TConnection* Find(uint64_t serial);
  void Queue(uint64_t serial, const std::string& line);  // appends and writes; may close the connection
  void Flush(uint64_t serial);
  void CloseConnection(uint64_t serial);

  int listenFd_ = -1;
  std::string path_;
  uint64_t nextSerial_ = 1;
  std::vector<TConnection> connections_;
  std::map<std::string, THandler> methods_;
  std::map<std::string, TDeferredHandler> deferredMethods_;
  std::map<std::string, std::pair<size_t, size_t>> paramCounts_;
  uint64_t current_ = 0;
  std::function<void(uint64_t)> onDisconnect_;
  std::shared_ptr<TReplyQueue> replies_;
};

}  // namespace tolvane
