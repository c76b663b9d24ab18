#include "platform/TimeZone.h"

#include <time.h>

namespace tolvane::platform {

TZoneState ZoneAtUnix(int64_t unixSeconds) {
  TZoneState z;
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return z;
  z.ok = true;
  z.gmtoff = tm.tm_gmtoff;
  z.isDst = tm.tm_isdst > 0;
  return z;
}

TZoneState ZoneAtLocalWallClock(int64_t wallSeconds) {
  // Real zones change their offset at most once within a day, so the offsets in force a day before and a
  // day after are the only candidates. A candidate is consistent when the instant it gives has that offset.
  constexpr int64_t kDay = 86400;
  const TZoneState before = ZoneAtUnix(wallSeconds - kDay);
  const TZoneState after = ZoneAtUnix(wallSeconds + kDay);
  if (!before.ok || !after.ok) return ZoneAtUnix(wallSeconds);
  const int64_t tBefore = wallSeconds - before.gmtoff;
  const int64_t tAfter = wallSeconds - after.gmtoff;
  const TZoneState atBefore = ZoneAtUnix(tBefore);
  const TZoneState atAfter = ZoneAtUnix(tAfter);
  const bool okBefore = atBefore.ok && atBefore.gmtoff == before.gmtoff;
  const bool okAfter = atAfter.ok && atAfter.gmtoff == after.gmtoff;
  if (okBefore && okAfter) return tBefore <= tAfter ? atBefore : atAfter;  // repeated wall time: first one
  if (okBefore) return atBefore;
  if (okAfter) return atAfter;
  // Skipped wall time: the later of the two instants lies after the change.
  return tBefore >= tAfter ? atBefore : atAfter;
}

void ReloadTimeZone() { ::tzset(); }

}  // namespace tolvane::platform
