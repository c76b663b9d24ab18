// Posting benchmark of an NNTP server (any host:port): M postings to one group over one connection, one at a
// time as a news reader posts (POST, 340, the article, the 240 reply), with postings per second.
//
//   bench_nntp_post --prepare MAINDIR [--group bench.post] [--port 11119]
//       writes a MainDir with a "Tolvane.ini" (local NNTP server on the port, autostart, file log off) and a
//       "Groups.hst" naming the group (local: no pulls); start tolvane on it with --main-dir MAINDIR.
//   bench_nntp_post HOST:PORT [--count 2000] [--group bench.post] [--user U --pass P] [--lines 30] [--select]
//       --select sends GROUP first, as a news reader that reads the group it posts to; the group then stays open
//       between postings instead of being opened and closed (index saved) for each one.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Socket.h"

using tolvane::platform::TTcpConnection;

namespace {

struct TOptions {
  std::string prepareDir, hostPort, group = "bench.post", user, pass;
  int count = 2000, port = 11119, lines = 30;
  bool select = false;  // GROUP first, so the group stays open between postings (as in a reader)
};

int Prepare(const TOptions& o) {
  const std::string main = o.prepareDir.back() == '/' ? o.prepareDir : o.prepareDir + "/";
  if (!tolvane::platform::ForceDirectories(main)) {
    std::fprintf(stderr, "cannot create %s\n", main.c_str());
    return 1;
  }
  std::ofstream(main + "Groups.hst", std::ios::binary) << o.group << "\r\n";
  std::ofstream(main + "Tolvane.ini", std::ios::binary)
      << "[Setup]\r\nlocal.port.nntp=" << o.port
      << "\r\nlocal.autostart.nntp=1\r\nlocal.autostart.pop3=0\r\nlocal.autostart.smtp=0\r\n"
         "FQDN=bench.tolvane.invalid\r\nlog.file.mask=0\r\n";
  std::printf("prepared %s: local group %s, port %d\n", main.c_str(), o.group.c_str(), o.port);
  return 0;
}

class TReader {
 public:
  explicit TReader(TTcpConnection& c) : c_(c) {}
  bool Line(std::string* line) {
    for (;;) {
      const size_t at = buf_.find("\r\n", pos_);
      if (at != std::string::npos) {
        line->assign(buf_, pos_, at - pos_);
        pos_ = at + 2;
        return true;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[4096];
      int err = 0;
      const long n = c_.Read(chunk, sizeof chunk, &err);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  TTcpConnection& c_;
  std::string buf_;
  size_t pos_ = 0;
};

std::string Posting(const TOptions& o, int n, const std::string& run) {
  std::string text = "From: Bench <bench@example.invalid>\r\nNewsgroups: " + o.group +
                     "\r\nSubject: Benchmark posting " + std::to_string(n) + "\r\nMessage-ID: <" +
                     std::to_string(n) + "." + run + ".post@bench.invalid>\r\n\r\n";
  for (int i = 0; i < o.lines; ++i)
    text += "Line " + std::to_string(i) + " of posting " + std::to_string(n) +
            " with some ordinary text to make it a typical news line.\r\n";
  return text + ".\r\n";
}

int Run(const TOptions& o) {
  const size_t colon = o.hostPort.rfind(':');
  if (colon == std::string::npos) return 2;
  int err = 0;
  auto c = TTcpConnection::Connect(o.hostPort.substr(0, colon), std::stoi(o.hostPort.substr(colon + 1)), 5000, &err);
  if (!c) {
    std::fprintf(stderr, "cannot connect to %s (error %d)\n", o.hostPort.c_str(), err);
    return 1;
  }
  TReader r(*c);
  std::string line;
  auto command = [&](const std::string& text) {
    c->WriteAll(text, 60000, &err);
    if (!r.Line(&line)) line.clear();
    return line;
  };
  r.Line(&line);
  std::printf("greeting: %s\n", line.c_str());
  if (!o.user.empty()) {
    command("AUTHINFO USER " + o.user + "\r\n");
    std::printf("login: %s\n", command("AUTHINFO PASS " + o.pass + "\r\n").c_str());
  }
  if (o.select) std::printf("group: %s\n", command("GROUP " + o.group + "\r\n").c_str());
  const std::string run = std::to_string(tolvane::platform::UnixNowMs());
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  int ok = 0;
  uint64_t bytes = 0;
  for (int n = 1; n <= o.count; ++n) {
    if (command("POST\r\n").rfind("340", 0) != 0) {
      std::fprintf(stderr, "POST refused: %s\n", line.c_str());
      return 1;
    }
    const std::string text = Posting(o, n, run);
    bytes += text.size();
    if (command(text).rfind("240", 0) == 0)
      ++ok;
    else if (ok == 0 && n == 1)
      std::fprintf(stderr, "first posting: %s\n", line.c_str());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  command("QUIT\r\n");
  std::printf("%d postings (%d accepted), %.1f MB in %.2f s: %.0f postings/s\n", o.count, ok, bytes / 1e6, secs,
              o.count / secs);
  return ok == o.count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--prepare") o.prepareDir = next();
    else if (a == "--count") o.count = std::stoi(next());
    else if (a == "--group") o.group = next();
    else if (a == "--port") o.port = std::stoi(next());
    else if (a == "--user") o.user = next();
    else if (a == "--pass") o.pass = next();
    else if (a == "--lines") o.lines = std::stoi(next());
    else if (a == "--select") o.select = true;
    else o.hostPort = a;
  }
  if (!o.prepareDir.empty()) return Prepare(o);
  if (o.hostPort.empty()) {
    std::fprintf(stderr, "usage: bench_nntp_post --prepare MAINDIR | HOST:PORT [--count M]\n");
    return 2;
  }
  return Run(o);
}
