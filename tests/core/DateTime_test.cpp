/*
 * Checks the conversions between the program's date value, a count of days from 1899-12-30 with
 * the time as fraction, and its other forms: 14-digit stamps, Unix seconds, mail and news date
 * texts, and local time. Fixed anchors test the encoder first, because the later tests build their
 * inputs with it and compare most results as stamps, which are exact to the second. Tables then
 * cover accepted, tolerated and refused texts. The zone tests change the process-wide TZ variable,
 * so their fixture puts it back. A run over random text closes the file and checks that whatever
 * is read can be written and read again.
 */
#include "core/DateTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "platform/Process.h"
#include "platform/TimeZone.h"

namespace tolvane {
namespace {

// Builds a date value for the tests. A refused date is reported as a failure but does not stop the
// test; since the encoder leaves its output alone then, the caller gets -1.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  TDateTime v = -1;
  EXPECT_TRUE(TryEncodeDateTime(y, mo, d, h, mi, s, &v));
  return v;
}

TEST(DateTime, EncodeDecodeAnchors) {
  EXPECT_EQ(At(1980, 1, 1), kDateTime1980);
  EXPECT_EQ(At(1970, 1, 1), kDateTime1970);
  EXPECT_EQ(At(1899, 12, 30), 0.0);
  // January's 31 days and 28 more lead from 1 January to 29 February, which gives the 59.
  EXPECT_EQ(At(2000, 2, 29), 36585.0);  // counted by hand: 36526 (2000-01-01) + 59
  // The 7 is a marker: it must still be there after six refused calls.
  TDateTime v = 7;
  EXPECT_FALSE(TryEncodeDate(2001, 2, 29, &v));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, &v));
  EXPECT_FALSE(TryEncodeDate(10000, 1, 1, &v));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, &v));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, &v));
  EXPECT_FALSE(TryEncodeTime(0, 0, -1, 0, &v));
  EXPECT_EQ(v, 7);  // failures leave the output alone

  const TDateTimeParts p = DecodeDateTime(At(2001, 1, 1, 23, 59, 59));
  EXPECT_EQ(p.year, 2001);
  EXPECT_EQ(p.month, 1);
  EXPECT_EQ(p.day, 1);
  EXPECT_EQ(p.hour, 23);
  EXPECT_EQ(p.second, 59);
  EXPECT_EQ(p.dayOfWeek, 2);                         // Monday
  // The whole day is found by rounding down: -1.25 is day -2, 28 December, plus 0.75 of a day,
  // 18:00. Treating the fraction apart from the sign would give 29 December, 06:00.
  const TDateTimeParts neg = DecodeDateTime(-1.25);  // one linear scale before 1899-12-30 as well
  EXPECT_EQ(neg.day, 28);
  EXPECT_EQ(neg.hour, 18);
  EXPECT_EQ(DateTimeToStamp(At(1700, 3, 1, 6, 30)), "17000301063000");
  // Before the year 1 the fields fall back to those of 1899-12-30.
  EXPECT_EQ(DateTimeGMTToRfcDate("-0100", At(1, 1, 1, 0, 30)), "Sat, 30 Dec 1899 00:00:00 -0100");
  EXPECT_EQ(DecodeDateTime(NAN).year, 1899);
  EXPECT_EQ(DecodeDateTime(1e300).year, 1899);
}

