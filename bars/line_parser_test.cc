#include "bars/line_parser.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "bars/local_time.h"
#include "tests/test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Field extraction

struct FieldCase {
  std::string text;
  int32_t index;
  char delimiter;
  int status;          // of extract_field
  std::string value;   // what both extract_field and get_field give
};

void PrintTo(const FieldCase &c, std::ostream *os) {
  *os << "text \"" << testing::PrintToString(c.text) << "\" index " << c.index
      << " delimiter '" << c.delimiter << "'";
}

class FieldTable : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldTable, ExtractAndGetAgree) {
  const FieldCase &c = GetParam();
  std::string result;
  int status = extract_field(&result, c.text.data(), static_cast<int32_t>(c.text.size()),
                             c.index, c.delimiter, '\\');
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(result, c.value);
  EXPECT_EQ(get_field(c.text, c.index, c.delimiter), c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldTable,
    testing::Values(
        // An empty text has no field at all.
        FieldCase{"", 0, ',', 0, ""}, FieldCase{"", 1, ',', 0, ""},
        FieldCase{"", -1, ',', 0, ""},
        // No delimiter: the whole text is field 0.
        FieldCase{"abc", 0, ',', 1, "abc"}, FieldCase{"abc", 1, ',', 0, ""},
        FieldCase{"a,b,c", 0, ',', 1, "a"}, FieldCase{"a,b,c", 1, ',', 1, "b"},
        FieldCase{"a,b,c", 2, ',', 1, "c"}, FieldCase{"a,b,c", 3, ',', 0, ""},
        FieldCase{"a,b,c", 100, ',', 0, ""},
        // Empty fields exist: between two delimiters, before a leading one,
        // after a trailing one.
        FieldCase{"a,,c", 1, ',', 1, ""}, FieldCase{"a,,c", 2, ',', 1, "c"},
        FieldCase{",b", 0, ',', 1, ""}, FieldCase{",b", 1, ',', 1, "b"},
        FieldCase{"a,", 1, ',', 1, ""}, FieldCase{"a,", 2, ',', 0, ""},
        FieldCase{",,", 0, ',', 1, ""}, FieldCase{",,", 2, ',', 1, ""},
        FieldCase{",,", 3, ',', 0, ""},
        // An escaped delimiter joins; every escape byte is removed.
        FieldCase{"a\\,b", 0, ',', 1, "a,b"}, FieldCase{"a\\,b", 1, ',', 0, ""},
        // Only the one byte before a delimiter is looked at.
        FieldCase{"a\\\\,b", 0, ',', 1, "a,b"}, FieldCase{"a\\\\,b", 1, ',', 0, ""},
        FieldCase{"a\\b", 0, ',', 1, "ab"}, FieldCase{"ab\\", 0, ',', 1, "ab"},
        FieldCase{"x,a\\b\\", 1, ',', 1, "ab"}, FieldCase{"\\,a", 0, ',', 1, ",a"},
        FieldCase{",\\,", 1, ',', 1, ","}, FieldCase{"a\\,b,c\\,d", 1, ',', 1, "c,d"},
        FieldCase{"\\", 0, ',', 1, ""},
        // The last field keeps the line end.
        FieldCase{"a,b\n", 1, ',', 1, "b\n"}, FieldCase{"a,b\r\n", 1, ',', 1, "b\r\n"},
        // A negative index is field 0.
        FieldCase{"a,b", -1, ',', 1, "a"}, FieldCase{"a,b", INT32_MIN, ',', 1, "a"},
        // Other delimiters, as the date and time are cut.
        FieldCase{"2007.01.02", 0, '.', 1, "2007"}, FieldCase{"2007.01.02", 1, '.', 1, "01"},
        FieldCase{"2007.01.02", 2, '.', 1, "02"}, FieldCase{"2007.01.02", 3, '.', 0, ""},
        FieldCase{"10:30:45", 2, ':', 1, "45"}, FieldCase{"a\\:b:c", 0, ':', 1, "a:b"},
        // A comma is an ordinary byte when cutting at periods.
        FieldCase{"2007.01.02,10:30", 2, '.', 1, "02,10:30"}));

TEST(ExtractField, NullPointerOrZeroLengthFails) {
  std::string result;
  EXPECT_EQ(extract_field(&result, nullptr, 5, 0, ',', '\\'), 0);
  EXPECT_EQ(result, "");
  EXPECT_EQ(extract_field(&result, "a,b", 0, 0, ',', '\\'), 0);
  EXPECT_EQ(result, "");
}

TEST(ExtractField, SeesExactlyItsBytes) {
  const char text[] = "a,b,c";
  std::string result;
  EXPECT_EQ(extract_field(&result, text, 3, 1, ',', '\\'), 1);
  EXPECT_EQ(result, "b");
  result.clear();
  EXPECT_EQ(extract_field(&result, text, 3, 2, ',', '\\'), 0);
  EXPECT_EQ(result, "");

  // The byte before the text is not the text's: a delimiter at position 0
  // separates whatever precedes it in memory.
  const char after_escape[] = "\\,b";
  result.clear();
  EXPECT_EQ(extract_field(&result, after_escape + 1, 2, 0, ',', '\\'), 1);
  EXPECT_EQ(result, "");
  result.clear();
  EXPECT_EQ(extract_field(&result, after_escape + 1, 2, 1, ',', '\\'), 1);
  EXPECT_EQ(result, "b");

  const std::string with_nul("a\0b,c", 5);
  result.clear();
  EXPECT_EQ(extract_field(&result, with_nul.data(), 5, 0, ',', '\\'), 1);
  EXPECT_EQ(result, std::string("a\0b", 3));
}

TEST(ExtractField, EscapeByteIsAParameter) {
  const std::string text = "a/,b\\,c";
  std::string result;
  EXPECT_EQ(extract_field(&result, text.data(), static_cast<int32_t>(text.size()), 0, ',', '/'),
            1);
  EXPECT_EQ(result, "a,b\\");
  result.clear();
  EXPECT_EQ(extract_field(&result, text.data(), static_cast<int32_t>(text.size()), 1, ',', '/'),
            1);
  EXPECT_EQ(result, "c");
}

// ---------------------------------------------------------------------------
// Line parsing

constexpr const char *EXAMPLE_LINE = "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\n";

struct Parsed {
  int status;
  Bar bar;
};

// Parses into a zero-filled bar, as the loader hands it over.
Parsed parse(const std::string &line) {
  Parsed parsed{};
  parsed.status = parse_bar_line(line.c_str(), &parsed.bar);
  return parsed;
}

TEST(ParseBarLine, ExampleLineFillsEveryField) {
  ScopedTimeZone zone("UTC");
  Parsed p = parse(EXAMPLE_LINE);
  ASSERT_EQ(p.status, 0);
  const struct tm &t = p.bar.time;
  EXPECT_EQ(t.tm_year, 107);
  EXPECT_EQ(t.tm_mon, 0);
  EXPECT_EQ(t.tm_mday, 2);
  EXPECT_EQ(t.tm_hour, 10);
  EXPECT_EQ(t.tm_min, 30);
  EXPECT_EQ(t.tm_sec, 0);
  EXPECT_EQ(t.tm_wday, 2);  // a Tuesday
  EXPECT_EQ(t.tm_yday, 1);
  EXPECT_EQ(t.tm_isdst, 0);
  EXPECT_EQ(p.bar.open, 1.3205);
  EXPECT_EQ(p.bar.high, 1.3210);
  EXPECT_EQ(p.bar.low, 1.3200);
  EXPECT_EQ(p.bar.close, 1.3207);
  EXPECT_EQ(p.bar.volume, 25);
  EXPECT_EQ(p.bar.next, nullptr);
}

TEST(ParseBarLine, DoesNotTouchNext) {
  ScopedTimeZone zone("UTC");
  Bar other{};
  Bar bar{};
  bar.next = &other;
  ASSERT_EQ(parse_bar_line(EXAMPLE_LINE, &bar), 0);
  EXPECT_EQ(bar.next, &other);
}

// A successful parse: the stored date and time after carrying, normalised
// under the zone, the weekday of the UTC date and the daylight flag.
struct CalendarCase {
  const char *zone;
  const char *line;
  int year;  // years since 1900
  int mon;
  int mday;
  int hour;
  int min;
  int wday;
  int isdst;
};

const CalendarCase CALENDAR_CASES[] = {
    // 31 April is 1 May, a Tuesday.
    {"UTC", "2007.04.31,10:00,1,1,1,1,1\n", 107, 4, 1, 10, 0, 2, 0},
    // 24:00 is midnight of the next day.
    {"UTC", "2007.01.02,24:00,1,1,1,1,1\n", 107, 0, 3, 0, 0, 3, 0},
    {"UTC", "2007.12.31,24:00,1,1,1,1,1\n", 108, 0, 1, 0, 0, 2, 0},
    {"UTC", "2007.01.01,10:60,1,1,1,1,1\n", 107, 0, 1, 11, 0, 1, 0},
    // Month 13 is January of the next year, month 0 December before.
    {"UTC", "2007.13.01,10:00,1,1,1,1,1\n", 108, 0, 1, 10, 0, 2, 0},
    {"UTC", "2007.00.15,10:00,1,1,1,1,1\n", 106, 11, 15, 10, 0, 5, 0},
    {"UTC", "2007.02.29,10:00,1,1,1,1,1\n", 107, 2, 1, 10, 0, 4, 0},
    // Dashes leave month and day parts 0: 0 December 2006 is 30 November.
    {"UTC", "2007-01-02,10:30,1,1,1,1,1\n", 106, 10, 30, 10, 30, 4, 0},
    // A leading zero is not octal.
    {"UTC", "2007.08.09,08:09,1,1,1,1,1\n", 107, 7, 9, 8, 9, 4, 0},
    // Seconds are ignored.
    {"UTC", "2007.01.02,10:30:45,1,1,1,1,1\n", 107, 0, 2, 10, 30, 2, 0},
    // A fourth date part is ignored; single digits are fine.
    {"UTC", "2007.1.2.99,9:5,1,1,1,1,1\n", 107, 0, 2, 9, 5, 2, 0},
    // Monday midnight, Saturday, Sunday just before midnight.
    {"UTC", "2007.01.01,00:00,1,1,1,1,1\n", 107, 0, 1, 0, 0, 1, 0},
    {"UTC", "2007.01.06,12:00,1,1,1,1,1\n", 107, 0, 6, 12, 0, 6, 0},
    {"UTC", "2007.01.07,23:59,1,1,1,1,1\n", 107, 0, 7, 23, 59, 0, 0},
    // The epoch itself, a Thursday.
    {"UTC", "1970.01.01,00:00\n", 70, 0, 1, 0, 0, 4, 0},
    // Year 1969 passes the year bound and carries to the epoch.
    {"UTC", "1969.12.31,24:00\n", 70, 0, 1, 0, 0, 4, 0},
    // Year 1968 with month 13 is January 1969 after the month carry; day
    // 400 of it is 4 February 1970, a Wednesday.
    {"UTC", "1968.13.400,00:00\n", 70, 1, 4, 0, 0, 3, 0},
    // Month 0 of 2040 is December 2039; 800 days before 30 November 2039
    // is Monday 21 September 2037.
    {"UTC", "2040.00.-800,00:00\n", 137, 8, 21, 0, 0, 1, 0},
    // The last whole minute before 2^31 - 1 seconds, a Tuesday.
    {"UTC", "2038.01.19,03:14\n", 138, 0, 19, 3, 14, 2, 0},

    // Two hours east: Monday 01:00 is Sunday 23:00 UTC, and the stored date
    // stays the line's.
    {"Etc/GMT-2", "2007.01.01,01:00,1,1,1,1,1\n", 107, 0, 1, 1, 0, 0, 0},
    {"Etc/GMT-2", "2007.01.01,02:00,1,1,1,1,1\n", 107, 0, 1, 2, 0, 1, 0},
    // The instant bounds are in UTC: the epoch is 02:00 local.
    {"Etc/GMT-2", "1970.01.01,02:00\n", 70, 0, 1, 2, 0, 4, 0},
    {"Etc/GMT-2", "2038.01.19,05:14\n", 138, 0, 19, 5, 14, 2, 0},

    // Five hours west: Friday 20:00 is Saturday 01:00 UTC.
    {"Etc/GMT+5", "2007.01.05,20:00,1,1,1,1,1\n", 107, 0, 5, 20, 0, 6, 0},
    {"Etc/GMT+5", "2007.01.05,18:59,1,1,1,1,1\n", 107, 0, 5, 18, 59, 5, 0},
    // Sunday 19:00 is Monday 00:00 UTC.
    {"Etc/GMT+5", "2007.01.07,19:00,1,1,1,1,1\n", 107, 0, 7, 19, 0, 1, 0},
    // The epoch falls on 31 December 1969 19:00 local; year 1969 is allowed.
    {"Etc/GMT+5", "1969.12.31,19:00\n", 69, 11, 31, 19, 0, 4, 0},

    // One hour east with daylight saving time: the line's time is read as
    // standard time, so in summer it comes back one hour later, marked as
    // daylight saving time.
    {"Europe/Berlin", "2007.07.02,10:00,1,1,1,1,1\n", 107, 6, 2, 11, 0, 1, 1},
    {"Europe/Berlin", "2007.01.15,10:00,1,1,1,1,1\n", 107, 0, 15, 10, 0, 1, 0},
    // The daylight step carries into the next day, while the weekday stays
    // that of the UTC date (Monday 22:30 UTC).
    {"Europe/Berlin", "2007.07.02,23:30,1,1,1,1,1\n", 107, 6, 3, 0, 30, 1, 1},
};

TEST(ParseBarLine, StoresTheCarriedDateAndTheUtcWeekday) {
  for (const CalendarCase &c : CALENDAR_CASES) {
    SCOPED_TRACE(std::string(c.zone) + ": " + testing::PrintToString(c.line));
    ScopedTimeZone zone(c.zone);
    Parsed p = parse(c.line);
    EXPECT_EQ(p.status, 0);
    const struct tm &t = p.bar.time;
    EXPECT_EQ(t.tm_year, c.year);
    EXPECT_EQ(t.tm_mon, c.mon);
    EXPECT_EQ(t.tm_mday, c.mday);
    EXPECT_EQ(t.tm_hour, c.hour);
    EXPECT_EQ(t.tm_min, c.min);
    EXPECT_EQ(t.tm_sec, 0);
    EXPECT_EQ(t.tm_wday, c.wday);
    EXPECT_EQ(t.tm_isdst, c.isdst);
  }
}

TEST(ParseBarLine, OnlyDateAndTimeGivesZeroPricesAndVolume) {
  ScopedTimeZone zone("UTC");
  for (const char *line : {"2007.01.02,10:30\n", "2007.01.02,10:30"}) {
    SCOPED_TRACE(testing::PrintToString(line));
    Parsed p = parse(line);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.bar.time.tm_hour, 10);
    EXPECT_EQ(p.bar.time.tm_min, 30);
    EXPECT_EQ(p.bar.open, 0.0);
    EXPECT_EQ(p.bar.high, 0.0);
    EXPECT_EQ(p.bar.low, 0.0);
    EXPECT_EQ(p.bar.close, 0.0);
    EXPECT_EQ(p.bar.volume, 0);
  }
}

