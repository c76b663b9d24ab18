// Benchmark of a POP3 server (any host:port): login, STAT, UIDL, then RETR of every mail one command at a time
// (as a mail client downloads a mailbox), with mails per second and MB/s.
//
//   bench_pop3 --prepare MAINDIR [--count 5000] [--size 4096] [--port 11110]
//       writes a MainDir with a "Tolvane.ini" (local POP3 server on the port, autostart, file log off) and COUNT
//       mails of about SIZE bytes in the administrator's mailbox; start tolvane on it with --main-dir MAINDIR.
//   bench_pop3 HOST:PORT [--user admin --pass x] [--repeat 3] [--depth 1]
//       runs the benchmark REPEAT times (one session each, QUIT without DELE); --depth sends N RETR commands
//       ahead (default 1: strictly one at a time).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "NntpBenchClient.h"
#include "platform/FileSystem.h"

namespace {

struct TOptions {
  std::string prepareDir, hostPort, user = "admin", pass = "x";
  int count = 5000, size = 4096, port = 11110, repeat = 3, depth = 1;
};

std::string BenchMail(int n, int size) {
  std::string text = "Return-Path: <sender@bench.invalid>\r\nX-Tolvane-Info: UIDL=bench." + std::to_string(n) +
                     " Received=20240101120000\r\nFrom: Sender <sender@bench.invalid>\r\nTo: admin@bench.invalid\r\n"
                     "Subject: Benchmark mail " +
                     std::to_string(n) + "\r\nDate: Mon, 01 Jan 2024 12:00:00 +0000\r\nMessage-ID: <" +
                     std::to_string(n) + ".pop3@bench.invalid>\r\n\r\n";
  for (int i = 0; static_cast<int>(text.size()) < size; ++i)
    text += (i % 17 == 0 ? "." : "") + std::string("Line ") + std::to_string(i) +
            " of a benchmark mail with ordinary text, about seventy bytes long.\r\n";
  return text;
}

int Prepare(const TOptions& o) {
  const std::string main = tolvane::platform::IncludeTrailingSlash(o.prepareDir);
  const std::string box = main + "Mails/admin/";
  if (!tolvane::platform::ForceDirectories(box)) {
    std::fprintf(stderr, "cannot create %s\n", box.c_str());
    return 1;
  }
  uint64_t bytes = 0;
  // Files are named 1.msg to COUNT.msg, and mail.number.lastused below is set to the same COUNT.
  for (int n = 1; n <= o.count; ++n) {
    const std::string text = BenchMail(n, o.size);
    std::ofstream(box + std::to_string(n) + ".msg", std::ios::binary) << text;
    bytes += text.size();
  }
  // Written here and not with WriteBenchMainDir, which turns the NNTP server on and POP3 off.
  std::ofstream(main + "Tolvane.ini", std::ios::binary)
      << "[Setup]\r\nlocal.port.pop3=" << o.port << "\r\nlocal.port.nntp=0\r\nlocal.port.smtp=0\r\n"
      << "local.autostart.nntp=0\r\nlocal.autostart.pop3=1\r\nlocal.autostart.smtp=0\r\n"
      << "local.timeout.quitdelay=0\r\nlog.file.mask=0\r\nmail.number.lastused=" << o.count << "\r\n";
  std::printf("prepared %s: %d mails, %.1f MB in Mails/admin/\n", main.c_str(), o.count, bytes / 1e6);
  return 0;
}

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Times are in seconds and `mb` in millions of bytes; Run converts to milliseconds and rates when
// it prints.
struct TRun {
  double login = 0, stat = 0, uidl = 0, retr = 0, mb = 0;
  long mails = 0;
};

// The NNTP client serves here because POP3 also uses CR LF lines and ends long answers with a lone
// ".". `run` is filled step by step, so its values count only when the result is true.
bool Session(const TOptions& o, TRun* run) {
  tolvane::bench::TNntpBenchClient c;
  auto t0 = Clock::now();
  // The empty user name keeps Open from sending AUTHINFO, which is an NNTP command; the POP3 login
  // follows with USER and PASS.
  if (!c.Open(o.hostPort, "", "")) return false;
  c.Command("USER " + o.user);
  const std::string login = c.Command("PASS " + o.pass);
  // Includes connecting and the greeting, as the clock started before Open.
  run->login = Since(t0);
  if (login.rfind("+OK", 0) != 0) {
    std::fprintf(stderr, "login failed: %s\n", login.c_str());
    return false;
  }
  t0 = Clock::now();
  const std::string stat = c.Command("STAT");
  run->stat = Since(t0);
  long count = 0, octets = 0;
  // "+OK 5000 20480000" gives count 5000; the octets are parsed only to check the form of the
  // reply.
  if (std::sscanf(stat.c_str(), "+OK %ld %ld", &count, &octets) != 2) {
    std::fprintf(stderr, "STAT failed: %s\n", stat.c_str());
    return false;
  }
  t0 = Clock::now();
  // The list follows only after +OK, so Block must not run after an error.
  if (c.Command("UIDL").rfind("+OK", 0) != 0) return false;
  const long uidls = c.Block();
  run->uidl = Since(t0);
  // A difference is reported but does not end the run; the loop below goes by the count from STAT.
  if (uidls != count) std::fprintf(stderr, "UIDL listed %ld of %ld\n", uidls, count);

  t0 = Clock::now();
  const uint64_t start = c.bytes_;
  long next = 1, inFlight = 0;
  std::string line;
  // Same sliding window as in the NNTP read benchmark: with depth 2 the first batch is RETR 1 and
  // RETR 2, and RETR 3 goes out after mail 1 has been read completely.
  while (next <= count || inFlight > 0) {
    std::string batch;
    while (next <= count && inFlight < o.depth) {
      batch += "RETR " + std::to_string(next++) + "\r\n";
      ++inFlight;
    }
    if (!batch.empty() && !c.Send(batch)) return false;
    if (!c.Line(&line)) return false;
    --inFlight;
    // One refused mail ends the session, since a rate over part of the mailbox could not be
    // compared with the other runs.
    if (line.rfind("+OK", 0) != 0) {
      std::fprintf(stderr, "RETR failed: %s\n", line.c_str());
      return false;
    }
    // Discards the mail but counts its bytes in `bytes_`. It must be read to its end before the
    // next status line can be.
    c.Block();
    ++run->mails;
  }
  run->retr = Since(t0);
  // Counts status lines, the closing "." and stuffed dots too, so it is slightly more than the
  // mail files hold.
  run->mb = (c.bytes_ - start) / 1e6;
  c.Command("QUIT");
  return true;
}

// The first failed session ends the benchmark without a MEDIAN line.
int Run(const TOptions& o) {
  std::vector<TRun> runs;
  for (int i = 0; i < o.repeat; ++i) {
    TRun r;
    if (!Session(o, &r)) return 1;
    std::printf(
        "run %d: login %.1f ms, STAT %.1f ms, UIDL %.1f ms, RETR x %ld (depth %d): %.2f s, %.0f mails/s, "
        "%.1f MB/s\n",
        i + 1, r.login * 1e3, r.stat * 1e3, r.uidl * 1e3, r.mails, o.depth, r.retr, r.mails / r.retr, r.mb / r.retr);
    runs.push_back(r);
  }
  // Sorts one figure over all runs and takes the middle: index 1 of 3 runs, or the upper middle,
  // index 2, of 4. Each figure has its own median, so the values in one line can come from
  // different runs. `runs` must not be empty, which main ensures by raising --repeat to at least
  // 1.
  auto median = [&](auto field) {
    std::vector<double> v;
    for (const TRun& r : runs) v.push_back(field(r));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("MEDIAN %s: login %.1f ms, STAT %.1f ms, UIDL %.1f ms, RETR %.0f mails/s, %.1f MB/s\n",
              o.hostPort.c_str(), median([](const TRun& r) { return r.login * 1e3; }),
              median([](const TRun& r) { return r.stat * 1e3; }), median([](const TRun& r) { return r.uidl * 1e3; }),
              median([](const TRun& r) { return r.mails / r.retr; }),
              median([](const TRun& r) { return r.mb / r.retr; }));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--prepare")
      o.prepareDir = value();
    else if (a == "--count")
      o.count = std::stoi(value());
    else if (a == "--size")
      o.size = std::stoi(value());
    else if (a == "--port")
      o.port = std::stoi(value());
    else if (a == "--user")
      o.user = value();
    else if (a == "--pass")
      o.pass = value();
    else if (a == "--repeat")
      o.repeat = std::max(1, std::stoi(value()));
    else if (a == "--depth")
      o.depth = std::max(1, std::stoi(value()));
    else if (a.rfind("--", 0) != 0)
      o.hostPort = a;
    else {
      // Unlike a word without "--", which is taken as HOST:PORT, an unknown option stops the
      // program before it connects or writes anything.
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!o.prepareDir.empty()) return Prepare(o);
  if (o.hostPort.empty()) {
    std::fprintf(stderr,
                 "usage: bench_pop3 --prepare MAINDIR [--count N] [--size S] [--port P] | HOST:PORT "
                 "[--user U --pass P] [--repeat R] [--depth D]\n");
    return 2;
  }
  return Run(o);
}