TEST(DateTime, UnixTime) {
  EXPECT_EQ(DateTimeToUnixTime(kDateTime1970), 0);
  EXPECT_EQ(DateTimeToUnixTime(kDateTime1980), 315532800);
  EXPECT_EQ(DateTimeToUnixTime(At(2001, 1, 1, 9, 0, 0)), 978339600);
  EXPECT_EQ(DateTimeToUnixTime(kDateTime1970 - 1), -86400);
  // The result must fit a signed 32-bit number. 03:14:07 gives 2147483647, the largest one, and a
  // second later the conversion throws instead of wrapping. Negative results are fine: the day
  // before 1970 gives -86400.
  EXPECT_THROW(DateTimeToUnixTime(At(2038, 1, 19, 3, 14, 8)), std::range_error);
  EXPECT_EQ(DateTimeToUnixTime(At(2038, 1, 19, 3, 14, 7)), 2147483647);
  EXPECT_THROW(DateTimeToUnixTime(NAN), std::range_error);
  EXPECT_EQ(UnixTimeToDateTime(315532800), kDateTime1980);
  // The way back takes unsigned seconds and so reaches into 2106, beyond what the opposite
  // conversion can return.
  EXPECT_EQ(DateTimeToStamp(UnixTimeToDateTime(0xFFFFFFFFu)), "21060207062815");
}

// A stamp needs exactly 14 characters. A field that is not numeric is replaced by 0, or by 1 for
// the month, and only then are the ranges checked: "xx" as seconds passes as 00, while "abcd" as
// the year gives 0 and is refused.
TEST(DateTime, Stamps) {
  struct Row {
    std::string_view stamp;
    bool valid;
    std::string_view back;
  };
  const Row rows[] = {
      {"20010131235959", true, "20010131235959"},
      {"20010230120000", false, ""},  // 30 February
      {"2001013123595", false, ""},   // 13 characters
      {"200101312359590", false, ""},
      {"", false, ""},
      {"abcd0101000000", false, ""},               // year 0
      {"2001xx01000000", true, "20010101000000"},  // a month that is not numeric counts as 1
      {"20011301000000", false, ""},
      {"20010101240000", false, ""},
      {"200101010000xx", true, "20010101000000"},
      {"2001-1011200000", false, ""},  // month -1
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.stamp));
    const TDateTime v = StampToDateTime(r.stamp);
    if (r.valid) {
      EXPECT_EQ(DateTimeToStamp(v), r.back);
    } else {
      // Refused stamps give 0.0, which is also the value of 1899-12-30 at midnight, so a caller
      // cannot tell the two apart.
      EXPECT_EQ(v, 0.0);
    }
  }
  EXPECT_EQ(DateTimeToStamp(NAN), "18991230000000");
  // A value a hair below a full second still shows that second.
  EXPECT_EQ(DateTimeToStamp(At(2001, 1, 1, 9, 0, 0) - 1e-10), "20010101090000");
}

