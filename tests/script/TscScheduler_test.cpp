#include "script/TscScheduler.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Local-clock seconds of a day counted from Monday 2026-12-21 at hh:mm.
int64_t At(int dayFromMonday, int hh, int mm) {
  const int64_t monday = 20808;  // days from 1970-01-01 to 2026-12-21
  return (monday + dayFromMonday) * 86400 + hh * 3600 + mm * 60;
}

TEST(TscScheduler, WorkdayWindowWithInterval) {
  TTscScheduler s(nullptr);
  EXPECT_EQ(s.Add("job", "08:00", "18:00", "1111100", 30, true, At(0, 7, 0)), 0);
  const TTscSchedEntry& e = s.Entries()[0];
  EXPECT_EQ(e.from, "08.00");
  EXPECT_EQ(e.until, "18.00");
  EXPECT_EQ(s.NextDue(At(0, 7, 59)), "");    // before the window
  EXPECT_EQ(s.NextDue(At(0, 8, 0)), "job");  // the first time at once
  EXPECT_EQ(s.NextDue(At(0, 8, 10)), "");    // within the interval
  EXPECT_EQ(s.NextDue(At(0, 8, 29)), "");
  EXPECT_EQ(s.NextDue(At(0, 8, 30)), "job");
  EXPECT_EQ(s.NextDue(At(0, 18, 1)), "");     // after the window
  EXPECT_EQ(s.NextDue(At(4, 18, 0)), "job");  // Friday
  EXPECT_EQ(s.NextDue(At(5, 12, 0)), "");     // Saturday
  EXPECT_EQ(s.NextDue(At(6, 12, 0)), "");     // Sunday
}

TEST(TscScheduler, PaddingMidnightWindowsAndTheMinuteRule) {
  TTscScheduler s(nullptr);
  s.Add("night", "22:00", "02:00", "", -5, true, 0);
  s.Add("short", "9", "", "1", 0, false, At(1, 9, 0));
  EXPECT_EQ(s.Entries()[0].days, "1111111");
  EXPECT_EQ(s.Entries()[0].interval, 0);
  EXPECT_EQ(s.Entries()[1].from, "9 .  ");   // padded with blanks, third character "."
  EXPECT_EQ(s.Entries()[1].until, "9 .  ");  // an empty end takes the padded start
  EXPECT_EQ(s.NextDue(At(1, 23, 0)), "night");
  EXPECT_EQ(s.NextDue(At(1, 23, 0) + 59), "");  // never twice within 60 seconds
  EXPECT_EQ(s.NextDue(At(2, 1, 30)), "night");
  EXPECT_EQ(s.NextDue(At(2, 12, 0)), "");
  // An end "2" padded with "Z" sorts after every time beginning with "2".
  TTscScheduler t(nullptr);
  t.Add("late", "20:00", "2", "1111111", 0, true, 0);
  EXPECT_EQ(t.Entries()[0].until, "2Z.ZZ");
  EXPECT_EQ(t.NextDue(At(0, 23, 59)), "late");
}

}  // namespace
}  // namespace tolvane
