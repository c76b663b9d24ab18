#pragma once
// Date-time values and their conversions: RFC 822 date strings in both directions, zone names and offsets,
// Unix seconds, the compact stamps "yyyymmddhhnnss", the current time in local time and GMT, and daylight
// saving through the C library's tz database (platform/TimeZone.h).
//
// A date-time value (TDateTime) is a double counting days since 1899-12-30 00:00, the time of day being the
// fraction (29221 is 1980-01-01 00:00, 25569 is 1970-01-01 00:00). It carries no zone: every routine says
// whether it takes or gives local time or GMT.
//   Zone offset: minutes east of GMT (+60 for "+0100", -300 for "EST").
//   Time-zone bias: minutes to add to local time to give GMT (-60 for a zone one hour east of GMT).
//
// No routine logs. Only DateTimeToUnixTime raises (std::range_error); the others return their defaults on
// any input, including NaN and values far outside the years 1 to 9999.
// Thread safety: every function may be called from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

using TDateTime = double;

inline constexpr TDateTime kDateTime1970 = 25569.0;  // 1970-01-01 00:00
inline constexpr TDateTime kDateTime1980 = 29221.0;  // 1980-01-01 00:00

// The broken-down fields of a date-time value. dayOfWeek: 1 = Sunday ... 7 = Saturday.
struct TDateTimeParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, millisecond = 0, dayOfWeek = 7;
};

// Build a value from fields; false (and *out untouched) for year outside 1..9999, a month or day that does not
// exist, hour >= 24, minute or second >= 60, millisecond >= 1000, or any negative field.
[[nodiscard]] bool TryEncodeDate(int year, int month, int day, TDateTime* out);
[[nodiscard]] bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime* out);
[[nodiscard]] bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, TDateTime* out);
// The fields of a value, rounded to the millisecond; the date is that of the whole days below the value
// (also before 1899-12-30, where the value is negative). Values that are not finite or lie outside the years
// 1 to 9999 give the fields of 1899-12-30 00:00.
TDateTimeParts DecodeDateTime(TDateTime value);
// Year, month and day of a count of days since 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(int64_t days, int* year, int* month, int* day);

// minutes / 1440.
double MinutesToDays(int32_t minutes);
// The bias in force now (daylight saving included); 0 when the zone cannot be read.
int32_t GetTimeZoneBias();
// The current local date-time (millisecond resolution).
TDateTime NowLocal();
// NowLocal() + MinutesToDays(GetTimeZoneBias()).
TDateTime NowGMT();
// The local date-time of a Unix instant (for file times and the like).
TDateTime UnixToLocalDateTime(int64_t unixSeconds);

// (value - 25569) × 86400 rounded to the nearest integer. Raises std::range_error when the result lies
// outside the signed 32-bit range (NaN included).
int32_t DateTimeToUnixTime(TDateTime value);
// 1970-01-01 + seconds.
TDateTime UnixTimeToDateTime(uint32_t seconds);

// "yyyymmddhhnnss".
std::string DateTimeToStamp(TDateTime value);
// The value of a 14-character stamp; 0 for any other length and for an invalid date or time. Year fields
// that are not numeric count as 0, month and day as 1, hour, minute and second as 0.
TDateTime StampToDateTime(std::string_view stamp);

// "Sat, 01 Feb 2003 04:05:06 +0100": the GMT value shown in the given zone, the zone text exactly as given
// ("GMT" when empty).
std::string DateTimeGMTToRfcDate(std::string_view zone, TDateTime gmt);
// The GMT value of an RFC 822 date ("[Day,] d Mon yy[yy] h[h]:mm[:ss] [zone]"); `def` when the text is empty
// or its date or time is invalid. The second form uses 1980-01-01 00:00 as default.
TDateTime RfcDateToDateTimeGMT(std::string_view text, TDateTime def);
TDateTime RfcDateToDateTimeGMT(std::string_view text);
// Minutes east of GMT of "+hhmm", "-hhmm", "GMT", "UT", the US zones and the RFC 822 military letters;
// 0 for anything else.
int32_t RfcTimezoneToMinutes(std::string_view zone);
// "GMT" for 0, else "+hhmm" for a negative bias and "-hhmm" for a positive one.
std::string MinutesToRfcTimezone(int32_t bias);
// MinutesToRfcTimezone(GetTimeZoneBias()).
std::string LocalRfcTimezone();

// Whether daylight saving is in force in the local zone at 00:00 local time of the value's date.
bool IsDaylightSavingTime(TDateTime value);
// The bias in force at 00:00 local time of the value's date; 0 when the zone cannot be read.
int32_t TimeZoneBiasAt(TDateTime value);
// value - MinutesToDays(TimeZoneBiasAt(value)).
TDateTime DateTimeGMTToLocal(TDateTime gmt);

}  // namespace tolvane
