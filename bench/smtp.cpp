// Benchmark of an SMTP server (any host:port): COUNT mails of SIZE bytes handed in strictly one command at a time,
// in three modes: all over one connection, a new connection per mail, and SESSIONS parallel connections sharing
// the COUNT mails. Mails per second per mode.
//
//   bench_smtp --prepare MAINDIR [--port 11025]
//       writes a MainDir with a "Tolvane.ini" (local SMTP server on the port, autostart, file log off); start
//       tolvane on it with --main-dir MAINDIR.
//   bench_smtp HOST:PORT [--count 2000] [--size 4096] [--sessions 10] [--to admin] [--modes one,new,parallel]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "NntpBenchClient.h"
#include "platform/FileSystem.h"

namespace {

// Settings for both uses of the program. The port is read only by --prepare, since a benchmark run
// takes its port from HOST:PORT.
struct TOptions {
  std::string prepareDir, hostPort, to = "admin", from = "sender@bench.invalid", modes = "one,new,parallel";
  int count = 2000, size = 4096, port = 11025, sessions = 10;
};

int Prepare(const TOptions& o) {
  const std::string main = tolvane::platform::IncludeTrailingSlash(o.prepareDir);
  if (!tolvane::platform::ForceDirectories(main)) return 1;
  // The stream is a temporary, so the file is closed at the end of this statement, before the
  // success message is printed.
  std::ofstream(main + "Tolvane.ini", std::ios::binary)
      << "[Setup]\r\nlocal.port.smtp=" << o.port << "\r\n"
      << "local.autostart.nntp=0\r\nlocal.autostart.pop3=0\r\nlocal.autostart.smtp=1\r\n"
      << "local.timeout.quitdelay=0\r\nlog.file.mask=0\r\n";
  std::printf("prepared %s\n", main.c_str());
  return 0;
}

// A mail of `size` bytes (header and body, CR LF lines, none beginning with ".").
std::string BenchMail(int n, int size) {
  // The clock value in the Message-ID keeps the IDs of repeated runs apart, although each run
  // numbers its mails from 0. A size smaller than this header yields just the header and the
  // closing line end.
  std::string text = "From: Sender <sender@bench.invalid>\r\nTo: admin\r\nSubject: Benchmark mail " +
                     std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) + "." +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                     "@smtp.bench.invalid>\r\n\r\n";
  while (static_cast<int>(text.size()) + 72 <= size) text += std::string(70, 'a' + n % 26) + "\r\n";
  while (static_cast<int>(text.size()) + 2 < size) text += "b";
  // Full lines take 72 bytes with CR LF. With 200 bytes left after the header, two lines go in, 56
  // bytes remain, and 54 "b" plus this CR LF fill them.
  return text + "\r\n";
}

// One SMTP connection: Open once, Send for each mail, then Quit. Replies are judged by their code
// alone, as rfind(code, 0) matches only at the start of the line.
class TSession {
 public:
  bool Open(const TOptions& o) {
    if (!c_.Open(o.hostPort, "", "")) return false;
    if (c_.Command("EHLO bench.client").rfind("250", 0) != 0) return false;
    // An EHLO reply may span several lines: "250-..." is followed by more, "250 ..." is the last.
    // All must be read here, or the next command would take a leftover line for its own reply.
    for (std::string line = c_.LastLine(); line.size() > 3 && line[3] == '-';)
      if (!c_.Line(&line)) return false;
    return true;
  }
  // Waits for each reply before the next step and stops at the first unexpected code, so true
  // means that the server accepted the whole mail.
  bool Send(const TOptions& o, int n) {
    if (c_.Command("MAIL FROM:<" + o.from + ">").rfind("250", 0) != 0) return Fail("MAIL");
    if (c_.Command("RCPT TO:<" + o.to + ">").rfind("250", 0) != 0) return Fail("RCPT");
    if (c_.Command("DATA").rfind("354", 0) != 0) return Fail("DATA");
    // The mail ends with CR LF, so the added ".\r\n" stands on a line of its own and ends the
    // text. No dots need doubling because no line of the mail begins with one.
    if (c_.Exchange(BenchMail(n, o.size) + ".\r\n").rfind("250", 0) != 0) return Fail("text");
    return true;
  }
  void Quit() { c_.Command("QUIT"); }

