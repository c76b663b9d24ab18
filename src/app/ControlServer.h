#pragma once
// The control socket: JSON-RPC 2.0, one object per line, on the Unix socket MainDir/tolvane.sock (mode 0600).
// Only peers with this process's own user id are served. Methods are registered by name; every call runs in
// the main thread, one at a time, from the main loop's Poll.
// Thread safety: main thread only.
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ControlMethods.h"

namespace tolvane {

class TControlServer {
 public:
  using THandler = TControlHandler;
  // A call that answers later: the poll function is called on each turn of the main loop (at least every
  // kPendingPollMs) until it yields the result, so other calls are served meanwhile.
  using TPending = std::function<std::optional<nlohmann::json>()>;
  using TDeferredHandler = std::function<TPending(const nlohmann::json& params)>;
  static constexpr int kPendingPollMs = 100;

  TControlServer() = default;
  ~TControlServer();
  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

  bool Open(const std::string& socketPath, std::string* error);
  void Close();
  void Register(const std::string& method, THandler handler);
  void Register(const TControlMethods& methods);
  void RegisterDeferred(const std::string& method, TDeferredHandler handler);
  // Calls still waiting for their answer, and the turn of the main loop that answers those that are done.
  bool HasPending() const { return !pending_.empty(); }
  void ServePending();

  // Descriptors to poll for reading (listener and connections).
  std::vector<int> PollFds() const;
  // Serves whatever is ready on `fd` (accepts, reads lines, answers complete requests).
  void Serve(int fd);

  // Answers one request line (exposed for tests). An empty result means no answer (a notification, or a
  // deferred call, which is answered later on `fd`).
  std::string HandleLine(const std::string& line, int fd = -1);

 private:
  struct TConnection {
    int fd;
    std::string buffer;
  };
  void Accept();
  void CloseConnection(size_t index);
  struct TPendingCall {
    int fd;
    nlohmann::json id;
    TPending poll;
  };

  int listenFd_ = -1;
  std::string path_;
  std::vector<TConnection> connections_;
  std::map<std::string, THandler> methods_;
  std::map<std::string, TDeferredHandler> deferredMethods_;
  std::vector<TPendingCall> pending_;
};

}  // namespace tolvane
