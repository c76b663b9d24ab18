/*
 * Keeps timed subs in order of addition and hands out at most one per query, marking it as run;
 * several due at once need repeated queries.
 */
#include "script/TscScheduler.h"

#include <cstdio>

#include "platform/Process.h"

namespace tolvane {

int64_t TscLocalNow() {
  const int64_t now = platform::UnixNow();
  return now + platform::LocalTimeOf(now).gmtoff;
}

int TTscScheduler::Add(const std::string& sub, std::string from, std::string until, std::string days, int32_t interval,
                       bool immediately, int64_t now) {
  // Blanks sort below digits and "Z" above, so an until of "18" becomes "18.ZZ" and covers the
  // whole hour.
  if (from.size() < 5) from.resize(5, ' ');
  if (until.empty()) until = from;
  if (until.size() < 5) until.resize(5, 'Z');
  from[2] = '.';
  until[2] = '.';
  if (days.size() < 7) days.resize(7, '1');
  TTscSchedEntry e;
  e.sub = sub;
  e.from = std::move(from);
  e.until = std::move(until);
  e.days = std::move(days);
  e.interval = interval < 0 ? 0 : interval;
  e.immediately = immediately;
  // Starting from now makes the first run wait for the interval.
  e.lastRun = immediately ? 0 : now;
  entries_.push_back(std::move(e));
  return static_cast<int>(entries_.size()) - 1;
}

std::string TTscScheduler::NextDue(int64_t now) {
  // Rounds down for times before 1970 too.
  const int64_t days = now >= 0 ? now / 86400 : (now - 86399) / 86400;
  const int64_t secOfDay = now - days * 86400;
  const int weekday = static_cast<int>(((days + 3) % 7 + 7) % 7) + 1;  // 1970-01-01 was a Thursday (4)
  char hhmm[8];
  std::snprintf(hhmm, sizeof hhmm, "%02d.%02d", static_cast<int>(secOfDay / 3600),
                static_cast<int>(secOfDay / 60 % 60));
  const std::string t = hhmm;
  for (TTscSchedEntry& e : entries_) {
    // Even with interval 0, runs are at least 60 seconds apart.
    if (now - e.lastRun < 60) continue;
    if (static_cast<int>(e.days.size()) >= weekday && e.days[weekday - 1] == '0') continue;
    // A from later than until spans midnight: 22.00 to 06.00 accepts 23.15 and 05.00.
    const bool inWindow = e.from <= e.until ? (e.from <= t && t <= e.until) : (t >= e.from || t <= e.until);
    if (!inWindow) continue;
    if ((now - e.lastRun) / 60 < e.interval) continue;
    e.lastRun = now;
    return e.sub;
  }
  return {};
}

}  // namespace tolvane