TEST(DateTime, RfcDateToGmtTable) {
  // No text in the table stands for this value, so getting it back proves that the default was
  // used.
  const TDateTime def = -42;
  struct Row {
    std::string_view text;
    std::string_view want;  // stamp, or "" for the default
  };
  // The zone offset is subtracted to reach GMT: 10:00 +0100 is 09:00, and 03:04:05 -0130 is
  // 04:34:05. Two-digit years split at 50, so 49 is 2049 and 50 is 1950. Unknown zones count as
  // GMT, but a day or time out of range refuses the whole text. The row with the NUL gives its
  // length, 21, because a plain literal would end at the NUL.
  const Row rows[] = {
      {"Mon, 1 Jan 2001 10:00:00 +0100", "20010101090000"},
      {"Mon, 1 Jan 2001 10:00:00 EST", "20010101150000"},
      {"Mon, 1 Jan 2001 10:00:00 -0500", "20010101150000"},
      {"1 Jan 01 9:05 GMT", "20010101090500"},
      {"1 Jan 75 00:00 GMT", "19750101000000"},
      {"1 Jan 49 00:00", "20490101000000"},
      {"1 Jan 50 00:00", "19500101000000"},
      {"1 June 2001 10:00", "20010101100000"},  // a full month name is not found: January
      {"1 ec 2001", "20011201000000"},          // the token is searched inside the month names
      {"1 dec 2001 10:00:00 gmt", "20011201100000"},
      {"  Tue,  2 Mar 2004 03:04:05   -0130 (xyz)", "20040302043405"},
      {"\t2 Mar 2004 03:04:05 +0130\t", "20040302013405"},
      {"1 Jan 2001 10:00:00 A", "20010101110000"},      // military A is -1 hour
      {"1 Jan 2001 10:00:00 N", "20010101090000"},      // military N is +1 hour
      {"1 Jan 2001 10:00:00 J", "20010101100000"},      // no "J": 0
      {"1 Jan 2001 10:00:00 +2500", "20010101100000"},  // 24 hours or more: 0
      {"1 Jan 2001 10:00:00 CEST", "20010101100000"},   // unknown names: 0
      {"1 Jan 2001", "20010101000000"},
      {"1 Jan xx 10:00", "20000101100000"},  // a year that is not numeric counts as 0, then 2000
      {"1 Jan 99 10:00", "19990101100000"},
      {"31 Dec 0099 17:00:00 GMT", "00991231170000"},  // four digits: as written (the formatter's form)
      {"Sun, 31 Feb 2001 10:00:00 GMT", ""},
      {"", ""},
      {"   \t ", ""},
      {"garbage", ""},
      {"Mon 1 Jan 2001 10:00 GMT", ""},         // no comma: "Mon" is the day
      {"Wednesday, 1 Jan 2001 10:00 GMT", ""},  // comma past position 9: not a day name
      {"1 Jan 2001 24:00:00 GMT", ""},
      {"1 Jan 2001 10:60:00 GMT", ""},
      {"1 Jan 2001 10:00:60 GMT", ""},
      {"1 Jan 2001 -1:00:00 GMT", ""},
      {"32 Jan 2001 10:00 GMT", ""},
      {"1 Jan 10000 10:00 GMT", ""},
      {std::string_view("1 Jan 2001 10:00\0 GMT", 21), "20010101100000"},  // the NUL ends up past the seconds
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text));
    const TDateTime v = RfcDateToDateTimeGMT(r.text, def);
    if (r.want.empty()) {
      EXPECT_EQ(v, def);
    } else {
      EXPECT_EQ(DateTimeToStamp(v), r.want);
    }
  }
  // Without a second argument the default is the start of 1980, for empty text and unreadable text
  // alike.
  EXPECT_EQ(RfcDateToDateTimeGMT(""), kDateTime1980);
  EXPECT_EQ(RfcDateToDateTimeGMT("x"), kDateTime1980);
}

TEST(DateTime, GmtToRfcDate) {
  EXPECT_EQ(DateTimeGMTToRfcDate("+0100", At(2003, 2, 1, 3, 5, 6)), "Sat, 01 Feb 2003 04:05:06 +0100");
  EXPECT_EQ(DateTimeGMTToRfcDate("", At(2003, 2, 1, 3, 5, 6)), "Sat, 01 Feb 2003 03:05:06 GMT");
  // 02:00 less five hours is 21:00 on the day before, so the weekday, month and year must be taken
  // after the shift. The zone text is written as given, even one that is not understood, which
  // then counts as no offset; an empty one becomes "GMT".
  EXPECT_EQ(DateTimeGMTToRfcDate("EST", At(2001, 1, 1, 2, 0, 0)), "Sun, 31 Dec 2000 21:00:00 EST");
  EXPECT_EQ(DateTimeGMTToRfcDate("-0130", At(2001, 1, 1, 1, 0, 0)), "Sun, 31 Dec 2000 23:30:00 -0130");
  EXPECT_EQ(DateTimeGMTToRfcDate("garbage", At(2001, 1, 1, 1, 0, 0)), "Mon, 01 Jan 2001 01:00:00 garbage");
  // What we write we read back.
  const TDateTime v = At(2024, 2, 29, 23, 59, 59);
  for (std::string_view zone : {"GMT", "+0100", "-0930", "PDT", "Z"}) {
    SCOPED_TRACE(std::string(zone));
    EXPECT_EQ(DateTimeToStamp(RfcDateToDateTimeGMT(DateTimeGMTToRfcDate(zone, v), 0)), "20240229235959");
  }
}

