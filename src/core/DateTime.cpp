/*
 * Converts between day-count doubles, calendar fields, Unix seconds and date texts. DaysFromCivil
 * and CivilFromDays handle the calendar, and the TryEncode functions and DecodeDateTime add range
 * checks and the time of day. Formatters decode a value and print its fields; parsers collect
 * fields and hand them to the encoders, whose refusal leads to the default value. Zone offsets and
 * biases have opposite signs, so an offset is added to GMT and a bias to local time. No state is
 * kept here: the local zone is asked for through the platform calls whenever it is needed.
 */
#include "core/DateTime.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/Utils.h"
#include "platform/Process.h"
#include "platform/TimeZone.h"

namespace tolvane {
namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr double kFirstValid = -693593.0;  // 0001-01-01
constexpr double kPastLast = 2958466.0;    // 10000-01-01

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end of the year, where it does
  // not shift the other months.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first to get the era below
  // them.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the counted year is 1969: era 4, yoe 369, doy 306, doe 135080. Then 4 * 146097
  // + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table unchecked.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Wall-clock seconds since 1970 (the local fields counted as if they were GMT) of 00:00 on the value's date.
int64_t WallSecondsOfDate(TDateTime value) {
  // A value DecodeDateTime cannot represent counts as 1899-12-30 here.
  const TDateTimeParts p = DecodeDateTime(value);
  return DaysFromCivil(p.year, p.month, p.day) * 86400;
}

constexpr std::string_view kDayNames = "SunMonTueWedThuFriSat";
constexpr std::string_view kMonthNames = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr std::string_view kMonthNamesLower = "janfebmaraprmayjunjulaugsepoctnovdec";

// Cuts the token before the first blank off *rest (the whole rest when there is none) and trims the rest.
std::string TakeToken(std::string* rest) {
  // The text must arrive trimmed, or a leading blank would give an empty token. Trimming the rest
  // afterwards keeps this so for the next call, even with several blanks between tokens.
  const size_t blank = rest->find(' ');
  std::string token;
  if (blank == std::string::npos) {
    token = *rest;
    rest->clear();
  } else {
    token = rest->substr(0, blank);
    *rest = TrimWhSpace(std::string_view(*rest).substr(blank + 1));
  }
  return token;
}

}  // namespace

void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, so that the last day of a leap year is not
  // counted into the next year. Day 0 gives doe 135080 and (135080 - 92 + 3 - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0 is March, so 10 and 11 are January and February. These belong to the following calendar
  // year, hence the 1 added to the year below.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(yoe + era * 400 + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

bool TryEncodeDate(int year, int month, int day, TDateTime* out) {
  // The month is tested before DaysInMonth is called, because that function relies on it.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  *out = static_cast<double>(DaysFromCivil(year, month, day)) + kDateTime1970;
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime* out) {
  if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 || millisecond < 0 ||
      millisecond >= 1000)
    return false;
  // The result is a fraction of a day: 06:00 is 21600000 ms, which gives 0.25.
  const int64_t ms = ((hour * 60 + minute) * 60 + second) * 1000LL + millisecond;
  *out = static_cast<double>(ms) / static_cast<double>(kMsPerDay);
  return true;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, TDateTime* out) {
  // Both parts go into locals first, so that *out stays untouched when the date is valid but the
  // time is not.
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(year, month, day, &date) || !TryEncodeTime(hour, minute, second, 0, &time)) return false;
  *out = date + time;
  return true;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
  TDateTimeParts p;
  // NaN would pass both comparisons, and converting it or a huge value to an integer below is
  // undefined, so such values leave with the default fields.
  if (!std::isfinite(value) || value < kFirstValid || value >= kPastLast) return p;
  // The value is one linear scale: whole days below it give the date, the rest the time of day. (This also
  // holds before 1899-12-30, so that adding a time of day or a zone offset works the same everywhere.)
  int64_t days = static_cast<int64_t>(std::floor(value));
  int64_t ms = std::llround((value - static_cast<double>(days)) * static_cast<double>(kMsPerDay));
  // Rounding can reach a full day: a fraction of 0.9999999999 gives 86400000 ms. That becomes
  // 00:00 of the next day rather than hour 24.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    ++days;
  }
  CivilFromDays(days - static_cast<int64_t>(kDateTime1970), &p.year, &p.month, &p.day);
  p.millisecond = static_cast<int>(ms % 1000);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.hour = static_cast<int>(ms / 3600000);
  // Day 0, 1899-12-30, gives 6 + 1 = 7, a Saturday; day 25569 gives 4 + 1 = 5, a Thursday. The
  // second % 7 brings the negative remainders of earlier days into 0 to 6.
  p.dayOfWeek = static_cast<int>(((days + 6) % 7 + 7) % 7) + 1;
  return p;
}

double MinutesToDays(int32_t minutes) { return static_cast<double>(minutes) / 1440.0; }

