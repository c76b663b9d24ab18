/*
 * Runs a script against each accepted connection on a separate thread, while the test drives its
 * client on its own thread. The accept loop hands the connection to a TScriptedPeer and publishes
 * a raw pointer to it, through which the destructor can break off a handler that is still waiting.
 * A served counter tells Join when the scripts are done.
 */
#include "support/ScriptedServer.h"

#include <chrono>
#include <stdexcept>

#include "platform/Process.h"

namespace tolvane::test {

bool TScriptedPeer::Send(std::string_view data) {
  int err = 0;
  return conn_->WriteAll(data, 10000, &err);
}

std::string TScriptedPeer::ReadLine(int timeoutMs, bool* closed) {
  return reader_.ReadLine(conn_.get(), timeoutMs, closed);
}

bool TScriptedPeer::WaitFor(std::string_view line, int timeoutMs) {
  for (int i = 0; i < 10000; ++i) {
    bool closed = false;
    // Each line gets the full time-out anew.
    if (ReadLine(timeoutMs, &closed) == line && !closed) return true;
    if (closed) return false;
  }
  return false;
}

bool TScriptedPeer::WaitClosed(int timeoutMs) {
  const int64_t deadline = platform::MonotonicMs() + timeoutMs;
  for (int i = 0; i < 100000; ++i) {
    const int64_t left = deadline - platform::MonotonicMs();
    if (left <= 0) return false;
    int err = 0;
    // Reads past reader_ and drops the data; only the end or a read error counts as closed.
    if (conn_->WaitReadable(static_cast<int>(left), &err) != platform::TTcpConnection::TWait::kReady) return false;
    char buf[16384];
    if (conn_->Read(buf, sizeof buf, &err) <= 0) return true;
  }
  return false;
}

TScriptedServer::TScriptedServer(THandler handler, int connections)
    : handler_(std::move(handler)), connections_(connections) {
  std::string error;
  if (!listener_.Open(0, &error)) throw std::runtime_error("listener: " + error);
  thread_ = std::thread([this] {
    for (int i = 0; i < connections_ && !stop_; ++i) {
      bool woken = false;
      int err = 0;
      std::unique_ptr<platform::TTcpConnection> conn;
      // 600 tries of 100 ms give a client about a minute to connect, with stop_ checked between
      // tries.
      for (int tries = 0; tries < 600 && !conn && !stop_; ++tries) conn = listener_.Accept(100, &woken, &err);
      if (!conn) break;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        current_ = conn.get();
      }
      TScriptedPeer peer(std::move(conn));
      try {
        handler_(peer);
      } catch (...) {
      }
      {
        std::lock_guard<std::mutex> guard(mutex_);
        // Cleared before peer goes out of scope and frees the connection, or the destructor could
        // use a dangling pointer.
        current_ = nullptr;
      }
      ++served_;
    }
  });
}

bool TScriptedServer::Join(int timeoutMs) {
  const int64_t deadline = platform::MonotonicMs() + timeoutMs;
  while (served_ < connections_ && platform::MonotonicMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return served_ >= connections_;
}

TScriptedServer::~TScriptedServer() {
  // Set before the wake, so that the accept loop sees it when its wait returns.
  stop_ = true;
  listener_.Wake();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (current_) current_->Shutdown();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolvane::test