TEST(ParseBarLine, NumberFields) {
  ScopedTimeZone zone("UTC");
  // The line end after the volume, extra fields and text that is not a
  // number change nothing beyond what the decimal conversions read.
  for (const char *line : {"2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25",
                           "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\r\n",
                           "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25,99,x\n",
                           "2007.01.02,10:30, 1.3205,1.3210x,+1.3200,13207e-4,0025 \n"}) {
    SCOPED_TRACE(testing::PrintToString(line));
    Parsed p = parse(line);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.bar.open, 1.3205);
    EXPECT_EQ(p.bar.high, 1.3210);
    EXPECT_EQ(p.bar.low, 1.3200);
    EXPECT_EQ(p.bar.close, 1.3207);
    EXPECT_EQ(p.bar.volume, 25);
  }
  Parsed p = parse("2007.01.02,10:30,abc,-1.5,,.5,-7\n");
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.bar.open, 0.0);
  EXPECT_EQ(p.bar.high, -1.5);
  EXPECT_EQ(p.bar.low, 0.0);
  EXPECT_EQ(p.bar.close, 0.5);
  EXPECT_EQ(p.bar.volume, -7);
}

TEST(ParseBarLine, EscapedCommaBetweenDateAndTimeShiftsTheFields) {
  ScopedTimeZone zone("UTC");
  // Field 0 becomes "2007.01.02,10:30": the day reads 2 from "02,10:30", the
  // time comes from the opening price "1.3205" (hour 1, minute 0), and every
  // later value from the field after its own.
  Parsed p = parse("2007.01.02\\,10:30,1.3205,1.3210,1.3200,1.3207,25\n");
  ASSERT_EQ(p.status, 0);
  EXPECT_EQ(p.bar.time.tm_year, 107);
  EXPECT_EQ(p.bar.time.tm_mon, 0);
  EXPECT_EQ(p.bar.time.tm_mday, 2);
  EXPECT_EQ(p.bar.time.tm_hour, 1);
  EXPECT_EQ(p.bar.time.tm_min, 0);
  EXPECT_EQ(p.bar.open, 1.3210);
  EXPECT_EQ(p.bar.high, 1.3200);
  EXPECT_EQ(p.bar.low, 1.3207);
  EXPECT_EQ(p.bar.close, 25.0);
  EXPECT_EQ(p.bar.volume, 0);

  Parsed eighth = parse("2007.01.02\\,10:30,1.3205,1.3210,1.3200,1.3207,25,77\n");
  ASSERT_EQ(eighth.status, 0);
  EXPECT_EQ(eighth.bar.close, 25.0);
  EXPECT_EQ(eighth.bar.volume, 77);
}