int32_t GetTimeZoneBias() {
  const platform::TZoneState z = platform::ZoneAtUnix(platform::UnixNow());
  return z.ok ? static_cast<int32_t>(-(z.gmtoff / 60)) : 0;
}

TDateTime NowLocal() {
  const int64_t ms = platform::UnixNowMs();
  const platform::TZoneState z = platform::ZoneAtUnix(ms / 1000);
  const int64_t localMs = ms + (z.ok ? z.gmtoff * 1000 : 0);
  return kDateTime1970 + static_cast<double>(localMs) / static_cast<double>(kMsPerDay);
}

TDateTime NowGMT() {
  // Local time plus the bias in force, both from one reading of the zone.
  const int64_t ms = platform::UnixNowMs();
  const platform::TZoneState z = platform::ZoneAtUnix(ms / 1000);
  const int64_t gmtoff = z.ok ? z.gmtoff : 0;
  const int64_t biasMinutes = -(gmtoff / 60);
  // The two terms cancel for an offset of whole minutes. An offset of 3630 seconds has a bias of
  // -60 minutes, so 30 seconds remain, just as when the bias is added to NowLocal().
  const int64_t gmtMs = ms + gmtoff * 1000 + biasMinutes * 60000;
  return kDateTime1970 + static_cast<double>(gmtMs) / static_cast<double>(kMsPerDay);
}

TDateTime UnixToLocalDateTime(int64_t unixSeconds) {
  const platform::TZoneState z = platform::ZoneAtUnix(unixSeconds);
  return kDateTime1970 + static_cast<double>(unixSeconds + (z.ok ? z.gmtoff : 0)) / 86400.0;
}

int32_t DateTimeToUnixTime(TDateTime value) {
  const double r = std::nearbyint((value - kDateTime1970) * 86400.0);
  // Written as a negated range test because comparisons with NaN are false, so NaN throws as well.
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) throw std::range_error("DateTimeToUnixTime: value out of range");
  return static_cast<int32_t>(r);
}

TDateTime UnixTimeToDateTime(uint32_t seconds) {
  return kDateTime1970 + static_cast<double>(seconds / 86400) + static_cast<double>(seconds % 86400) / 86400.0;
}

