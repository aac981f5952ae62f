#include "bars/local_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "tests/test_support.h"

namespace {

struct tm local(int year, int month, int day, int hour, int minute) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

// A local time that a change of the standard offset repeats (Caracas, 9
// December 2007: -4:00 became -4:30 at 03:00) has two readings; which one
// the conversion takes must not depend on what was converted before it.
TEST(LocalTime, RepeatedStandardTimeDoesNotDependOnThePreviousConversion) {
  ScopedTimeZone zone("America/Caracas");
  struct {
    int before[5];  // year, month, day, hour, minute converted first
  } histories[] = {{{2007, 12, 9, 1, 0}}, {{2007, 12, 9, 4, 0}}, {{2007, 6, 1, 12, 0}},
                   {{2008, 6, 1, 12, 0}}, {{1999, 1, 1, 0, 0}}};
  int64_t first_instant = 0;
  struct tm first_result = {};
  for (size_t i = 0; i < sizeof histories / sizeof histories[0]; ++i) {
    const int *b = histories[i].before;
    struct tm before = local(b[0], b[1], b[2], b[3], b[4]);
    ASSERT_NE(convert_local_time(&before), LOCAL_TIME_FAILED);
    struct tm repeated = local(2007, 12, 9, 2, 45);
    int64_t instant = convert_local_time(&repeated);
    ASSERT_NE(instant, LOCAL_TIME_FAILED);
    if (i == 0) {
      first_instant = instant;
      first_result = repeated;
      continue;
    }
    SCOPED_TRACE(i);
    EXPECT_EQ(instant, first_instant);
    EXPECT_EQ(repeated.tm_gmtoff, first_result.tm_gmtoff);
    EXPECT_EQ(repeated.tm_hour, first_result.tm_hour);
    EXPECT_EQ(repeated.tm_min, first_result.tm_min);
  }
}

TEST(LocalTime, UtcWeekdayCountsFromAThursday) {
  EXPECT_EQ(utc_weekday(0), 4);                 // 1970-01-01
  EXPECT_EQ(utc_weekday(86399), 4);
  EXPECT_EQ(utc_weekday(86400), 5);
  EXPECT_EQ(utc_weekday(1167609600), 1);        // 2007-01-01, a Monday
  EXPECT_EQ(utc_weekday(2147483647), 2);        // 2038-01-19, a Tuesday
}

}  // namespace