// A failed parse: what it leaves in the bar, the values of the line with
// months carried into the year, and the weekday, yday, seconds and isdst
// still 0.
struct FailureCase {
  const char *zone;
  const char *line;
  int year;
  int mon;
  int mday;
  int hour;
  int min;
};

const FailureCase FAILURE_CASES[] = {
    // Year part 0 and month part 0: month -1 carries into year -1901.
    {"UTC", "", -1901, 11, 0, 0, 0},
    {"UTC", "\n", -1901, 11, 0, 0, 0},
    {"UTC", "\r\n", -1901, 11, 0, 0, 0},
    {"UTC", "Date,Time,Open,High,Low,Close,Volume\n", -1901, 11, 0, 0, 0},
    // A two-digit year is a year of the first century.
    {"UTC", "07.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\n", -1893, 0, 2, 10, 30},
    {"UTC", "07.14.02,10:30\n", -1892, 1, 2, 10, 30},
    // The year bounds apply after the month carry.
    {"UTC", "2039.13.01,00:00\n", 140, 0, 1, 0, 0},
    {"UTC", "2040.14.05,10:30\n", 141, 1, 5, 10, 30},
    {"UTC", "2040.01.-800,00:00\n", 140, 0, -800, 0, 0},
    {"UTC", "1968.12.400,00:00\n", 68, 11, 400, 0, 0},
    // Years 1969 and 2039 pass, but the instant is out of range.
    {"UTC", "1969.12.31,23:59\n", 69, 11, 31, 23, 59},
    {"UTC", "1970.00.01,00:00\n", 69, 11, 1, 0, 0},
    {"UTC", "2038.01.19,03:15\n", 138, 0, 19, 3, 15},
    {"UTC", "2039.06.01,00:00\n", 139, 5, 1, 0, 0},
    // The instant bounds are in UTC: two hours east, the epoch is 02:00
    // local and the last minute 05:14; five hours west, the epoch is 19:00
    // local on 31 December 1969.
    {"Etc/GMT-2", "1970.01.01,01:59\n", 70, 0, 1, 1, 59},
    {"Etc/GMT-2", "2038.01.19,05:15\n", 138, 0, 19, 5, 15},
    {"Etc/GMT+5", "1969.12.31,18:59\n", 69, 11, 31, 18, 59},
};

