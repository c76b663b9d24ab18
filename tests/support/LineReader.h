#pragma once
// CR LF lines read from a test's end of a TCP connection, every wait limited in time: the one line reader of
// the loopback client and of the scripted server's peer. Not thread-safe; it belongs to its connection's owner.
#include <string>
#include <utility>

#include "platform/Socket.h"

namespace tolvane::test {

class TLineReader {
 public:
  // Reads more into the buffer within the time; false when the peer closed or nothing came.
  bool Fill(platform::TTcpConnection* conn, int timeoutMs);
  // The next line without its CR LF; "" and *closed = true when the peer closed or nothing came in time.
  std::string ReadLine(platform::TTcpConnection* conn, int timeoutMs, bool* closed);
  bool eof() const { return eof_; }
  std::string TakeBuffer() { return std::exchange(buffer_, std::string()); }
  void Clear() { buffer_.clear(); }

 private:
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace tolvane::test
