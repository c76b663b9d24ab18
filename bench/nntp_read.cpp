// Read benchmark of an NNTP server (any host:port): GROUP, XOVER over the whole group, then ARTICLE of every
// article one command at a time (as a news reader does), with articles per second and MB/s, and the server's
// peak memory when its process id is given.
//
//   bench_nntp_read --prepare MAINDIR [--count 100000] [--group bench.read] [--port 11119]
//       writes a MainDir with a "Tolvane.ini" (local NNTP server on the port, autostart), "Groups.hst" and one
//       group of COUNT articles in the stored format; start tolvane on it with --main-dir MAINDIR.
//   bench_nntp_read HOST:PORT [--group bench.read] [--user U --pass P] [--pid PID] [--depth N]
//       runs the benchmark; --depth sends N ARTICLE commands ahead (default 1: strictly one at a time).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "NntpBenchClient.h"
#include "platform/FileSystem.h"

namespace {

struct TOptions {
  std::string prepareDir, hostPort, group = "bench.read", user, pass;
  int count = 100000, port = 11119, pid = 0, depth = 1;
};

// Writes the lowest byte first whatever the host's byte order: 258 (0x102) becomes 02 01 00 00.
void PutLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The body has 20 to 59 lines depending on n (n = 45 gives 20 + 5 = 25), so sizes vary but are the
// same in each run. The Lines header states the same number.
std::string BenchArticle(int n) {
  std::string body;
  const int lines = 20 + n % 40;
  for (int i = 0; i < lines; ++i)
    body += "Line " + std::to_string(i) + " of article " + std::to_string(n) +
            " with some ordinary text to make it a typical news line of sixty-odd bytes.\r\n";
  return "X-Tolvane-Info: Score=0 Received=20240101120000\r\nXref: localhost bench.read:" + std::to_string(n) +
         "\r\nPath: not-for-mail\r\nFrom: Bench <bench@example.invalid>\r\nNewsgroups: bench.read\r\n"
         "Subject: Benchmark article number " +
         std::to_string(n) + "\r\nDate: Mon, 01 Jan 2024 12:00:00 +0000\r\nMessage-ID: <" + std::to_string(n) +
         ".bench@example.invalid>\r\nLines: " + std::to_string(lines) + "\r\n\r\n" + body;
}

int Prepare(const TOptions& o) {
  // `back()` needs a non-empty string; main calls Prepare only when a directory was given.
  const std::string main = o.prepareDir.back() == '/' ? o.prepareDir : o.prepareDir + "/";
  const std::string dir = main + "Groups/" + o.group + "/";
  if (!tolvane::platform::ForceDirectories(dir)) {
    std::fprintf(stderr, "cannot create %s\n", dir.c_str());
    return 1;
  }
  std::string dat, idx;
  for (int n = 1; n <= o.count; ++n) {
    const std::string text = BenchArticle(n);
    // An index record is 8 bytes, the article number and the offset in data.dat, where a 4-byte
    // length precedes the text. The offset must be taken before the length is appended: if article
    // 1 has 2000 bytes, it starts at 0 and article 2 at 2004. Offsets have 32 bits, so the data
    // must stay below 4 GiB.
    PutLE32(idx, static_cast<uint32_t>(n));
    PutLE32(idx, static_cast<uint32_t>(dat.size()));
    PutLE32(dat, static_cast<uint32_t>(text.size()));
    dat += text;
  }
  std::ofstream(dir + "data.dat", std::ios::binary) << dat;
  std::ofstream(dir + "data.idx", std::ios::binary) << idx;
  // The range has to match the numbers written above, 1 to COUNT without gaps.
  std::ofstream(dir + "data.ini", std::ios::binary)
      << "[Info]\r\nCreated=20240101000000\r\n[Ranges]\r\nLocal.Min=1\r\nLocal.Max=" << o.count << "\r\n";
  tolvane::bench::WriteBenchMainDir(main, o.group, o.port, "");
  std::printf("prepared %s: %d articles, %.1f MB in %s\n", main.c_str(), o.count, dat.size() / 1e6, o.group.c_str());
  return 0;
}

// Despite the name it returns whichever field `key` names, matched at the start of a line; strtol
// skips the blanks and stops at the unit. It returns -1 when the process or the field is not
// there, as with a server on another machine.
long ServerPeakKb(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

int Run(const TOptions& o) {
  tolvane::bench::TNntpBenchClient r;
  if (!r.Open(o.hostPort, o.user, o.pass)) return 1;
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  // Copied, because Command returns a reference to the client's line buffer, which the next
  // command overwrites.
  const std::string group = r.Command("GROUP " + o.group);
  long low = 0, high = 0, count = 0;
  // The 211 reply gives the count before the low and high numbers; "211 3 10 12" means articles 10
  // to 12.
  if (std::sscanf(group.c_str(), "211 %ld %ld %ld", &count, &low, &high) != 3) {
    std::fprintf(stderr, "GROUP failed: %s\n", group.c_str());
    return 1;
  }
  // Taken after the GROUP reply, so the MB cover XOVER alone while the seconds cover both
  // commands.
  const uint64_t before = r.bytes_;
  if (r.Command("XOVER " + std::to_string(low) + "-" + std::to_string(high)).rfind("224", 0) != 0) {
    std::fprintf(stderr, "XOVER failed: %s\n", r.LastLine().c_str());
    return 1;
  }
  // Reads the overview lines, which follow only after a 224; the lone "." is not counted.
  const long overLines = r.Block();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double overMb = (r.bytes_ - before) / 1e6;
  std::printf("GROUP+XOVER: %ld lines, %.1f MB in %.2f s: %.0f lines/s, %.1f MB/s\n", overLines, overMb, secs,
              overLines / secs, overMb / secs);

  t0 = Clock::now();
  const uint64_t start = r.bytes_;
  long got = 0, failed = 0;
  long next = low;
  long inFlight = 0;
  std::string line;
  // Keeps up to `depth` commands unanswered. With depth 3 and low 1 the first batch asks for
  // articles 1 to 3, and each answer read makes room for one more, so ARTICLE 4 goes out after the
  // first. Once `next` passes `high`, batches are empty and the loop only drains the outstanding
  // replies.
  while (next <= high || inFlight > 0) {
    std::string batch;
    while (next <= high && inFlight < o.depth) {
      batch += "ARTICLE " + std::to_string(next++) + "\r\n";
      ++inFlight;
    }
    // A lost connection leaves the loop, and the figures printed then cover what arrived until
    // that point.
    if (!batch.empty() && !r.Send(batch)) break;
    if (!r.Line(&line)) break;
    --inFlight;
    // Only a 220 reply has a text after it. Calling Block after an error line would swallow the
    // replies to the commands already sent ahead.
    if (line.rfind("220", 0) == 0) {
      r.Block();
      ++got;
    } else {
      ++failed;
    }
  }
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double mb = (r.bytes_ - start) / 1e6;
  std::printf("ARTICLE x %ld (%ld failed, depth %d): %.1f MB in %.2f s: %.0f articles/s, %.1f MB/s\n", got, failed,
              o.depth, mb, secs, got / secs, mb / secs);
  r.Command("QUIT");
  // Read after the whole run, so the peak includes XOVER and all articles.
  if (o.pid > 0)
    std::printf("server %d: peak resident %ld kB, now %ld kB\n", o.pid, ServerPeakKb(o.pid, "VmHWM:"),
                ServerPeakKb(o.pid, "VmRSS:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and advances `i`, so the loop does not see the value as a HOST:PORT.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--prepare")
      o.prepareDir = value();
    else if (a == "--count")
      o.count = std::stoi(value());
    else if (a == "--group")
      o.group = value();
    else if (a == "--port")
      o.port = std::stoi(value());
    else if (a == "--user")
      o.user = value();
    else if (a == "--pass")
      o.pass = value();
    else if (a == "--pid")
      o.pid = std::stoi(value());
    else if (a == "--depth")
      o.depth = std::max(1, std::stoi(value()));
    else
      o.hostPort = a;
  }
  // --prepare wins when a HOST:PORT is given as well.
  if (!o.prepareDir.empty()) return Prepare(o);
  if (o.hostPort.empty()) {
    std::fprintf(stderr,
                 "usage: %s --prepare MAINDIR [--count N] [--group G] [--port P]\n"
                 "       %s HOST:PORT [--group G] [--user U --pass P] [--pid PID] [--depth N]\n",
                 argv[0], argv[0]);
    return 2;
  }
  return Run(o);
}