TEST(DateTime, ZoneTextsTable) {
  struct Row {
    std::string_view zone;
    int32_t minutes;
  };
  // Minutes are positive east of Greenwich. The two halves of an offset are read separately, so
  // "+23xx" gives 1380 and "+xx30" gives 30. The single letters skip J, which makes K ten hours
  // and not eleven.
  const Row rows[] = {{"", 0},       {"GMT", 0},    {"ut", 0},     {"+0130", 90},   {"-0500", -300}, {"+01", 60},
                      {"+1", 60},    {"+", 0},      {"-2400", 0},  {"+23xx", 1380}, {"+xx30", 30},   {"EST", -300},
                      {"edt", -240}, {"CST", -360}, {"CDT", -300}, {"MST", -420},   {"MDT", -360},   {"PST", -480},
                      {"PDT", -420}, {"A", -60},    {"I", -540},   {"J", 0},        {"K", -600},     {"M", -720},
                      {"N", 60},     {"Y", 720},    {"Z", 0},      {"AA", 0},       {"CET", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.zone));
    EXPECT_EQ(RfcTimezoneToMinutes(r.zone), r.minutes);
  }
  EXPECT_EQ(MinutesToRfcTimezone(0), "GMT");
  // The sign is the opposite of the table above: this function takes a bias, the minutes to add to
  // local time to reach GMT, so -90 becomes "+0130".
  EXPECT_EQ(MinutesToRfcTimezone(-90), "+0130");
  EXPECT_EQ(MinutesToRfcTimezone(-60), "+0100");
  EXPECT_EQ(MinutesToRfcTimezone(300), "-0500");
  EXPECT_EQ(MinutesToRfcTimezone(6000), "-10000");
  // The amount 2147483648 has no positive 32-bit form, so it must be handled in a wider type. It
  // is 35791394 hours and 8 minutes.
  EXPECT_EQ(MinutesToRfcTimezone(INT32_MIN), "+3579139408");  // absurd, but no overflow
  EXPECT_DOUBLE_EQ(MinutesToDays(720), 0.5);
}

// Runs a test body under a given TZ and restores the zone afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  // Both steps are needed in this order: the variable is replaced first, then the platform layer
  // reloads the zone from it.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    platform::ReloadTimeZone();
  }
  // The old value is copied into a string because the pointer from getenv may no longer hold once
  // setenv has run. The flag tells an unset TZ from an empty one, which TearDown must restore
  // differently.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadTz_ = old != nullptr;
    if (hadTz_) oldTz_ = old;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Restoring the variable is not enough; without this reload, later tests would go on with the
    // last zone set here.
    platform::ReloadTimeZone();
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

// In the zone text "M3.5.0" means the last Sunday of March and "M10.5.0" the last one of October,
// in 2021 the 28th and the 31st.
TEST_F(ZoneTest, NorthernRules) {
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");  // the rules of central Europe, written out
  EXPECT_FALSE(IsDaylightSavingTime(At(2021, 1, 15, 12)));
  EXPECT_TRUE(IsDaylightSavingTime(At(2021, 7, 1)));
  // Change days: only the date counts, at 00:00 local time.
  EXPECT_FALSE(IsDaylightSavingTime(At(2021, 3, 28, 23)));
  EXPECT_TRUE(IsDaylightSavingTime(At(2021, 3, 29)));
  EXPECT_TRUE(IsDaylightSavingTime(At(2021, 10, 31, 23)));
  EXPECT_FALSE(IsDaylightSavingTime(At(2021, 11, 1)));
  EXPECT_EQ(TimeZoneBiasAt(At(2021, 7, 1)), -120);
  EXPECT_EQ(TimeZoneBiasAt(At(2021, 1, 1)), -60);
  EXPECT_EQ(DateTimeToStamp(DateTimeGMTToLocal(At(2021, 7, 1, 10))), "20210701120000");
  // Winter time adds one hour, which carries the result over midnight into the next year.
  EXPECT_EQ(DateTimeToStamp(DateTimeGMTToLocal(At(2021, 12, 31, 23, 30))), "20220101003000");
}

