#pragma once
// The scheduler of a script run: an ordered list of subs to call at times of day. Times are seconds since
// 1970-01-01 of the local clock (the wall-clock fields read as if they were GMT), so the weekday and the
// time of day come from plain arithmetic and tests can pass any instant.
// Not thread-safe: belongs to one engine.
#include <cstdint>
#include <string>
#include <vector>

#include "script/TscObject.h"

namespace tolvane {

struct TTscSchedEntry {
  std::string sub;
  std::string from, until;  // "hh.mm" windows, padded (see Add)
  std::string days;         // position 1 = Monday ... 7 = Sunday; "0" = not on that day
  int32_t interval = 0;     // minutes, >= 0
  bool immediately = true;
  int64_t lastRun = 0;  // local-clock seconds; 0 = at the first chance
};

class TTscScheduler : public TTscObject {
 public:
  explicit TTscScheduler(TTscEngine* engine) : TTscObject(engine, "TTscScheduler") {}

  void Clear() { entries_.clear(); }
  // Pads and normalises the fields as "atadd" describes; `now` is the current local-clock time. Returns the
  // entry's index.
  int Add(const std::string& sub, std::string from, std::string until, std::string days, int32_t interval,
          bool immediately, int64_t now);
  // The sub of the first entry due at `now` (its last run becomes `now`), or "" when none is due.
  std::string NextDue(int64_t now);
  const std::vector<TTscSchedEntry>& Entries() const { return entries_; }

 private:
  std::vector<TTscSchedEntry> entries_;
};

// The current time of the local clock as seconds since 1970-01-01.
int64_t TscLocalNow();

}  // namespace tolvane
