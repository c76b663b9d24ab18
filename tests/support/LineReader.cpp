/*
 * Gathers received bytes in one buffer and cuts lines from its front, so bytes beyond a line wait
 * for the next call.
 */
#include "support/LineReader.h"

#include "platform/Process.h"

namespace tolvane::test {

bool TLineReader::Fill(platform::TTcpConnection* conn, int timeoutMs) {
  if (conn == nullptr || eof_) return false;
  int err = 0;
  if (conn->WaitReadable(timeoutMs, &err) != platform::TTcpConnection::TWait::kReady) return false;
  char buf[16384];
  const long n = conn->Read(buf, sizeof buf, &err);
  // A read error counts as the end too; a time-out returns earlier and leaves eof_ unset.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string TLineReader::ReadLine(platform::TTcpConnection* conn, int timeoutMs, bool* closed) {
  if (closed) *closed = false;
  const int64_t deadline = platform::MonotonicMs() + timeoutMs;
  for (;;) {
    const size_t crlf = buffer_.find("\r\n");
    if (crlf != std::string::npos) {
      std::string line = buffer_.substr(0, crlf);
      buffer_.erase(0, crlf + 2);
      return line;
    }
    // One deadline covers all reads for the line, so slowly arriving bytes cannot extend it.
    const int64_t left = deadline - platform::MonotonicMs();
    if (left <= 0 || !Fill(conn, static_cast<int>(left))) {
      if (closed) *closed = true;
      return {};
    }
  }
}

}  // namespace tolvane::test