// Daylight time starts in October and ends in April, so it spans the turn of the year and January
// lies inside it. Its bias is ten hours plus one, 660 minutes, negative because the zone is east.
TEST_F(ZoneTest, SouthernRulesAndMidnightChange) {
  SetZone("AEST-10AEDT,M10.1.0,M4.1.0/3");
  EXPECT_TRUE(IsDaylightSavingTime(At(2021, 1, 15)));
  EXPECT_FALSE(IsDaylightSavingTime(At(2021, 7, 15)));
  EXPECT_EQ(TimeZoneBiasAt(At(2021, 1, 15)), -660);
  // A change at 00:00: the skipped midnight already counts as daylight time.
  SetZone("AAA5BBB,M3.2.0/0,M11.1.0/1");
  EXPECT_FALSE(IsDaylightSavingTime(At(2021, 3, 13)));
  EXPECT_TRUE(IsDaylightSavingTime(At(2021, 3, 14)));
  EXPECT_EQ(TimeZoneBiasAt(At(2021, 3, 14)), 240);
}

TEST_F(ZoneTest, CurrentBiasAndClock) {
  // The offset in TZ counts westwards, so "JST-9" is nine hours east and gives the bias -540 but
  // the text "+0900".
  SetZone("JST-9");
  EXPECT_EQ(GetTimeZoneBias(), -540);
  EXPECT_EQ(LocalRfcTimezone(), "+0900");
  EXPECT_FALSE(IsDaylightSavingTime(At(2021, 7, 1)));
  const double unixDays = kDateTime1970 + static_cast<double>(platform::UnixNowMs()) / 86400000.0;
  // The two clock readings are taken one after the other, so they may differ by up to five
  // seconds.
  EXPECT_NEAR(NowGMT(), unixDays, 5.0 / 86400);
  EXPECT_NEAR(NowLocal(), unixDays + 9.0 / 24, 5.0 / 86400);
  EXPECT_NEAR(UnixToLocalDateTime(0), kDateTime1970 + 9.0 / 24, 1e-9);
  SetZone("UTC0");
  EXPECT_EQ(GetTimeZoneBias(), 0);
  EXPECT_EQ(LocalRfcTimezone(), "GMT");
  // Half hours must survive as well: 3:30 west is 210 minutes and is written "-0330".
  SetZone("XXX+3:30");
  EXPECT_EQ(GetTimeZoneBias(), 210);
  EXPECT_EQ(LocalRfcTimezone(), "-0330");
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(DateTime, RfcParserSurvivesRandomText) {
  // Bounded: 3000 inputs from a fixed seed, built from the pieces dates are made of.
  std::mt19937 rng(4711);
  const std::string_view pieces[] = {"Mon,",  " ",       "1",   "31",  "Jan",   "feb", "2001", "99", "-", "+", ":",
                                     "10:00", "9:05:07", "GMT", "EST", "+0100", "Z",   "\t",   ",",  "(", "x", "0000"};
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Each text has 0 to 11 parts, and about one part in eight is a random byte, which may be a
    // NUL or lie outside ASCII. The fixed seed makes a failure repeatable.
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) {
      if (rng() % 8 == 0) {
        s += static_cast<char>(rng());
      } else {
        s += pieces[rng() % std::size(pieces)];
      }
    }
    const TDateTime v = RfcDateToDateTimeGMT(s, -1);
    if (v != -1) {  // every date read writes and reads back the same
      // The comparison uses stamps because the round trip only has to be exact to the second, not
      // in the last bits of the fraction. The text is printed on failure.
      EXPECT_EQ(DateTimeToStamp(RfcDateToDateTimeGMT(DateTimeGMTToRfcDate("GMT", v), -1)), DateTimeToStamp(v)) << s;
    }
    (void)StampToDateTime(s);
  }
}

}  // namespace
}  // namespace tolvane
