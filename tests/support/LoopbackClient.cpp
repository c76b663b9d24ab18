/*
 * Reads go through Fill, which appends whatever the socket delivers to buffer_, and the other
 * methods take their data from there. One read can therefore serve several ReadLine calls. Once
 * eof_ is set nothing more is read, but complete lines already buffered can still be fetched.
 */
#include "support/LoopbackClient.h"

#include "platform/Process.h"

namespace tolvane::test {

TLoopbackClient::TLoopbackClient(int port, int connectTimeoutMs) {
  int err = 0;
  socket_ = platform::TTcpConnection::Connect("127.0.0.1", port, connectTimeoutMs, &err);
}

bool TLoopbackClient::Send(std::string_view data) {
  int err = 0;
  return socket_ && socket_->WriteAll(data, 10000, &err);
}

bool TLoopbackClient::Fill(int timeoutMs) {
  if (!socket_ || eof_) return false;
  int err = 0;
  if (socket_->WaitReadable(timeoutMs, &err) != platform::TTcpConnection::TWait::kReady) return false;
  char buf[16384];
  const long n = socket_->Read(buf, sizeof buf, &err);
  // End of stream and read errors both set eof_, while a time-out above leaves it unset;
  // WaitClosed relies on that difference.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string TLoopbackClient::ReadLine(int timeoutMs, bool* closed) {
  if (closed) *closed = false;
  // The deadline is fixed once, so a server sending single bytes cannot stretch the wait: after
  // 2000 of 5000 ms, Fill gets 3000.
  const int64_t deadline = platform::MonotonicMs() + timeoutMs;
  for (;;) {
    const size_t crlf = buffer_.find("\r\n");
    if (crlf != std::string::npos) {
      std::string line = buffer_.substr(0, crlf);
      buffer_.erase(0, crlf + 2);
      return line;
    }
    const int64_t left = deadline - platform::MonotonicMs();
    if (left <= 0 || !Fill(static_cast<int>(left))) {
      if (closed) *closed = true;
      return {};
    }
  }
}

std::vector<std::string> TLoopbackClient::ReadMultiLine(int timeoutMs) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100000; ++i) {
    bool closed = false;
    // The time limit applies to each line, not to the whole answer.
    std::string line = ReadLine(timeoutMs, &closed);
    if (closed || line == ".") break;
    lines.push_back(std::move(line));
  }
  return lines;
}

bool TLoopbackClient::WaitClosed(int timeoutMs, std::string* rest) {
  const int64_t deadline = platform::MonotonicMs() + timeoutMs;
  while (!eof_) {
    const int64_t left = deadline - platform::MonotonicMs();
    if (left <= 0) return false;
    if (!Fill(static_cast<int>(left)) && !eof_) return false;
  }
  // This includes bytes that were buffered before the call and not yet read as lines.
  if (rest) *rest = buffer_;
  buffer_.clear();
  return true;
}

}  // namespace tolvane::test