std::string DateTimeToStamp(TDateTime value) {
  // Milliseconds are cut off, not rounded, when the stamp is printed. A value outside the valid
  // years gives "18991230000000".
  const TDateTimeParts p = DecodeDateTime(value);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

TDateTime StampToDateTime(std::string_view stamp) {
  if (stamp.size() != 14) return 0;
  TDateTime v = 0;
  // The fallback of 0 for the year is outside the valid range, so a year that is not numeric makes
  // the whole stamp invalid, while a bad month or day just counts as 1.
  if (!TryEncodeDateTime(StrToIntDef(stamp.substr(0, 4), 0), StrToIntDef(stamp.substr(4, 2), 1),
                         StrToIntDef(stamp.substr(6, 2), 1), StrToIntDef(stamp.substr(8, 2), 0),
                         StrToIntDef(stamp.substr(10, 2), 0), StrToIntDef(stamp.substr(12, 2), 0), &v))
    return 0;
  return v;
}

std::string DateTimeGMTToRfcDate(std::string_view zone, TDateTime gmt) {
  if (zone.empty()) zone = "GMT";
  // An unknown zone name has offset 0, so the time is then shown in GMT although the given name is
  // printed after it.
  const TDateTimeParts p = DecodeDateTime(gmt + MinutesToDays(RfcTimezoneToMinutes(zone)));
  char buf[64];
  // The precision of 3 cuts one name out of the joined table: dayOfWeek 7 starts at 18, "Sat", and
  // month 2 at 3, "Feb".
  std::snprintf(buf, sizeof buf, "%.3s, %02d %.3s %04d %02d:%02d:%02d ", kDayNames.data() + (p.dayOfWeek - 1) * 3,
                p.day, kMonthNames.data() + (p.month - 1) * 3, p.year, p.hour, p.minute, p.second);
  std::string out = buf;
  out += zone;
  return out;
}

TDateTime RfcDateToDateTimeGMT(std::string_view text, TDateTime def) {
  std::string rest = TrimWhSpace(text);
  if (rest.empty()) return def;
  // An optional day name up to a comma; the name itself is not checked.
  const size_t comma = rest.find(',');
  if (comma != std::string::npos && comma < 9) rest = TrimWhSpace(std::string_view(rest).substr(comma + 1));

  const int32_t day = SafeStrToInt(TakeToken(&rest));
  // The month is found by searching the token inside the month names; anything not found is January.
  const std::string monthToken = LowerCase(TakeToken(&rest));
  const size_t monthPos = monthToken.empty() ? std::string::npos : kMonthNamesLower.find(monthToken);
  // "feb" is found at position 3, which gives 3 / 3 + 1 = 2.
  const int month = monthPos == std::string::npos ? 1 : static_cast<int>(monthPos / 3) + 1;
  // A year of up to three characters below 100 is a two-digit one; a year written with four digits is
  // taken as it stands ("0099" is the year 99, as the date formatter writes it).
  const std::string yearToken = TakeToken(&rest);
  int32_t year = SafeStrToInt(yearToken);
  // "03" becomes 2003 and "75" becomes 1975, while "103" is above 99 and stays 103.
  if (yearToken.size() < 4 && year < 50) {
    year += 2000;
  } else if (yearToken.size() < 4 && year <= 99) {
    year += 1900;
  }

  std::string time, zone;
  const size_t blank = rest.find(' ');
  if (blank != std::string::npos) {
    time = TrimWhSpace(std::string_view(rest).substr(0, blank));
    zone = UpperCase(CopyStr(TrimWhSpace(std::string_view(rest).substr(blank + 1)), 1, 32));
  } else {
    time = rest;
  }
  // The fields are read from fixed columns, so "4:05:06" needs the leading zero to put the minutes
  // at 4 and the seconds at 7.
  if (time.size() >= 2 && time[1] == ':') time.insert(0, 1, '0');
  const int32_t hour = SafeStrToInt(CopyStr(time, 1, 2));
  const int32_t minute = SafeStrToInt(CopyStr(time, 4, 2));
  const int32_t second = SafeStrToInt(CopyStr(time, 7, 2));

  TDateTime date = 0, tod = 0;
  if (!TryEncodeDate(year, month, day, &date) || !TryEncodeTime(hour, minute, second, 0, &tod)) return def;
  // The offset is minutes east, so it is subtracted: 04:05:06 with "+0100" is 03:05:06 GMT. An
  // absent zone counts as GMT.
  return date + tod - MinutesToDays(RfcTimezoneToMinutes(zone));
}

TDateTime RfcDateToDateTimeGMT(std::string_view text) { return RfcDateToDateTimeGMT(text, kDateTime1980); }

int32_t RfcTimezoneToMinutes(std::string_view zone) {
  if (zone.empty()) return 0;
  if (zone[0] == '+' || zone[0] == '-') {
    int64_t v = static_cast<int64_t>(SafeStrToInt(CopyStr(zone, 2, 2))) * 60 + SafeStrToInt(CopyStr(zone, 4, 2));
    // "+0530" gives 5 * 60 + 30 = 330. Offsets of a day or more, such as "+2400", count as 0.
    if (v < 0 || v >= 1440) v = 0;
    return static_cast<int32_t>(zone[0] == '-' ? -v : v);
  }
  const std::string z = UpperCase(zone);
  struct TZoneName {
    std::string_view name;
    int32_t minutes;
  };
  static constexpr TZoneName kNames[] = {{"GMT", 0},    {"UT", 0},     {"EST", -300}, {"EDT", -240}, {"CST", -360},
                                         {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420}};
  for (const TZoneName& n : kNames)
    if (z == n.name) return n.minutes;
  if (z.size() == 1) {
    const char c = z[0];
    if (c >= 'A' && c <= 'I') return -60 * (c - 'A' + 1);
    if (c >= 'K' && c <= 'M') return -60 * (c - 'K' + 10);
    if (c >= 'N' && c <= 'Y') return 60 * (c - 'N' + 1);
  }
  return 0;
}

std::string MinutesToRfcTimezone(int32_t bias) {
  if (bias == 0) return "GMT";
  // Widened first because the absolute value of the smallest int32_t does not fit in 32 bits.
  const long long a = std::llabs(static_cast<long long>(bias));
  char buf[32];
  // The sign flips, as a bias runs opposite to an offset: -330 gives "+0530".
  std::snprintf(buf, sizeof buf, "%c%.2lld%.2lld", bias < 0 ? '+' : '-', a / 60, a % 60);
  return buf;
}

std::string LocalRfcTimezone() { return MinutesToRfcTimezone(GetTimeZoneBias()); }

bool IsDaylightSavingTime(TDateTime value) {
  const platform::TZoneState z = platform::ZoneAtLocalWallClock(WallSecondsOfDate(value));
  return z.ok && z.isDst;
}

int32_t TimeZoneBiasAt(TDateTime value) {
  const platform::TZoneState z = platform::ZoneAtLocalWallClock(WallSecondsOfDate(value));
  return z.ok ? static_cast<int32_t>(-(z.gmtoff / 60)) : 0;
}

// A bias of -60 adds one hour. It is looked up for midnight of the GMT date, so one bias serves
// all times of that date, even when the clocks change during it.
TDateTime DateTimeGMTToLocal(TDateTime gmt) { return gmt - MinutesToDays(TimeZoneBiasAt(gmt)); }

}  // namespace tolvane
