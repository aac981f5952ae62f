#include "bars/local_time.h"

#include <cstring>

namespace {

constexpr int64_t LOWEST_YEAR = 69;    // years since 1900
constexpr int64_t HIGHEST_YEAR = 139;
constexpr int64_t LATEST_INSTANT = 2147483647;

}  // namespace

int64_t convert_local_time(struct tm *tm) {
  int64_t month = tm->tm_mon;
  int64_t carry = month >= 0 ? month / 12 : -((11 - month) / 12);
  int64_t year = static_cast<int64_t>(tm->tm_year) + carry;
  tm->tm_mon = static_cast<int>(month - carry * 12);
  tm->tm_year = static_cast<int>(year);
  if (year < LOWEST_YEAR || year > HIGHEST_YEAR) return LOCAL_TIME_FAILED;

  struct tm normalised;
  memcpy(&normalised, tm, sizeof normalised);
  time_t instant = mktime(&normalised);
  if (instant < 0 || instant > LATEST_INSTANT) return LOCAL_TIME_FAILED;
  memcpy(tm, &normalised, sizeof normalised);
  return instant;
}

int utc_weekday(int64_t instant) {
  // The epoch fell on a Thursday.
  return static_cast<int>((instant / 86400 + 4) % 7);
}
