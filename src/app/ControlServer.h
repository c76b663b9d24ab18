#pragma once
// The control socket: JSON-RPC 2.0, one object per line, on the Unix socket MainDir/tolvane.sock (mode 0600).
// Only peers with this process's own user id are served. Methods are registered by name; every call runs in
// the main thread, one at a time, from the main loop's Poll.
// Thread safety: main thread only.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ControlMethods.h"

namespace tolvane {

class TControlServer {
 public:
  using THandler = TControlHandler;

  TControlServer() = default;
  ~TControlServer();
  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

  bool Open(const std::string& socketPath, std::string* error);
  void Close();
  void Register(const std::string& method, THandler handler);
  void Register(const TControlMethods& methods);

  // Descriptors to poll for reading (listener and connections).
  std::vector<int> PollFds() const;
  // Serves whatever is ready on `fd` (accepts, reads lines, answers complete requests).
  void Serve(int fd);

  // Answers one request line (exposed for tests). An empty result means no answer (a notification).
  std::string HandleLine(const std::string& line);

 private:
  struct TConnection {
    int fd;
    std::string buffer;
  };
  void Accept();
  void CloseConnection(size_t index);

  int listenFd_ = -1;
  std::string path_;
  std::vector<TConnection> connections_;
  std::map<std::string, THandler> methods_;
};

}  // namespace tolvane
