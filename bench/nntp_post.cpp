// Posting benchmark of an NNTP server (any host:port): M postings to one group over one connection, one at a
// time as a news reader posts (POST, 340, the article, the 240 reply), with postings per second.
//
//   bench_nntp_post --prepare MAINDIR [--group bench.post] [--port 11119]
//       writes a MainDir with a "Tolvane.ini" (local NNTP server on the port, autostart, file log off) and a
//       "Groups.hst" naming the group (local: no pulls); start tolvane on it with --main-dir MAINDIR.
//   bench_nntp_post HOST:PORT [--count 2000] [--group bench.post] [--user U --pass P] [--lines 30] [--select]
//       [--mode-reader]
//       --select sends GROUP first, as a news reader that reads the group it posts to; the group then stays open
//       between postings instead of being opened and closed (index saved) for each one.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "NntpBenchClient.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace {

struct TOptions {
  std::string prepareDir, hostPort, group = "bench.post", user, pass;
  int count = 2000, port = 11119, lines = 30;
  bool select = false;  // GROUP first, so the group stays open between postings (as in a reader)
  bool modeReader = false;  // MODE READER first (INN hands the connection to its reader then)
};

int Prepare(const TOptions& o) {
  const std::string main = o.prepareDir.back() == '/' ? o.prepareDir : o.prepareDir + "/";
  if (!tolvane::platform::ForceDirectories(main)) {
    std::fprintf(stderr, "cannot create %s\n", main.c_str());
    return 1;
  }
  tolvane::bench::WriteBenchMainDir(main, o.group, o.port, "FQDN=bench.tolvane.invalid\r\n");
  std::printf("prepared %s: local group %s, port %d\n", main.c_str(), o.group.c_str(), o.port);
  return 0;
}

std::string Posting(const TOptions& o, int n, const std::string& run) {
  std::string text = "From: Bench <bench@example.invalid>\r\nNewsgroups: " + o.group +
                     "\r\nSubject: Benchmark posting " + std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
                     "." + run + ".post@bench.invalid>\r\n\r\n";
  for (int i = 0; i < o.lines; ++i)
    text += "Line " + std::to_string(i) + " of posting " + std::to_string(n) +
            " with some ordinary text to make it a typical news line.\r\n";
  return text + ".\r\n";
}

int Run(const TOptions& o) {
  tolvane::bench::TNntpBenchClient c;
  if (!c.Open(o.hostPort, o.user, o.pass)) return 1;
  if (o.modeReader) std::printf("mode reader: %s\n", c.Command("MODE READER").c_str());
  if (o.select) std::printf("group: %s\n", c.Command("GROUP " + o.group).c_str());
  // Unique per process, so clients started in the same millisecond never share Message-IDs.
  const std::string run = std::to_string(tolvane::platform::UnixNowMs()) + "." + std::to_string(tolvane::platform::ThreadId());
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  int ok = 0;
  uint64_t bytes = 0;
  for (int n = 1; n <= o.count; ++n) {
    if (c.Command("POST").rfind("340", 0) != 0) {
      std::fprintf(stderr, "POST refused: %s\n", c.LastLine().c_str());
      return 1;
    }
    const std::string text = Posting(o, n, run);
    bytes += text.size();
    if (c.Exchange(text).rfind("240", 0) == 0)
      ++ok;
    else if (ok == 0 && n == 1)
      std::fprintf(stderr, "first posting: %s\n", c.LastLine().c_str());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  c.Command("QUIT");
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
    if (a == "--prepare")
      o.prepareDir = next();
    else if (a == "--count")
      o.count = std::stoi(next());
    else if (a == "--group")
      o.group = next();
    else if (a == "--port")
      o.port = std::stoi(next());
    else if (a == "--user")
      o.user = next();
    else if (a == "--pass")
      o.pass = next();
    else if (a == "--lines")
      o.lines = std::stoi(next());
    else if (a == "--select")
      o.select = true;
    else if (a == "--mode-reader")
      o.modeReader = true;
    else
      o.hostPort = a;
  }
  if (!o.prepareDir.empty()) return Prepare(o);
  if (o.hostPort.empty()) {
    std::fprintf(stderr, "usage: bench_nntp_post --prepare MAINDIR | HOST:PORT [--count M]\n");
    return 2;
  }
  return Run(o);
}
