// Line-protocol load generator for the local servers, loopback only.
//
//   bench_linegen [--port N --pid PID] [--host 127.0.0.1] [--connections C] [--commands K]
//                 [--command TEXT] [--multiline] [--log-dir DIR] [--max-seconds S]
//
// C connections (one client thread each) read the greeting, then send the command K times, each time waiting for
// its reply (one line, or with --multiline a reply ending with a lone "."), then QUIT. Without --port the program
// forks a child process that runs a base server on a free port (logging to --log-dir when given, else to memory
// only) and ends with the benchmark.
// Prints commands per second and the server's peak thread count and memory, sampled from /proc/<pid>/status.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "servers/SrvBase.h"

using namespace tolvane;

namespace {

// Port 0 means that the program starts its own server; any other port needs the pid of the server
// too, because the figures are read from that process.
struct TOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  int pid = 0;
  int connections = 200;
  int commands = 200;
  std::string command = "HELP";
  bool multiline = true;
  bool multilineGiven = false;
  std::string logDir;
  int maxSeconds = 60;
};

bool IsLoopback(const std::string& host) { return host == "localhost" || host.rfind("127.", 0) == 0; }

// Splits the byte stream into lines: `buf_` keeps what was received and `pos_` marks the first
// byte not yet handed out. It holds only a reference, so the connection must outlive the reader.
class TLineReader {
 public:
  explicit TLineReader(platform::TTcpConnection& s) : s_(s) {}
  // A CR LF split over two reads is still found, because the search starts again at `pos_` after
  // each append. The timeout applies to each wait for data, not to the line as a whole.
  bool ReadLine(std::string* line, int timeoutMs) {
    for (;;) {
      const size_t at = buf_.find("\r\n", pos_);
      if (at != std::string::npos) {
        line->assign(buf_, pos_, at - pos_);
        pos_ = at + 2;
        // Consumed bytes are dropped only after more than 64 KB of them, since erasing after each
        // short line would move the rest of the buffer every time.
        if (pos_ > 65536) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return true;
      }
      int err = 0;
      // Waiting first keeps Read from blocking past the timeout. Timeout, error and closed
      // connection all end as false.
      if (s_.WaitReadable(timeoutMs, &err) != platform::TTcpConnection::TWait::kReady) return false;
      char chunk[16384];
      const long n = s_.Read(chunk, sizeof chunk, &err);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  platform::TTcpConnection& s_;
  std::string buf_;
  size_t pos_ = 0;
};

struct TStatus {
  long threads = 0, rssKb = 0, hwmKb = 0;
};

// Finds each label in the text and lets atol skip the blanks after it and stop at the unit, so
// "VmRSS:    5120 kB" gives 5120. A process that is gone or a missing label gives zeros.
TStatus ReadStatus(int pid) {
  TStatus st;
  std::string text;
  if (!platform::ReadFileText("/proc/" + std::to_string(pid) + "/status", &text)) return st;
  auto field = [&](const char* name) -> long {
    const size_t at = text.find(name);
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + std::strlen(name));
  };
  st.threads = field("Threads:");
  st.rssKb = field("VmRSS:");
  st.hwmKb = field("VmHWM:");
  return st;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: bench_linegen [--port N --pid PID] [--host 127.0.0.1] [--connections C<=2000] "
      "[--commands K<=100000] [--command TEXT] [--multiline|--single] [--log-dir DIR] [--max-seconds S<=600]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  int serverPipe = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the following argument by advancing `i`. A missing value becomes "", which atoi
    // turns into 0; the range check below then refuses it for the counts and the seconds.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--host")
      o.host = next();
    else if (a == "--port")
      o.port = std::atoi(next().c_str());
    else if (a == "--pid")
      o.pid = std::atoi(next().c_str());
    else if (a == "--connections")
      o.connections = std::atoi(next().c_str());
    else if (a == "--commands")
      o.commands = std::atoi(next().c_str());
    else if (a == "--command")
      o.command = next();
    else if (a == "--multiline")
      o.multiline = o.multilineGiven = true;
    else if (a == "--single") {
      o.multiline = false;
      o.multilineGiven = true;
    } else if (a == "--log-dir")
      o.logDir = next();
    else if (a == "--max-seconds")
      o.maxSeconds = std::atoi(next().c_str());
    else
      return Usage();
  }
  if (!IsLoopback(o.host)) {
    std::fprintf(stderr, "bench_linegen talks to loopback addresses only\n");
    return 2;
  }
  if (o.connections < 1 || o.connections > 2000 || o.commands < 1 || o.commands > 100000 || o.maxSeconds < 1 ||
      o.maxSeconds > 600 || (o.port != 0 && o.pid <= 0)) {
    return Usage();
  }