TEST(ParseBarLine, FailureLeavesMonthsCarriedAndWeekdayZero) {
  for (const FailureCase &c : FAILURE_CASES) {
    SCOPED_TRACE(std::string(c.zone) + ": " + testing::PrintToString(c.line));
    ScopedTimeZone zone(c.zone);
    Parsed p = parse(c.line);
    EXPECT_NE(p.status, 0);
    const struct tm &t = p.bar.time;
    EXPECT_EQ(t.tm_year, c.year);
    EXPECT_EQ(t.tm_mon, c.mon);
    EXPECT_EQ(t.tm_mday, c.mday);
    EXPECT_EQ(t.tm_hour, c.hour);
    EXPECT_EQ(t.tm_min, c.min);
    EXPECT_EQ(t.tm_sec, 0);
    EXPECT_EQ(t.tm_wday, 0);
    EXPECT_EQ(t.tm_yday, 0);
    EXPECT_EQ(t.tm_isdst, 0);
  }
}

TEST(ParseBarLine, FailureStillStoresThePrices) {
  ScopedTimeZone zone("UTC");
  Parsed p = parse("07.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\n");
  EXPECT_NE(p.status, 0);
  EXPECT_EQ(p.bar.open, 1.3205);
  EXPECT_EQ(p.bar.close, 1.3207);
  EXPECT_EQ(p.bar.volume, 25);
}

// The instant bounds to the second, which a bar line (seconds always 0)
// cannot reach.
TEST(ConvertLocalTime, InstantBoundsToTheSecond) {
  ScopedTimeZone zone("UTC");
  auto make = [](int year, int mon, int mday, int hour, int min, int sec) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
  };
  struct tm last = make(2038, 1, 19, 3, 14, 7);
  EXPECT_EQ(convert_local_time(&last), INT64_C(2147483647));
  EXPECT_EQ(last.tm_wday, 2);

  struct tm after = make(2038, 1, 19, 3, 14, 8);
  EXPECT_EQ(convert_local_time(&after), LOCAL_TIME_FAILED);
  EXPECT_EQ(after.tm_sec, 8);
  EXPECT_EQ(after.tm_wday, 0);

  struct tm epoch = make(1970, 1, 1, 0, 0, 0);
  EXPECT_EQ(convert_local_time(&epoch), 0);

  struct tm before = make(1969, 12, 31, 23, 59, 59);
  EXPECT_EQ(convert_local_time(&before), LOCAL_TIME_FAILED);
  EXPECT_EQ(before.tm_year, 69);
  EXPECT_EQ(before.tm_mday, 31);
}

}  // namespace
