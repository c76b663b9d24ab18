/*
 * Connects to a local port and passes all reading through one TLineReader, so line reads and the
 * wait for the close share the same buffered bytes.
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

std::string TLoopbackClient::ReadLine(int timeoutMs, bool* closed) {
  return reader_.ReadLine(socket_.get(), timeoutMs, closed);
}

std::vector<std::string> TLoopbackClient::ReadMultiLine(int timeoutMs) {
  std::vector<std::string> lines;
  // The time limit holds for each line, not the whole answer; a close or time-out returns the
  // lines read so far.
  for (int i = 0; i < 100000; ++i) {
    bool closed = false;
    std::string line = ReadLine(timeoutMs, &closed);
    if (closed || line == ".") break;
    lines.push_back(std::move(line));
  }
  return lines;
}

bool TLoopbackClient::WaitClosed(int timeoutMs, std::string* rest) {
  const int64_t deadline = platform::MonotonicMs() + timeoutMs;
  while (!reader_.eof()) {
    const int64_t left = deadline - platform::MonotonicMs();
    if (left <= 0) return false;
    // Fill also fails on a time-out, so eof() decides whether the connection really ended.
    if (!reader_.Fill(socket_.get(), static_cast<int>(left)) && !reader_.eof()) return false;
  }
  std::string buffered = reader_.TakeBuffer();
  if (rest) *rest = std::move(buffered);
  return true;
}

}  // namespace tolvane::test
