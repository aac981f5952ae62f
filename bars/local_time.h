// Conversion of a local calendar time into an instant, with the range of a
// 32-bit time_t.
//
// Bar files are read as if time_t were a signed 32-bit count of seconds: a
// calendar time converts only when its year, once months outside 0-11 have
// been carried into it, lies in 1969-2039, and when the instant lies in
// [1970-01-01 00:00:00 UTC, 2^31 - 1 seconds later]. Inside that range the
// C library's mktime does the work, daylight-saving carry included. The
// conversion may run on several threads at once.
#pragma once

#include <cstdint>
#include <ctime>

constexpr int64_t LOCAL_TIME_FAILED = -1;
constexpr int64_t LATEST_LOCAL_INSTANT = 2147483647;   // 2038-01-19 03:14:07 UTC

// Normalises *tm under the process's local time zone like mktime and returns
// the instant in seconds since the epoch. On failure returns LOCAL_TIME_FAILED
// and leaves *tm as given, except that months outside 0-11 have been carried
// into the year.
int64_t convert_local_time(struct tm *tm);

// localtime_r of an instant; false when it fails. Conversions here and in
// convert_local_time go one at a time.
bool convert_instant(int64_t instant, struct tm *local);

// Weekday (0 = Sunday) of the UTC date of an instant at or after the epoch.
inline int utc_weekday(int64_t instant) {
  // The epoch fell on a Thursday.
  return static_cast<int>((instant / 86400 + 4) % 7);
}