 private:
  bool Fail(const char* what) {
    std::fprintf(stderr, "%s failed: %s\n", what, c_.LastLine().c_str());
    return false;
  }
  tolvane::bench::TNntpBenchClient c_;
};

using Clock = std::chrono::steady_clock;

void Report(const char* mode, int mails, Clock::time_point t0) {
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%-24s %5d mails in %6.2f s: %7.0f mails/s\n", mode, mails, secs, mails / secs);
}

// Runs the chosen modes in the fixed order one, new, parallel, whatever their order in the option.
// The first failure ends the run with exit code 1 and no report for that mode.
int Run(const TOptions& o) {
  if (o.modes.find("one") != std::string::npos) {
    TSession s;
    if (!s.Open(o)) return 1;
    std::vector<double> ms;
    // The clock starts after the login, so this mode measures the mails without the cost of
    // connecting.
    const auto t0 = Clock::now();
    for (int n = 0; n < o.count; ++n) {
      const auto m0 = Clock::now();
      if (!s.Send(o, n)) return 1;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - m0).count());
    }
    Report("one connection", o.count, t0);
    std::sort(ms.begin(), ms.end());
    // The count is at least 1, so the sorted list is never empty here. With 2000 mails the indexes
    // are 1000, 1800 and 1980, and the maximum is the last entry.
    std::printf("%-24s per mail: median %.2f ms, 90%% %.2f ms, 99%% %.2f ms, max %.1f ms\n", "", ms[ms.size() / 2],
                ms[ms.size() * 9 / 10], ms[ms.size() * 99 / 100], ms.back());
    s.Quit();
  }
  if (o.modes.find("new") != std::string::npos) {
    // Here connecting, EHLO and QUIT count for every mail, which is the difference from the first
    // mode.
    const auto t0 = Clock::now();
    for (int n = 0; n < o.count; ++n) {
      TSession s;
      if (!s.Open(o) || !s.Send(o, n)) return 1;
      s.Quit();
    }
    Report("new connection each", o.count, t0);
  }
  if (o.modes.find("parallel") != std::string::npos) {
    std::atomic<int> next{0}, done{0};
    std::atomic<bool> failed{false};
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < o.sessions; ++k) {
      threads.emplace_back([&] {
        TSession s;
        if (!s.Open(o)) {
          failed = true;
          return;
        }
        // The atomic counter gives each mail number to just one session, so faster sessions send
        // more mails. Each session stops when it draws a number of count or above.
        for (int n; (n = next++) < o.count;) {
          if (!s.Send(o, n)) {
            failed = true;
            return;
          }
          ++done;
        }
        s.Quit();
      });
    }
    // The threads use these locals by reference, so all must have ended before the results are
    // read or the function returns.
    for (std::thread& t : threads) t.join();
    if (failed) return 1;
    const std::string mode = std::to_string(o.sessions) + " parallel sessions";
    Report(mode.c_str(), done, t0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the option and moves i past it, so that the main loop does not read
    // it again as an option or as HOST:PORT.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--prepare")
      o.prepareDir = value();
    else if (a == "--port")
      o.port = std::stoi(value());
    else if (a == "--count")
      o.count = std::max(1, std::stoi(value()));
    else if (a == "--size")
      o.size = std::max(64, std::stoi(value()));
    else if (a == "--sessions")
      o.sessions = std::max(1, std::stoi(value()));
    else if (a == "--to")
      o.to = value();
    else if (a == "--from")
      o.from = value();
    else if (a == "--modes")
      o.modes = value();
    else if (a.rfind("--", 0) != 0)
      o.hostPort = a;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!o.prepareDir.empty()) return Prepare(o);
  if (o.hostPort.empty()) {
    std::fprintf(stderr,
                 "usage: bench_smtp --prepare MAINDIR [--port P] | HOST:PORT [--count N] [--size S] "
                 "[--sessions K] [--to ADDR] [--modes one,new,parallel]\n");
    return 2;
  }
  return Run(o);
}
