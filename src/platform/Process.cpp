/*
 * Wraps system calls for thread, user, kernel, clock and descriptor-limit queries in functions
 * that return plain values. Text is gathered in local buffers and copied into strings, so no
 * caller shares a buffer with another thread. Failures of the name and path lookups come back as
 * empty strings.
 */
#include "platform/Process.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

namespace tolvane::platform {

uint32_t ThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

std::string ThreadIdHex() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", ThreadId());
  return buf;
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string UserName() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  // An unknown user is reported by a zero return with a null result, so both are tested. pw_name
  // points into buf and must be copied before returning.
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &result) != 0 || result == nullptr) return {};
  return pw.pw_name;
}

static struct utsname Uname() {
  struct utsname u {};
  ::uname(&u);
  return u;
}

std::string KernelName() { return Uname().sysname; }
std::string KernelRelease() { return Uname().release; }

bool KernelVersionNumbers(int* major, int* minor, int* patch) {
  const std::string rel = KernelRelease();
  int v[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= rel.size() || rel[pos] != '.') break;
      ++pos;
    }
    const char* first = rel.data() + pos;
    // Each number starts where the last one ended, and the first missing dot or number stops the
    // parse with the rest left at 0: "6.1-rc3" gives 6, 1, 0.
    auto [end, ec] = std::from_chars(first, rel.data() + rel.size(), v[i]);
    if (ec != std::errc()) {
      if (i == 0) return false;
      break;
    }
    pos = static_cast<size_t>(end - rel.data());
  }
  *major = v[0];
  *minor = v[1];
  *patch = v[2];
  return true;
}

std::string ExecutablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the string is built from the returned length.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TLocalTime LocalTimeOf(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  return TLocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,  tm.tm_hour,  tm.tm_min,
                    tm.tm_sec,         tm.tm_wday,    tm.tm_isdst, tm.tm_gmtoff};
}

int64_t UnixNow() { return static_cast<int64_t>(::time(nullptr)); }

int64_t UnixNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t MonotonicMs() {
  using namespace std::chrono;
  // The steady clock is not moved by changes to the system time, so differences between two calls
  // suit deadlines; the value itself is no date.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

uint64_t RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // A process may raise its soft limit up to the hard limit without privileges. If setrlimit
  // fails, the old soft limit is what gets returned.
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace tolvane::platform
