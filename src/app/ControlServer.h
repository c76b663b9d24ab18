#pragma once
// The control socket: JSON-RPC 2.0, one object per line, on the Unix socket MainDir/tolvane.sock (mode 0600).
// Only peers with this process's own user id are served. Methods are registered by name; every call runs in
// the main thread, one at a time, from the main loop's Poll.
// Thread safety: main thread only.
#include <map>
#include <memory>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ControlMethods.h"

namespace tolvane {

class TControlServer {
 public:
  using THandler = TControlHandler;
  // A deferred method answers later, so other calls are served meanwhile: its reply callable may be called
  // once, from any thread (later calls are ignored); the answer goes out at a following turn of the main loop.
  // An answer for a connection that has gone is dropped.
  using TReply = std::function<void(nlohmann::json result)>;
  using TDeferredHandler = std::function<void(const nlohmann::json& params, TReply reply)>;
  static constexpr int kPendingPollMs = 100;  // the main loop's longest sleep while deferred calls wait

  TControlServer();
  ~TControlServer();
  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

  bool Open(const std::string& socketPath, std::string* error);
  void Close();
  void Register(const std::string& method, THandler handler);
  void Register(const TControlMethods& methods);
  void RegisterDeferred(const std::string& method, TDeferredHandler handler);
  // Deferred calls not answered yet, or answers not sent yet.
  bool HasPending() const;
  // Sends the answers of deferred calls that have come in (the main loop, every turn).
  void ServePending();

  // Descriptors to poll for reading (listener and connections).
  std::vector<int> PollFds() const;
  // Serves whatever is ready on `fd` (accepts, reads lines, answers complete requests).
  void Serve(int fd);

  // Answers one request line (exposed for tests). An empty result means no answer now (a notification, or a
  // deferred call, answered later on the connection `serial`; 0 is none: the answer is dropped).
  std::string HandleLine(const std::string& line, uint64_t serial = 0);

 private:
  struct TConnection {
    uint64_t serial;  // never reused, unlike the descriptor
    int fd;
    std::string buffer;
  };
  // Answers of deferred calls on their way to the main thread; shared with the reply callables, so a late
  // answer finds it even after the server is gone.
  struct TReplyQueue;
  void Accept();
  void CloseConnection(size_t index);

  int listenFd_ = -1;
  std::string path_;
  std::vector<TConnection> connections_;
  std::map<std::string, THandler> methods_;
  std::map<std::string, TDeferredHandler> deferredMethods_;
  std::shared_ptr<TReplyQueue> replies_;
  uint64_t nextSerial_ = 1;
};

}  // namespace tolvane
