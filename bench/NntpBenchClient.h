#pragma once
// Shared pieces of the NNTP benchmarks (header only; each bench/*.cpp is its own program): the benchmark
// MainDir's "Tolvane.ini" and "Groups.hst", and one client connection with a buffered line reader.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "platform/Socket.h"

namespace tolvane::bench {

// Writes "Groups.hst" naming `group` and a "Tolvane.ini" with the local NNTP server on `port` (autostart, POP3 and
// SMTP off, file log off) plus `extraSetup` lines into the "Setup" section. `main` ends with "/".
inline void WriteBenchMainDir(const std::string& main, const std::string& group, int port,
                              const std::string& extraSetup) {
  std::ofstream(main + "Groups.hst", std::ios::binary) << group << "\r\n";
  std::ofstream(main + "Tolvane.ini", std::ios::binary)
      << "[Setup]\r\nlocal.port.nntp=" << port
      << "\r\nlocal.autostart.nntp=1\r\nlocal.autostart.pop3=0\r\nlocal.autostart.smtp=0\r\n"
      << "local.limit.connections.perip=0\r\n" << extraSetup << "log.file.mask=0\r\n";
}

// One client connection: commands one at a time, replies read line by line; bytes_ counts what was read.
class TNntpBenchClient {
 public:
  // Connects to "host:port", prints the greeting and, with a user name, logs in. False when it cannot connect.
  bool Open(const std::string& hostPort, const std::string& user, const std::string& pass) {
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) return false;
    int err = 0;
    conn_ =
        platform::TTcpConnection::Connect(hostPort.substr(0, colon), std::stoi(hostPort.substr(colon + 1)), 5000, &err);
    if (!conn_) {
      std::fprintf(stderr, "cannot connect to %s (error %d)\n", hostPort.c_str(), err);
      return false;
    }
    Line(&line_);
    std::printf("greeting: %s\n", line_.c_str());
    if (!user.empty()) {
      Command("AUTHINFO USER " + user);
      std::printf("login: %s\n", Command("AUTHINFO PASS " + pass).c_str());
    }
    return true;
  }
  // Sends `raw` as it is; false when the connection failed.
  bool Send(const std::string& raw) {
    int err = 0;
    return conn_->WriteAll(raw, 60000, &err);
  }
  // Sends `raw` and returns the first reply line ("" when the connection ended).
  const std::string& Exchange(const std::string& raw) {
    Send(raw);
    if (!Line(&line_)) line_.clear();
    return line_;
  }
  // Sends the command with CR LF and returns the first reply line.
  const std::string& Command(const std::string& command) { return Exchange(command + "\r\n"); }
  // The last reply line read by Exchange or Command.
  const std::string& LastLine() const { return line_; }
  // The next line without CR LF; false when the connection ended.
  bool Line(std::string* line) {
    for (;;) {
      const size_t at = buf_.find("\r\n", pos_);
      if (at != std::string::npos) {
        line->assign(buf_, pos_, at - pos_);
        pos_ = at + 2;
        bytes_ += line->size() + 2;
        return true;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[65536];
      int err = 0;
      const long n = conn_->Read(chunk, sizeof chunk, &err);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Lines of a multi-line answer up to the lone "."; the count of lines.
  long Block() {
    std::string line;
    long n = 0;
    while (Line(&line) && line != ".") ++n;
    return n;
  }
  uint64_t bytes_ = 0;

 private:
  std::unique_ptr<platform::TTcpConnection> conn_;
  std::string buf_;
  size_t pos_ = 0;
  std::string line_;
};

}  // namespace tolvane::bench
