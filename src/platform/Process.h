#pragma once
// Process and thread services: thread ids, host and user names, kernel version, sleeping.
// Thread safety: all functions may be called from any thread.
#include <cstdint>
#include <string>

namespace tolvane::platform {

uint32_t ThreadId();          // kernel thread id (gettid)
std::string ThreadIdHex();    // the same in lower-case hexadecimal, no leading zeros
std::string HostName();       // gethostname
std::string UserName();       // login name of the effective user, "" when unknown
std::string KernelName();     // uname sysname, e.g. "Linux"
std::string KernelRelease();  // uname release, e.g. "6.1.0-18-amd64"
// The leading numbers of the kernel release ("6.1.0-18-amd64" gives 6, 1, 0); a missing number is 0.
// False (outputs untouched) when the release does not begin with a number.
bool KernelVersionNumbers(int* major, int* minor, int* patch);
void SleepMs(int ms);
// The full path of the running program file (/proc/self/exe); "" when unknown.
std::string ExecutablePath();
// The local-time broken-down fields of a Unix time (localtime_r); gmtoff in seconds east of GMT.
struct TLocalTime {
  int year, month, day, hour, minute, second, weekday, isdst;
  long gmtoff;
};
TLocalTime LocalTimeOf(int64_t unixSeconds);
int64_t UnixNow();      // seconds
int64_t UnixNowMs();    // milliseconds, wall clock
int64_t MonotonicMs();  // milliseconds, monotonic clock
// Raises the soft limit of open descriptors (RLIMIT_NOFILE) to the hard limit; returns the soft limit now in
// force (0 when it cannot be read).
uint64_t RaiseOpenFileLimit();

}  // namespace tolvane::platform
