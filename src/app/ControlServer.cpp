#include "app/ControlServer.h"

#include <atomic>
#include <mutex>

#include "core/Log.h"
#include "platform/FileSystem.h"
#include "platform/UnixSocket.h"

namespace tolvane {

using nlohmann::json;

namespace {
constexpr size_t kMaxRequestLine = 1 << 20;
constexpr int kWriteTimeoutMs = 5000;

std::string ErrorReply(const json& id, int code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

std::string ResultReply(const json& id, const json& result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump(-1, ' ', false,
                                                                      json::error_handler_t::replace);
}
}  // namespace

struct TControlServer::TReplyQueue {
  std::mutex lock;
  std::vector<std::pair<uint64_t, std::string>> ready;  // guarded by lock: connection serial, answer line
  int outstanding = 0;                                  // guarded by lock: deferred calls not answered yet
};

TControlServer::TControlServer() : replies_(std::make_shared<TReplyQueue>()) {}

TControlServer::~TControlServer() { Close(); }

bool TControlServer::Open(const std::string& socketPath, std::string* error) {
  Close();
  listenFd_ = platform::ListenUnix(socketPath, error);
  if (listenFd_ < 0) return false;
  path_ = socketPath;
  return true;
}

void TControlServer::Close() {
  for (TConnection& c : connections_) platform::CloseFd(c.fd);
  connections_.clear();
  {
    std::lock_guard<std::mutex> guard(replies_->lock);
    replies_->ready.clear();
  }
  if (listenFd_ >= 0) {
    platform::CloseFd(listenFd_);
    listenFd_ = -1;
    (void)platform::RemoveFile(path_);
  }
}

void TControlServer::Register(const std::string& method, THandler handler) { methods_[method] = std::move(handler); }

void TControlServer::Register(const TControlMethods& methods) {
  for (const auto& [method, handler] : methods) Register(method, handler);
}

void TControlServer::RegisterDeferred(const std::string& method, TDeferredHandler handler) {
  deferredMethods_[method] = std::move(handler);
}

bool TControlServer::HasPending() const {
  std::lock_guard<std::mutex> guard(replies_->lock);
  return replies_->outstanding > 0 || !replies_->ready.empty();
}

void TControlServer::ServePending() {
  std::vector<std::pair<uint64_t, std::string>> ready;
  {
    std::lock_guard<std::mutex> guard(replies_->lock);
    ready.swap(replies_->ready);
  }
  for (const auto& [serial, reply] : ready) {
    for (size_t c = 0; c < connections_.size(); ++c) {
      if (connections_[c].serial != serial) continue;
      if (!platform::WriteAllFd(connections_[c].fd, reply + "\n", kWriteTimeoutMs)) CloseConnection(c);
      break;
    }
  }
}

std::vector<int> TControlServer::PollFds() const {
  std::vector<int> fds;
  if (listenFd_ >= 0) fds.push_back(listenFd_);
  for (const TConnection& c : connections_) fds.push_back(c.fd);
  return fds;
}

void TControlServer::Accept() {
  for (int i = 0; i < 16; ++i) {
    int fd = platform::AcceptUnix(listenFd_);
    if (fd < 0) return;
    unsigned uid = 0;
    if (!platform::PeerUid(fd, &uid) || uid != platform::OwnUid()) {
      Log(kLogWarning, "Control socket: connection of user " + std::to_string(uid) + " refused");
      platform::CloseFd(fd);
      continue;
    }
    platform::SetNonBlocking(fd, true);
    connections_.push_back({nextSerial_++, fd, {}});
  }
}

void TControlServer::CloseConnection(size_t index) {
  platform::CloseFd(connections_[index].fd);
  connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TControlServer::Serve(int fd) {
  if (fd == listenFd_) {
    Accept();
    return;
  }
  for (size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i].fd != fd) continue;
    char buf[65536];
    long n = platform::ReadSomeFd(fd, buf, sizeof buf);
    if (n == -2) return;
    if (n <= 0) {
      CloseConnection(i);
      return;
    }
    connections_[i].buffer.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = connections_[i].buffer.find('\n')) != std::string::npos) {
      std::string line = connections_[i].buffer.substr(0, nl);
      connections_[i].buffer.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::string reply = HandleLine(line, connections_[i].serial);
      // A handler may have closed the server (shut-down); the connection is gone then.
      if (i >= connections_.size() || connections_[i].fd != fd) return;
      if (!reply.empty() && !platform::WriteAllFd(fd, reply + "\n", kWriteTimeoutMs)) {
        CloseConnection(i);
        return;
      }
    }
    if (connections_[i].buffer.size() > kMaxRequestLine) {
      (void)platform::WriteAllFd(fd, ErrorReply(nullptr, kRpcInvalidRequest, "request line too long") + "\n",
                                 kWriteTimeoutMs);
      CloseConnection(i);
    }
    return;
  }
}

std::string TControlServer::HandleLine(const std::string& line, uint64_t serial) {
  json request = json::parse(line, nullptr, false);
  if (request.is_discarded()) return ErrorReply(nullptr, kRpcParseError, "Parse error");
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string())
    return ErrorReply(request.is_object() && request.contains("id") ? request["id"] : json(), kRpcInvalidRequest,
                      "Invalid Request");
  const bool notification = !request.contains("id");
  const json id = notification ? json() : request["id"];
  const json params = request.contains("params") ? request["params"] : json::array();
  if (!params.is_array() && !params.is_object()) return ErrorReply(id, kRpcInvalidParams, "Invalid params");
  const std::string method = request["method"].get<std::string>();
  auto it = methods_.find(method);
  auto deferred = deferredMethods_.find(method);
  if (it == methods_.end() && deferred == deferredMethods_.end())
    return notification ? "" : ErrorReply(id, kRpcMethodNotFound, "Method not found");
  try {
    if (it == methods_.end()) {
      std::weak_ptr<TReplyQueue> queue = replies_;
      auto answered = std::make_shared<std::atomic<bool>>(false);
      {
        std::lock_guard<std::mutex> guard(replies_->lock);
        ++replies_->outstanding;
      }
      TReply reply = [queue, answered, serial, id, notification](json result) {
        if (answered->exchange(true)) return;
        auto q = queue.lock();
        if (!q) return;
        std::lock_guard<std::mutex> guard(q->lock);
        --q->outstanding;
        if (!notification && serial != 0) q->ready.emplace_back(serial, ResultReply(id, result));
      };
      try {
        deferred->second(params, reply);
      } catch (...) {
        // Not answered yet: the error is the answer.
        if (answered->exchange(true)) return "";
        {
          std::lock_guard<std::mutex> guard(replies_->lock);
          --replies_->outstanding;
        }
        throw;
      }
      return "";
    }
    json result = it->second(params);
    if (notification) return "";
    return ResultReply(id, result);
  } catch (const TControlError& e) {
    return notification ? "" : ErrorReply(id, e.code, e.what());
  } catch (const std::exception& e) {
    Log(kLogError, "ControlSocket.Exception: " + std::string(e.what()));
    return notification ? "" : ErrorReply(id, kRpcInternalError, e.what());
  }
}

}  // namespace tolvane
