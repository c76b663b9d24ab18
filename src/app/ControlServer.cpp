/*
 * Cuts the bytes of local clients into lines, runs the method a line names and buffers the answer
 * until the client's socket takes it. The main loop polls the descriptors from PollEvents and
 * passes them to Serve; from there a request goes through HandleLine, Queue and Flush. A deferred
 * answer takes another way: its callable puts the line into the shared reply queue and signals the
 * wake-up descriptor, and ServePending hands it to Queue. Connections are looked up again by
 * serial between these steps, since a handler or a failed write can remove one.
 */
#include "app/ControlServer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "automation/RpcText.h"
#include "core/Log.h"
#include "platform/FileSystem.h"
#include "platform/UnixSocket.h"

namespace tolvane {

using nlohmann::json;

struct TControlServer::TReplyQueue {
  mutable std::mutex lock;
  std::vector<std::pair<uint64_t, std::string>> ready;  // guarded by lock: connection serial, answer line
  int outstanding = 0;                                  // guarded by lock: deferred calls not answered yet
  int wakeFd = platform::OpenWakeFd();
  ~TReplyQueue() { platform::CloseFd(wakeFd); }
  // An answer (or, with an empty line, only the end of a deferred call whose answer goes nowhere).
  void Answered(uint64_t serial, std::string line) {
    {
      std::lock_guard<std::mutex> guard(lock);
      // The count falls under the same lock that adds the answer, so HasPending cannot see a call
      // as neither outstanding nor ready.
      --outstanding;
      if (!line.empty() && serial != 0) ready.emplace_back(serial, std::move(line));
    }
    platform::SignalWakeFd(wakeFd);
  }
};

namespace {

// Indent -1 keeps the JSON on one line, which the line framing needs; bytes that are not valid
// UTF-8 are replaced instead of making dump throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string ErrorReply(const json& id, int code, const std::string& message) {
  return Dump(
      json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", BytesToSocketText(message)}}}});
}

std::string ResultReply(const json& id, json result) {
  BytesToSocketTexts(result);
  return Dump(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

}  // namespace

TControlServer::TControlServer() : replies_(std::make_shared<TReplyQueue>()) {}

TControlServer::~TControlServer() {
  onDisconnect_ = nullptr;  // its owner may be gone already
  Close();
}

bool TControlServer::Open(const std::string& socketPath, std::string* error) {
  Close();
  listenFd_ = platform::ListenUnix(socketPath, error);
  if (listenFd_ < 0) return false;
  path_ = socketPath;
  return true;
}

// Serials are collected first and reported after the list is emptied, so a callback cannot disturb
// the loop over connections_. `outstanding` stays as it is: running deferred calls still count
// down when they answer.
void TControlServer::Close() {
  std::vector<uint64_t> closed;
  for (TConnection& c : connections_) {
    platform::CloseFd(c.fd);
    closed.push_back(c.serial);
  }
  connections_.clear();
  if (onDisconnect_)
    for (uint64_t serial : closed) onDisconnect_(serial);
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

// A count of its own map, so it may be set before or after the method is registered.
void TControlServer::SetParamCount(const std::string& method, size_t minParams, size_t maxParams) {
  paramCounts_[method] = {minParams, maxParams};
}

bool TControlServer::Offers(const std::string& method) const {
  return methods_.count(method) != 0 || deferredMethods_.count(method) != 0;
}

bool TControlServer::HasPending() const {
  std::lock_guard<std::mutex> guard(replies_->lock);
  return replies_->outstanding > 0 || !replies_->ready.empty();
}

std::vector<TControlServer::TPollFd> TControlServer::PollEvents() const {
  std::vector<TPollFd> fds;
  if (listenFd_ >= 0) fds.push_back({listenFd_, false});
  if (replies_->wakeFd >= 0) fds.push_back({replies_->wakeFd, false});
  // Writing is asked for only while output waits; an idle socket is nearly always writable and
  // would wake the loop without end.
  for (const TConnection& c : connections_) fds.push_back({c.fd, !c.out.empty()});
  return fds;
}

std::vector<int> TControlServer::PollFds() const {
  std::vector<int> fds;
  for (const TPollFd& f : PollEvents()) fds.push_back(f.fd);
  return fds;
}

void TControlServer::Accept() {
  // At most 16 connections are taken per turn, so a burst of clients cannot hold up the others;
  // the rest wait for the next poll.
  for (int i = 0; i < 16; ++i) {
    int fd = platform::AcceptUnix(listenFd_);
    if (fd < 0) return;
    unsigned uid = 0;
    // A peer whose user id cannot be read is refused like a foreign one.
    if (!platform::PeerUid(fd, &uid) || uid != platform::OwnUid()) {
      Log(kLogWarning, "Control socket: connection of user " + std::to_string(uid) + " refused");
      platform::CloseFd(fd);
      continue;
    }
    platform::SetNonBlocking(fd, true);
    // Serials start at 1 and are not reused, so 0 can mean "no connection" and a late answer
    // cannot reach a newer client that got the same descriptor number.
    connections_.push_back({nextSerial_++, fd, {}, {}, 0, false});
  }
}

// The pointer holds only until connections_ changes; look it up again after anything that may
// accept or close.
TControlServer::TConnection* TControlServer::Find(uint64_t serial) {
  for (TConnection& c : connections_)
    if (c.serial == serial) return &c;
  return nullptr;
}

void TControlServer::CloseConnection(uint64_t serial) {
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [serial](const TConnection& c) { return c.serial == serial; });
  if (it == connections_.end()) return;
  platform::CloseFd(it->fd);
  // Erased before the callback runs, so a callback that comes back to this serial finds nothing
  // and does not close the descriptor twice.
  connections_.erase(it);
  if (onDisconnect_) onDisconnect_(serial);
}

void TControlServer::Flush(uint64_t serial) {
  TConnection* c = Find(serial);
  while (c != nullptr && !c->out.empty()) {
    const long n = platform::WriteSomeFd(c->fd, c->out);
    // -2 means the socket takes no more now: the rest stays in `out`, and PollEvents then asks for
    // writing.
    if (n == -2) return;
    if (n < 0) {
      CloseConnection(serial);
      return;
    }
    c->out.erase(0, static_cast<size_t>(n));
  }
}

void TControlServer::Queue(uint64_t serial, const std::string& line) {
  TConnection* c = Find(serial);
  if (c == nullptr) return;
  // One answer may be larger than the bound (a long article); a client that lets answers pile up beyond it
  // does not read them and is dropped.
  if (c->out.size() > kMaxPendingOutput) {
    Log(kLogWarning, "Control socket: client over its output bound, disconnected");
    CloseConnection(serial);
    return;
  }
  c->out += line;
  c->out += '\n';
  Flush(serial);
}

void TControlServer::ServePending() {
  // Drained before the queue is taken: an answer that comes in between is either in this swap or
  // signals again. The other order could swallow its signal.
  platform::DrainWakeFd(replies_->wakeFd);
  std::vector<std::pair<uint64_t, std::string>> ready;
  {
    std::lock_guard<std::mutex> guard(replies_->lock);
    // Swapped out so that the lock is not held while Queue writes or runs the disconnect callback.
    ready.swap(replies_->ready);
  }
  for (const auto& [serial, line] : ready) Queue(serial, line);
}

void TControlServer::Serve(int fd, bool readable, bool writable) {
  if (fd == listenFd_) {
    Accept();
    return;
  }
  if (fd == replies_->wakeFd) {
    ServePending();
    return;
  }
  auto it = std::find_if(connections_.begin(), connections_.end(), [fd](const TConnection& c) { return c.fd == fd; });
  // The connection may have been closed while an earlier descriptor of the same poll round was
  // served.
  if (it == connections_.end()) return;
  const uint64_t serial = it->serial;
  if (writable) Flush(serial);
  if (!readable || Find(serial) == nullptr) return;
  char buf[65536];
  // One read per call, up to 64 KiB; what remains is reported by the next poll, so a busy client
  // leaves room for others.
  const long n = platform::ReadSomeFd(fd, buf, sizeof buf);
  if (n == -2) return;
  // 0 is the end of the stream; a partial line still in `in` is discarded with the connection.
  if (n <= 0) {
    CloseConnection(serial);
    return;
  }
  Find(serial)->in.append(buf, static_cast<size_t>(n));
  // Lines are taken from `start` on; the consumed bytes are removed once at the end.
  size_t start = 0;
  for (;;) {
    TConnection* c = Find(serial);  // a handler may have closed the server (shut-down) or this connection
    if (c == nullptr) return;
    // Example: "A\nB\nCC" gives line ends at 1 and 3, so `start` goes 0, 2, 4; "CC" stays with
    // `scanned` = 2, and the next search begins behind it.
    const size_t nl = c->in.find('\n', std::max(start, c->scanned));
    if (c->skipping) {
      // The rest of an over-long line is dropped up to its end.
      c->skipping = nl == std::string::npos;
      start = c->skipping ? c->in.size() : nl + 1;
      if (c->skipping) break;
      continue;
    }
    // Without a line end this is the length so far, so an over-long line is refused while it still
    // grows, not when it ends.
    const size_t length = (nl == std::string::npos ? c->in.size() : nl) - start;
    if (length > kMaxRequestLine) {
      Log(kLogWarning, "Control socket: request line too long, skipped");
      c->skipping = nl == std::string::npos;
      start = c->skipping ? c->in.size() : nl + 1;
      Queue(serial, ErrorReply(nullptr, kRpcInvalidRequest, "request line too long"));
      continue;
    }
    if (nl == std::string::npos) break;
    // A copy, because the handler may close the connection and free `in` with it.
    std::string line = c->in.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::string reply = HandleLine(line, serial);
    if (!reply.empty()) Queue(serial, reply);
  }
  // Only a partial line (without its end) is left: the next read need not search it again.
  TConnection* c = Find(serial);
  if (c == nullptr) return;
  c->in.erase(0, start);
  c->scanned = c->in.size();
}

// Checks run from the outside in: nesting, syntax, request shape, parameters, method name,
// parameter count. A malformed request is answered even without an id; from the `notification`
// test on, errors of a call without one are silent.
std::string TControlServer::HandleLine(const std::string& line, uint64_t serial) {
  // The parser recurses once per level: a deep line must not reach it.
  if (JsonNestsDeeperThan(line, kMaxNesting))
    return ErrorReply(nullptr, kRpcInvalidRequest, "Invalid Request (nested too deeply)");
  json request = json::parse(line, nullptr, false);
  if (request.is_discarded()) return ErrorReply(nullptr, kRpcParseError, "Parse error");
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string())
    return ErrorReply(request.is_object() && request.contains("id") ? request["id"] : json(), kRpcInvalidRequest,
                      "Invalid Request");
  // An "id" of null is present, so such a call is still answered.
  const bool notification = !request.contains("id");
  const json id = notification ? json() : request["id"];
  // Missing parameters count as an empty array, so a method with a minimum of 1 refuses the call
  // with "got 0".
  json params = request.contains("params") ? request["params"] : json::array();
  if (!params.is_array() && !params.is_object())
    return notification ? "" : ErrorReply(id, kRpcInvalidParams, "Invalid params");
  SocketTextsToBytes(params);
  const std::string method = request["method"].get<std::string>();
  auto it = methods_.find(method);
  auto deferred = deferredMethods_.find(method);
  if (it == methods_.end() && deferred == deferredMethods_.end())
    return notification ? "" : ErrorReply(id, kRpcMethodNotFound, "Method not found");
  auto count = paramCounts_.find(method);
  if (params.is_array() && count != paramCounts_.end() &&
      (params.size() < count->second.first || params.size() > count->second.second)) {
    // Bounds 1 and 3 with five parameters read "takes 1 to 3 parameter(s), got 5"; equal bounds
    // print one number.
    const auto [low, high] = count->second;
    const std::string want = low == high ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(high);
    return notification ? ""
                        : ErrorReply(id, kRpcInvalidParams,
                                     method + " takes " + want + " parameter(s), got " + std::to_string(params.size()));
  }
  // The connection is known to the handler for the length of the call.
  struct TCurrent {
    uint64_t& slot;
    uint64_t saved;
    // Puts back the saved serial, not 0, on return and on exception, so a nested HandleLine leaves
    // the outer call its connection.
    ~TCurrent() { slot = saved; }
  } current{current_, current_};
  current_ = serial;
  try {
    // A name registered both ways runs the plain handler.
    if (it == methods_.end()) {
      // Weak, so a callable kept after the server is gone does nothing; while it answers, the
      // locked pointer keeps the queue alive.
      std::weak_ptr<TReplyQueue> queue = replies_;
      auto answered = std::make_shared<std::atomic<bool>>(false);
      {
        std::lock_guard<std::mutex> guard(replies_->lock);
        // Counted before the handler runs, since it may answer at once or from another thread.
        ++replies_->outstanding;
      }
      // Captures by value, as it can run long after this call returned. A notification passes an
      // empty line: the count falls, nothing is sent.
      TReply reply = [queue, answered, serial, id, notification](json result) {
        if (answered->exchange(true)) return;
        if (auto q = queue.lock())
          q->Answered(serial, notification ? std::string() : ResultReply(id, std::move(result)));
      };
      try {
        deferred->second(params, reply);
      } catch (...) {
        // Not answered yet: the error is the answer.
        if (answered->exchange(true)) return "";
        // Ends the count without a line; the rethrown error is returned as the reply by the
        // handlers below.
        replies_->Answered(0, "");
        throw;
      }
      return "";
    }
    json result = it->second(params);
    return notification ? "" : ResultReply(id, std::move(result));
  } catch (const TControlError& e) {
    return notification ? "" : ErrorReply(id, e.code, e.what());
  } catch (const std::exception& e) {
    // For a notification this log entry is the only trace of the failure.
    Log(kLogError, "ControlSocket.Exception: " + std::string(e.what()));
    return notification ? "" : ErrorReply(id, kRpcInternalError, e.what());
  }
}

}  // namespace tolvane