  // Without a port: a base server in a child process, so that its figures are its own.
  pid_t child = 0;
  if (o.port == 0) {
    // `toParent` carries the port number once. `toChild` never carries data: its closing is the
    // stop signal, which the kernel also gives when the benchmark dies.
    int toParent[2], toChild[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) return 1;
    // Forks before any thread of this program is started, as a child gets only the forking thread
    // and could inherit locks held by others.
    child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      ::close(toParent[0]);
      ::close(toChild[1]);
      if (!o.logDir.empty()) {
        platform::ForceDirectories(o.logDir);
        MainDir = LogsDir = platform::IncludeTrailingSlash(o.logDir);
      }
      // Stays 0 when the server cannot open, which the parent takes as failure.
      int port = 0;
      {
        // The inner block makes the server's destructor run before _exit, which calls no
        // destructors itself.
        TSrvBase server("TSrvBase", 0);
        try {
          server.Open();
          port = server.Port();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "server: %s\n", e.what());
        }
        if (::write(toParent[1], &port, sizeof port) != sizeof port) port = 0;
        char c;
        // Runs until the benchmark closes its end (or ends).
        while (port != 0 && ::read(toChild[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(toParent[1]);
    ::close(toChild[0]);
    // Blocks until the child has opened its port. The parent closed its own copy of the write end
    // above, so a child that dies early gives a short read here instead of an endless wait.
    if (::read(toParent[0], &o.port, sizeof o.port) != sizeof o.port || o.port == 0) return 1;
    o.pid = static_cast<int>(child);
    serverPipe = toChild[1];
  }

  std::atomic<bool> sampling{true};
  std::atomic<long> peakThreads{0}, peakRss{0};
  std::thread sampler([&] {
    // Only this thread writes the peaks, so comparing and then storing is enough. A peak shorter
    // than the 5 ms pause can be missed; VmHWM, printed at the end, is kept by the kernel.
    while (sampling) {
      const TStatus st = ReadStatus(o.pid);
      if (st.threads > peakThreads) peakThreads = st.threads;
      if (st.rssKb > peakRss) peakRss = st.rssKb;
      platform::SleepMs(5);
    }
  });
  // Taken before any client connects; the wait for the thread count to fall back compares against
  // it.
  const TStatus before = ReadStatus(o.pid);

  std::atomic<long> done{0}, failedConnections{0};
  std::atomic<int> ready{0}, finished{0};
  std::atomic<bool> go{false};
  // Starts before the clients connect, so a slow connection phase uses up part of --max-seconds.
  const int64_t deadline = platform::MonotonicMs() + int64_t{o.maxSeconds} * 1000;
  std::vector<std::thread> clients;
  clients.reserve(static_cast<size_t>(o.connections));
  for (int c = 0; c < o.connections; ++c) {
    clients.emplace_back([&] {
      int err = 0;
      auto s = platform::TTcpConnection::Connect(o.host, o.port, 10000, &err);
      std::string line;
      std::unique_ptr<TLineReader> r;
      if (s) r = std::make_unique<TLineReader>(*s);
      // Without a connection `r` stays null; every later use of `s` and `r` depends on `ok`.
      bool ok = s && r->ReadLine(&line, 10000);
      // Counted for failed connections too, or the main thread would wait forever for `ready` to
      // reach the total.
      ++ready;
      while (!go) std::this_thread::yield();
      const std::string cmd = o.command + "\r\n";
      // The deadline is checked between commands only. A client it stops still counts as good, and
      // the shortfall shows in "commands x of y".
      for (int k = 0; ok && k < o.commands && platform::MonotonicMs() < deadline; ++k) {
        ok = s->WriteAll(cmd, 10000, &err) && r->ReadLine(&line, 10000);
        // The first line is already read; this reads on to the lone ".". A one-line answer in this
        // mode runs into the 10 s timeout and fails the connection, hence --single for such
        // commands. `guard` bounds a reply that never ends.
        for (int guard = 0; ok && o.multiline && line != "." && guard < 100000; ++guard) {
          ok = r->ReadLine(&line, 10000);
        }
        if (ok) ++done;
      }
      if (!ok) ++failedConnections;
      ++finished;
      if (ok) {
        s->WriteAll("QUIT\r\n", 10000, &err);
        r->ReadLine(&line, 10000);
      }
    });
  }
  while (ready < o.connections) platform::SleepMs(1);
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  // The clock stops when every client has had its last answer; the QUIT round is not counted.
  while (finished < o.connections) platform::SleepMs(1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The threads use locals of main by reference and may still be in their QUIT round, so they must
  // end first.
  for (auto& t : clients) t.join();
  sampling = false;
  sampler.join();
  TStatus after = ReadStatus(o.pid);
  // Gives the server up to 2 s (200 times 10 ms) to return to its earlier thread count, so that
  // "after" shows threads that really stayed.
  for (int i = 0; i < 200 && after.threads > before.threads; ++i) {  // the server reaps its client threads
    platform::SleepMs(10);
    after = ReadStatus(o.pid);
  }

  std::printf("server          127.0.0.1:%d (pid %d%s)\n", o.port, o.pid, child ? ", base server started here" : "");
  std::printf("log             %s\n", child ? (o.logDir.empty() ? "memory only" : "file in --log-dir") : "-");
  std::printf("connections     %d concurrent (%ld failed)\n", o.connections, failedConnections.load());
  std::printf("commands        %ld of %ld (\"%s\", %s reply)\n", done.load(), long{o.connections} * o.commands,
              o.command.c_str(), o.multiline ? "multi-line" : "one-line");
  std::printf("elapsed         %.3f s\n", seconds);
  std::printf("commands/s      %.0f\n", seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
  std::printf("server threads  before %ld, peak %ld, after %ld\n", before.threads, peakThreads.load(), after.threads);
  std::printf("server memory   RSS before %ld kB, peak %ld kB (VmHWM %ld kB)\n", before.rssKb, peakRss.load(),
              after.hwmKb);
  // Closing the pipe must come before waitpid: the child's read then returns 0, its loop ends and
  // it exits. The other way round both would wait for each other.
  if (child > 0) {
    ::close(serverPipe);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  // Only failed connections make the exit code 1; a run cut short by the deadline still returns 0.
  return failedConnections == 0 ? 0 : 1;
}
