#pragma once
// The local time zone as the C library's tz database describes it (TZ, /etc/localtime).
// Thread safety: every function may be called from any thread; ReloadTimeZone should run while no other
// thread converts times (start-up, tests).
#include <cstdint>

namespace tolvane::platform {

struct TZoneState {
  bool ok = false;     // false when the C library could not convert the time
  long gmtoff = 0;     // seconds east of GMT in force
  bool isDst = false;  // daylight saving in force
};

// The zone state in force at a Unix instant.
TZoneState ZoneAtUnix(int64_t unixSeconds);
// The zone state in force when the local clock shows the given wall time; `wallSeconds` counts the wall-clock
// fields as if they were GMT seconds since 1970. A wall time skipped by a forward change counts as after the
// change; a wall time that occurs twice counts as its first occurrence.
TZoneState ZoneAtLocalWallClock(int64_t wallSeconds);
// Re-reads TZ (tzset) after it was changed.
void ReloadTimeZone();

}  // namespace tolvane::platform
