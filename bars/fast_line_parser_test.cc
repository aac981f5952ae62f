// The fast line parser and loader against the straightforward ones: for every
// input the same numbers, the same bars member for member (prices as bit
// patterns, tm_gmtoff and tm_zone included), the same status, and for a
// whole file the same list or the same failure report.
#include "bars/fast_line_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bars/bar_file.h"
#include "bars/line_parser.h"
#include "bars/local_time.h"
#include "tests/test_support.h"

namespace {

// Both parsers on one line, the fast one through *memo; "" when they agree.
std::string parse_difference(HourMemo *memo, const std::string &line) {
  Bar expected = {};
  Bar actual = {};
  int expected_status = parse_bar_line(line.c_str(), &expected);
  int actual_status = parse_bar_line_fast(memo, line.c_str(), &actual);
  std::string out;
  if ((expected_status == 0) != (actual_status == 0)) {
    out = "status expected " + std::to_string(expected_status) + " got " +
          std::to_string(actual_status) + "; ";
  }
  return out + bar_difference(expected, actual);
}

// ---------------------------------------------------------------------------
// Number conversions

// Each text is offered as a byte range inside a larger buffer, with digits
// right before and right after it, so that a conversion that looks beyond
// its range shows.
const char *const NUMBER_TEXTS[] = {
    "", " ", "0", "5", "-5", "+5", " 5", "  \t-7", "\n3", "-", "+", ".", "-.", "+.5",
    "00012", "000000000000000000000000000042", "123456789", "1234567890", "999999999",
    "1000000000", "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295",
    "4294967296", "4294967297", "9223372036854775807", "9223372036854775808",
    "-9223372036854775809", "99999999999999999999999999",
    // Hexadecimal, exponent, infinity and not-a-number forms, which the C conversion reads.
    "0x1p3", "0X1P3", "0x10", "0x", "0x.8", "1e5", "1E5", "1e", "1e+", "1e-3", "1.5e-3",
    "2.5E+2", "5.e3", ".5e1", "inf", "-inf", "INFINITY", "nan", "NaN(123)", "1p3", "1x",
    // Plain decimals around the direct conversion's limits.
    ".5", "5.", "5..", "-0.0", "-0", "0.0", "0.", ".0", "1.5.3", "1,5", "12abc", "1 2",
    "1.3205", "1.184300", "157.12", "119.01", "0.1", "0.3", "0.7", "2.675", "1.0000001",
    "9007199254740991", "9007199254740992", "9007199254740993", "9007199254740993.0",
    "9007199254740992.5", "900719925474099.25", "900719925474099.3",
    "18446744073709551615", "18446744073709551616", "1234567890123456789",
    "12345678901234567890", "0000000000000000005.", "0000000000000000005.5",
    "0.000000000000000001", "0.0000000000000000001", "0.00000000000000000001",
    "1.2345678901234567890123", "1.23456789012345678901234567", "0.1234567890123456789012",
    "0.12345678901234567890123", "3.14159265358979323846264338327950288",
    "0.0000000000000000000000001", "123.4567890123456789",
    // Line ends and blanks after the number.
    "1.184300\r\n", "1.1843\n", "1.1843\r", "25\r\n", "25\n", "25 ", "\r\n", "\n", "-\n",
    "1.5\t", "7e\n"};

TEST(FastNumbers, AgreeWithCConversionsOnTrickyRanges) {
  for (const char *text : NUMBER_TEXTS) {
    std::string value(text);
    std::string buffer = "987" + value + "654.321e9";
    const char *begin = buffer.data() + 3;
    const char *end = begin + value.size();
    SCOPED_TRACE(testing::PrintToString(value));
    EXPECT_EQ(read_int(begin, end), atoi(value.c_str()));
    EXPECT_EQ(read_long(begin, end), atol(value.c_str()));
    double expected = atof(value.c_str());
    double actual = read_double(begin, end);
    EXPECT_EQ(bits_of(actual), bits_of(expected))
        << "expected " << describe_double(expected) << " got " << describe_double(actual);
  }
}

TEST(FastNumbers, AgreeWithCConversionsOnRandomTexts) {
  // Short texts over the bytes that matter to a number, plus plain decimals
  // of every length around the limits of the direct conversion.
  const std::string alphabet = "0123456789000111999..--+eExXp \r\ni";
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 200000; ++i) {
    std::string value;
    if (i % 2 == 0) {
      size_t length = rng() % 12;
      for (size_t k = 0; k < length; ++k) value += alphabet[rng() % alphabet.size()];
    } else {
      size_t whole = rng() % 18;
      size_t fraction = rng() % 24;
      for (size_t k = 0; k < whole; ++k) value += static_cast<char>('0' + rng() % 10);
      if (rng() % 8 != 0) value += '.';
      for (size_t k = 0; k < fraction; ++k) value += static_cast<char>('0' + rng() % 10);
    }
    std::string buffer = "9" + value + "9";
    const char *begin = buffer.data() + 1;
    const char *end = begin + value.size();
    double expected = atof(value.c_str());
    double actual = read_double(begin, end);
    ASSERT_EQ(read_int(begin, end), atoi(value.c_str())) << testing::PrintToString(value);
    ASSERT_EQ(read_long(begin, end), atol(value.c_str())) << testing::PrintToString(value);
    ASSERT_EQ(bits_of(actual), bits_of(expected))
        << testing::PrintToString(value) << ": expected " << describe_double(expected)
        << " got " << describe_double(actual);
  }
}

// ---------------------------------------------------------------------------
// Single lines

const char *const TRICKY_LINES[] = {
    "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\n",
    "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\r\n",
    "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25",
    "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\r",
    "2006.02.27,17:00,1.184300,1.184700,1.184200,1.184500,88\n",
    "2007.01.02,07:00,157.12,157.12,157.10,157.10,8\n",
    // Escapes: the line goes whole to the straightforward parser.
    "2007.01.02\\,10:30,1.3205,1.3210,1.3200,1.3207,25\n",
    "2007.01.02\\,10:30,1.3205,1.3210,1.3200,1.3207,25,77\n",
    "2007.01.02,10:30,1.32\\05,1.3210,1.3200,1.3207,25\n",
    "2007.01.02,10\\:30,1.3205,1.3210,1.3200,1.3207,25\n",
    "2007\\.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\n",
    "2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\\\n",
    "\\2007.01.02,10:30,1,2,3,4,5\n",
    // Missing and extra fields.
    "2007.01.02,10:30\n", "2007.01.02,10:30", "2007.01.02\n", "2007.01.02,10:30,1.5\n",
    "2007.01.02,10:30,1.5,1.6,1.4,1.55\n", "2007.01.02,10:30,,,,,\n",
    "2007.01.02,10:30,1,2,3,4,5,6,7,8\n", "2007.01.02,,1,2,3,4,5\n", ",10:30,1,2,3,4,5\n",
    "2007.01,10:30,1,2,3,4,5\n", "2007..02,10:30,1,2,3,4,5\n", "2007.01.02.05,10:30,1,2,3,4,5\n",
    "2007.01.02,10,1,2,3,4,5\n", "2007.01.02,:30,1,2,3,4,5\n", ",,,,,,\n",
    // Headers, empty lines and words.
    "", "\n", "\r\n", " \n", "Date,Time,Open,High,Low,Close,Volume\n",
    "<DATE>,<TIME>,<OPEN>,<HIGH>,<LOW>,<CLOSE>,<VOL>\r\n", "hello\n",
    // Carries.
    "2007.04.31,10:00,1,2,3,4,5\n", "2007.02.29,10:00,1,2,3,4,5\n", "2008.02.29,10:00,1,2,3,4,5\n",
    "2007.02.31,23:59,1,2,3,4,5\n", "2007.01.02,24:00,1,2,3,4,5\n", "2007.12.31,24:00,1,2,3,4,5\n",
    "2007.01.02,23:60,1,2,3,4,5\n", "2007.01.02,10:99,1,2,3,4,5\n", "2007.01.02,25:00,1,2,3,4,5\n",
    "2007.01.02,-1:30,1,2,3,4,5\n", "2007.01.02,10:-1,1,2,3,4,5\n", "2007.13.01,10:00,1,2,3,4,5\n",
    "2007.00.15,10:00,1,2,3,4,5\n", "2007.-1.15,10:00,1,2,3,4,5\n", "2007.25.15,10:00,1,2,3,4,5\n",
    "2007.01.00,10:00,1,2,3,4,5\n", "2007.01.32,10:00,1,2,3,4,5\n", "2007.03.00,00:00,1,2,3,4,5\n",
    "2007.01.99999,10:00,1,2,3,4,5\n", "2007.01.02,10:99999,1,2,3,4,5\n",
    "2007.01.02,99999:00,1,2,3,4,5\n", "2007.1000000000.02,10:00,1,2,3,4,5\n",
    "2007-01-02,10:30,1,2,3,4,5\n", "2007/01/02,10:30,1,2,3,4,5\n",
    // Seconds, two-digit years, leading zeros and blanks.
    "2007.01.02,10:30:45,1,2,3,4,5\n", "2007.01.02,10:30:00:12,1,2,3,4,5\n",
    "07.01.02,10:30,1,2,3,4,5\n", "99.12.31,10:30,1,2,3,4,5\n", "2007.08.08,08:09,1,2,3,4,5\n",
    "02007.001.002,010:030,1,2,3,4,5\n", " 2007. 01. 02, 10: 30,1,2,3,4,5\n",
    "+2007.+01.+02,+10:+30,1,2,3,4,5\n", "2007.01.02 ,10:30 ,1,2,3,4,5\n",
    "2007.01.02,10.30,1,2,3,4,5\n",
    // The range of the conversion: 1969 to 2039, and instants from the epoch on.
    "1969.12.31,23:59,1,2,3,4,5\n", "1970.01.01,00:00,1,2,3,4,5\n", "1970.01.01,00:59,1,2,3,4,5\n",
    "1970.01.01,01:00,1,2,3,4,5\n", "1970.01.01,02:00,1,2,3,4,5\n",
    "1969.12.31,19:00,1,2,3,4,5\n", "1968.12.31,23:59,1,2,3,4,5\n",
    "2038.01.19,03:14,1,2,3,4,5\n", "2038.01.19,03:15,1,2,3,4,5\n",
    "2038.01.19,04:14,1,2,3,4,5\n", "2038.01.18,22:14,1,2,3,4,5\n",
    "2039.12.31,23:59,1,2,3,4,5\n", "2040.01.01,00:00,1,2,3,4,5\n", "1900.01.01,00:00,1,2,3,4,5\n",
    "1970.00.01,00:00,1,2,3,4,5\n", "2039.13.01,00:00,1,2,3,4,5\n",
    "99999999999.01.01,00:00,1,2,3,4,5\n", "-2147483648.01.01,00:00,1,2,3,4,5\n",
    "2147483647.01.01,00:00,1,2,3,4,5\n", "2007.2147483647.01,00:00,1,2,3,4,5\n",
    "2007.-2147483648.01,00:00,1,2,3,4,5\n",
    // Daylight-saving changes of Europe and North America.
    "2007.03.25,01:59,1,2,3,4,5\n", "2007.03.25,02:00,1,2,3,4,5\n", "2007.03.25,02:30,1,2,3,4,5\n",
    "2007.03.25,03:00,1,2,3,4,5\n", "2007.10.28,01:30,1,2,3,4,5\n", "2007.10.28,02:30,1,2,3,4,5\n",
    "2007.10.28,03:30,1,2,3,4,5\n", "2007.03.11,02:30,1,2,3,4,5\n", "2007.11.04,01:30,1,2,3,4,5\n",
    "2007.07.15,10:00,1,2,3,4,5\n",
    // Number forms in the prices and the volume.
    "2007.01.02,10:30,0x1p3,1e5,.5,5.,-0.0\n", "2007.01.02,10:30,1,2,3,4,4294967297\n",
    "2007.01.02,10:30,1,2,3,4,-25\n", "2007.01.02,10:30,1,2,3,4,99999999999999999999\n",
    "2007.01.02,10:30,1,2,3,4,2147483648\n", "2007.01.02,10:30,1,2,3,4,0x20\n",
    "2007.01.02,10:30,1,2,3,4,25.9\n", "2007.01.02,10:30,1,2,3,4, 25\r\n",
    "2007.01.02,10:30,9007199254740993,1.2345678901234567890123,-1.5,inf,7\n",
    "2007.01.02,10:30,nan,-inf,1e400,1e-400,7\n",
    "2007.01.02,10:30,1.32050000000000000000000001,0.00000000000000000000001,1,1,1\n",
    "2007.01.02,10:30,1.3205\r,1.3210\n,1.3200,1.3207,25\n",
    // The plain form's edges: digits of a price (15 and 16; eight before or
    // after the point), of the volume (7 to 10), the date's and clock's
    // widths, points at either end of a price.
    "2007.01.02,10:30,123456789.012345,1.2,1.1,1.15,7\n",
    "2007.01.02,10:30,1234567890.123456,1.2,1.1,1.15,7\n",
    "2007.01.02,10:30,123456789012345,1234567890123456,96.48064786969077,1,7\n",
    "2007.01.02,10:30,12345678.5,1.12345678,1234567.1234567,1.1234567,7\n",
    "2007.01.02,10:30,0.00000001,00000000.1,99999999,0000000000000001,7\n",
    "2007.01.02,10:30,1,2,3,4,1234567\n", "2007.01.02,10:30,1,2,3,4,12345678\n",
    "2007.01.02,10:30,1,2,3,4,123456789\n", "2007.01.02,10:30,1,2,3,4,1234567890\n",
    "2007.01.02,10:30,.5,5.,1.,.25,7\n", "2007.01.02,10:30,1..5,2,3,4,7\n",
    "2007.01.02,10:30,1.5.,2,3,4,7\n", "2007.01.02,10:30,.,2,3,4,7\n",
    "7.1.2,1:3,1,2,3,4,5\n", "2007.1.02,10:30,1,2,3,4,5\n", "2007.01.2,10:30,1,2,3,4,5\n",
    "2007.01.02,1:30,1,2,3,4,5\n", "2007.01.02,10:3,1,2,3,4,5\n", "2007.01.02,10:30,1,2,3,4,\n",
    "2007.01.02,10:30,1,2,3,4,5,\n", "2007.01.02,10:30,1,2,3,4,5 \n", "2007.01.02,10:30,1,2,3,4,5\t\n",
    "2007:01:02,10.30,1,2,3,4,5\n", "2007.01.02;10:30,1,2,3,4,5\n",
    // Longer than a line buffer.
    "2007.01.02,10:30,1.32050000000000000000000000000000000000000000000000000000000000000000"
    "00000000001,1.3210,1.3200,1.3207,25\n",
};

TEST(FastLineParser, AgreesOnTrickyLines) {
  for (const char *zone : {"UTC", "Europe/Berlin", "America/New_York", "Etc/GMT-2"}) {
    ScopedTimeZone scoped(zone);
    // Every line once with a fresh memo, and all of them in turn through one.
    HourMemo shared = {};
    for (const char *line : TRICKY_LINES) {
      HourMemo fresh = {};
      EXPECT_EQ(parse_difference(&fresh, line), "")
          << zone << ", fresh memo: " << testing::PrintToString(std::string(line));
      EXPECT_EQ(parse_difference(&shared, line), "")
          << zone << ", shared memo: " << testing::PrintToString(std::string(line));
    }
  }
}

// ---------------------------------------------------------------------------
// Random lines

std::string random_price(std::mt19937_64 &rng) {
  int decimals = 1 + static_cast<int>(rng() % 7);
  long whole = rng() % 4 == 0 ? static_cast<long>(rng() % 200) : static_cast<long>(rng() % 3);
  long scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  long fraction = static_cast<long>(rng() % static_cast<uint64_t>(scale));
  char text[64];
  switch (rng() % 16) {
    case 0:  // no fraction at all
      snprintf(text, sizeof text, "%ld", whole);
      break;
    case 1:  // a trailing point
      snprintf(text, sizeof text, "%ld.", whole);
      break;
    default:
      snprintf(text, sizeof text, "%ld.%0*ld", whole, decimals, fraction);
  }
  return text;
}

// Raw parts of a line's date and time, written as they are.
struct RawTime {
  long year, month, day, hour, minute;
};

std::string format_line(const RawTime &t, std::mt19937_64 &rng) {
  std::string line;
  char part[160];
  if (rng() % 50 == 0) {
    snprintf(part, sizeof part, "%02ld.%02ld.%02ld,%02ld:%02ld", t.year % 100, t.month, t.day,
             t.hour, t.minute);
  } else {
    snprintf(part, sizeof part, "%04ld.%02ld.%02ld,%02ld:%02ld", t.year, t.month, t.day, t.hour,
             t.minute);
  }
  line = part;
  if (rng() % 40 == 0) line += ":" + std::to_string(rng() % 60);
  for (int i = 0; i < 4; ++i) line += "," + random_price(rng);
  line += "," + std::to_string(rng() % 2000);
  switch (rng() % 8) {
    case 0:
      line += "\r\n";
      break;
    case 1:
      break;
    default:
      line += "\n";
  }
  return line;
}

// A time near the regular range with, now and then, a part out of range.
RawTime random_raw_time(std::mt19937_64 &rng) {
  RawTime t;
  t.year = 1969 + static_cast<long>(rng() % 72);
  t.month = 1 + static_cast<long>(rng() % 12);
  t.day = 1 + static_cast<long>(rng() % 28);
  t.hour = static_cast<long>(rng() % 24);
  t.minute = static_cast<long>(rng() % 60);
  switch (rng() % 24) {
    case 0:
      t.month = static_cast<long>(rng() % 2 == 0 ? 0 : 13 + rng() % 3);
      break;
    case 1:
      t.day = static_cast<long>(rng() % 2 == 0 ? 0 : 29 + rng() % 4);
      break;
    case 2:
      t.hour = static_cast<long>(rng() % 2 == 0 ? 24 : 25 + rng() % 10);
      break;
    case 3:
      t.minute = static_cast<long>(rng() % 2 == 0 ? 60 : 61 + rng() % 100);
      break;
    case 4:
      t.hour = -1;
      break;
    case 5:
      t.minute = -1 - static_cast<long>(rng() % 30);
      break;
  }
  return t;
}

TEST(FastLineParser, AgreesOnRandomLinesInManyZones) {
  for (const char *zone : {"UTC", "Etc/GMT-2", "Europe/Berlin", "America/New_York"}) {
    ScopedTimeZone scoped(zone);
    std::mt19937_64 rng(7'000'001);
    HourMemo memo = {};
    int lines = 0;
    while (lines < 40000) {
      // Runs of bars a few minutes apart, as in a file, between jumps to
      // random times; the run steps over hour and day ends as raw parts do.
      RawTime t = random_raw_time(rng);
      int run = 1 + static_cast<int>(rng() % 150);
      long step = 1 + static_cast<long>(rng() % 7);
      for (int i = 0; i < run; ++i, ++lines) {
        std::string line = format_line(t, rng);
        std::string difference = parse_difference(&memo, line);
        ASSERT_EQ(difference, "") << zone << ": " << testing::PrintToString(line);
        t.minute += step;
        switch (rng() % 64) {
          case 0:   // a gap of hours, as where a file has no bars
            t.hour += 2 + static_cast<long>(rng() % 8);
            break;
          case 1:   // a line out of order
            t.hour -= 1 + static_cast<long>(rng() % 3);
            if (t.hour < 0) t.hour = 0;
            break;
        }
        if (t.hour >= 24 && t.hour < 40 && rng() % 4 != 0) {
          t.hour -= 24;
          ++t.day;
        }
        if (t.minute >= 60 && rng() % 10 != 0) {
          t.minute -= 60;
          if (++t.hour >= 24 && rng() % 10 != 0) {
            t.hour = 0;
            if (++t.day > 28) {
              t.day = 1;
              if (++t.month > 12) {
                t.month = 1;
                ++t.year;
              }
            }
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Every minute around the daylight-saving changes

struct Window {
  const char *zone;
  int year, month, day;   // the first day of the window
  int days;
};

// Two days on each side of every change of 2006 and 2007 in Berlin and New
// York; the first and the last instants of the conversion's range; a zone
// whose offset is not whole hours at the epoch, and one whose summer time is
// half an hour; a summer between two standard offsets, where mktime's
// search takes one or the other from hour to hour, and a change back of
// three hours, which repeats a day's evening.
const Window WINDOWS[] = {
    {"Europe/Berlin", 2006, 3, 25, 3},     {"Europe/Berlin", 2006, 10, 28, 3},
    {"Europe/Berlin", 2007, 3, 24, 3},     {"Europe/Berlin", 2007, 10, 27, 3},
    {"America/New_York", 2006, 4, 1, 3},   {"America/New_York", 2006, 10, 28, 3},
    {"America/New_York", 2007, 3, 10, 3},  {"America/New_York", 2007, 11, 3, 3},
    {"UTC", 1969, 12, 31, 2},              {"UTC", 2038, 1, 18, 2},
    {"Etc/GMT-2", 1969, 12, 31, 2},        {"Etc/GMT-2", 2038, 1, 18, 2},
    {"Europe/Berlin", 1969, 12, 31, 2},    {"Europe/Berlin", 2038, 1, 18, 2},
    {"America/New_York", 1969, 12, 31, 2}, {"America/New_York", 2038, 1, 18, 2},
    {"Asia/Kolkata", 1969, 12, 31, 2},     {"Australia/Lord_Howe", 2007, 3, 24, 3},
    {"Australia/Lord_Howe", 2007, 10, 27, 3}, {"Australia/Lord_Howe", 2007, 1, 10, 1},
    {"America/Cambridge_Bay", 2000, 7, 22, 3}, {"Antarctica/Casey", 2010, 3, 3, 3},
};

// convert_local_time_memo through *memo against convert_local_time on the same
// raw parts; "" when instant and every member agree.
std::string convert_difference(HourMemo *memo, int year, int month, int day, int hour,
                               int minute) {
  struct tm expected = {};
  expected.tm_year = year - 1900;
  expected.tm_mon = month - 1;
  expected.tm_mday = day;
  expected.tm_hour = hour;
  expected.tm_min = minute;
  struct tm actual = expected;
  int64_t expected_instant = convert_local_time(&expected);
  int64_t actual_instant = convert_local_time_memo(memo, &actual);
  std::string out;
  if (expected_instant != actual_instant) {
    out = "instant expected " + std::to_string(expected_instant) + " got " +
          std::to_string(actual_instant) + "; ";
  }
  return out + tm_difference(expected, actual);
}

struct RawMinute {
  int day, hour, minute;
};

TEST(FastLineParser, AgreesOnEveryMinuteAroundTimeChanges) {
  for (const Window &window : WINDOWS) {
    ScopedTimeZone scoped(window.zone);
    // Every minute of the window in file order, with now and then a minute
    // or hour out of range, which must not disturb a memo.
    std::vector<RawMinute> minutes;
    int step = 0;
    for (int d = 0; d < window.days; ++d) {
      int day = window.day + d;   // may run past the month: a carry
      for (int hour = 0; hour <= 24; ++hour) {
        for (int minute = 0; minute <= 60; ++minute) {
          bool regular = hour < 24 && minute < 60;
          if (regular || ++step % 5 == 0) minutes.push_back({day, hour, minute});
        }
      }
    }
    // One memo sees every minute in order, others every 7th minute (the next
    // hour mostly), every 97th (hours skipped within the day), every minute
    // backwards (the previous hour), and one sees whole lines.
    struct Order {
      const char *name;
      size_t stride;
      bool backwards;
    };
    const Order orders[] = {{"every minute", 1, false},
                            {"every 7th minute", 7, false},
                            {"every 97th minute", 97, false},
                            {"backwards", 1, true}};
    auto where = [&](const RawMinute &m) {
      char text[96];
      snprintf(text, sizeof text, "%s %04d.%02d.%02d %02d:%02d", window.zone, window.year,
               window.month, m.day, m.hour, m.minute);
      return std::string(text);
    };
    for (const Order &order : orders) {
      HourMemo memo = {};
      for (size_t i = 0; i < minutes.size(); i += order.stride) {
        const RawMinute &m = minutes[order.backwards ? minutes.size() - 1 - i : i];
        ASSERT_EQ(convert_difference(&memo, window.year, window.month, m.day, m.hour, m.minute),
                  "")
            << where(m) << " (" << order.name << ")";
      }
    }
    HourMemo memo = {};
    for (const RawMinute &m : minutes) {
      char line[96];
      snprintf(line, sizeof line, "%04d.%02d.%02d,%02d:%02d,1.2,1.3,1.1,1.25,9\n", window.year,
               window.month, m.day, m.hour, m.minute);
      ASSERT_EQ(parse_difference(&memo, line), "") << where(m) << " (lines)";
    }
  }
}

// ---------------------------------------------------------------------------
// Whole files

struct Load {
  ListPtr list;
  std::string err;
};

Load load_with(BarList *(*loader)(const char *, const LoadHooks &, const KeptYears &),
               const std::string &path) {
  testing::internal::CaptureStderr();
  BarList *list = loader(path.c_str(), DEFAULT_LOAD_HOOKS, BUILTIN_YEARS);
  std::string err = testing::internal::GetCapturedStderr();
  return Load{ListPtr(list), err};
}

void expect_same_load(const std::string &path, const std::string &label) {
  Load expected = load_with(load_bar_file, path);
  Load actual = load_with(load_bar_file_fast, path);
  EXPECT_EQ(actual.err, expected.err) << label;
  ASSERT_EQ(actual.list == nullptr, expected.list == nullptr) << label;
  if (expected.list != nullptr) {
    EXPECT_EQ(bar_count(*actual.list), bar_count(*expected.list)) << label;
    EXPECT_EQ(list_difference(*expected.list, *actual.list), "") << label;
  }
}

TEST(FastLoader, AgreesOnEveryRealDataFile) {
  std::vector<std::string> files = shared_data_files();
  if (files.empty()) GTEST_SKIP() << "no real data files in " SHARED_DATA_DIR;
  for (const char *zone : {"UTC", "Europe/Berlin"}) {
    ScopedTimeZone scoped(zone);
    for (const std::string &path : files) {
      Load expected = load_with(load_bar_file, path);
      Load actual = load_with(load_bar_file_fast, path);
      std::string label = std::string(zone) + " " + path;
      ASSERT_NE(expected.list, nullptr) << label << ": " << expected.err;
      ASSERT_NE(actual.list, nullptr) << label << ": " << actual.err;
      EXPECT_EQ(actual.err, expected.err) << label;
      EXPECT_GT(bar_count(*expected.list), 0u) << label;
      EXPECT_EQ(bar_count(*actual.list), bar_count(*expected.list)) << label;
      EXPECT_EQ(list_difference(*expected.list, *actual.list), "") << label;
    }
  }
}

std::string valid_line(const char *date, const char *time) {
  return std::string(date) + "," + time + ",1.3205,1.3210,1.3200,1.3207,25\n";
}

TEST(FastLoader, AgreesOnFixtures) {
  std::string good = valid_line("2007.01.02", "10:00") + valid_line("2007.01.02", "10:01") +
                     valid_line("2007.01.02", "11:59") + valid_line("2007.01.03", "00:00");
  std::string long_line = "2007.01.02,10:02,1.3205,1.3210,1.3200,1.3207,25";
  long_line += std::string(79 - long_line.size(), ' ');
  struct Fixture {
    const char *name;
    std::string bytes;
  };
  const Fixture fixtures[] = {
      {"header line", "Date,Time,Open,High,Low,Close,Volume\n" + good},
      {"header after bars", good + "Date,Time,Open,High,Low,Close,Volume\n" + good},
      {"empty line", good + "\n" + good},
      {"empty line with CR-LF", good + "\r\n" + good},
      {"last line a word without line feed", good + "end"},
      {"line of 79 characters", good + long_line + "\n" + good},
      {"line of 78 characters", good + long_line.substr(1) + "\n" + good},
      {"line of 200 characters", good + std::string(200, '7') + "\n"},
      {"two-digit year", good + "07.01.02,10:00,1,2,3,4,5\n"},
      {"zero bytes", ""},
      {"only 2008", valid_line("2008.01.02", "10:00") + valid_line("2008.06.02", "10:00")},
      {"weekend, years and hours dropped",
       valid_line("2007.01.06", "10:00") + valid_line("1998.12.31", "10:00") +
           valid_line("2007.12.31", "23:59") + valid_line("2007.12.31", "24:00") +
           valid_line("1999.01.01", "00:00") + valid_line("2007.01.02", "10:60")},
      {"CR-LF line ends", "2007.01.02,10:00,1,2,3,4,5\r\n2007.01.02,10:01,1,2,3,4,5\r\n"},
      {"lone CR", "2007.01.02,10:00,1,2,3,4,5\r2007.01.02,10:01,1,2,3,4,5\n"},
      {"end-of-data byte", good + "\x1a" + "garbage\n"},
      {"null byte in a line", good + std::string("2007.01.02,10:00,1.5\0,2,3,4,5\n", 31) + good},
      {"escaped comma", good + "2007.01.02\\,10:00,1,2,3,4,5\n" + good},
      {"carries", valid_line("2007.04.31", "10:00") + valid_line("2007.13.01", "10:00") +
                      valid_line("2007.02.30", "23:30") + valid_line("2007.03.00", "12:00")},
      {"daylight-saving changes",
       valid_line("2007.03.25", "01:30") + valid_line("2007.03.25", "02:30") +
           valid_line("2007.03.26", "02:30") + valid_line("2007.10.28", "02:30") +
           valid_line("2007.10.29", "02:30") + valid_line("2007.03.12", "02:30")},
  };
  for (const char *zone : {"UTC", "Europe/Berlin"}) {
    ScopedTimeZone scoped(zone);
    for (const Fixture &fixture : fixtures) {
      std::string path = write_temp_file("bars.csv", fixture.bytes);
      expect_same_load(path, std::string(zone) + ": " + fixture.name);
    }
  }
}

TEST(FastLoader, AgreesOnFailingFixtures) {
  // Each of these fails to load: the same report, and null from both.
  std::string good = valid_line("2007.01.02", "10:00");
  struct Fixture {
    const char *name;
    std::string path;
    std::string report_start;   // what the report begins with
  };
  std::string folder = std::filesystem::path(write_temp_file("any.csv", "")).parent_path();
  const Fixture fixtures[] = {
      {"header line", write_temp_file("header.csv", "Date,Time,Open,High,Low,Close\n" + good),
       "Failed to parse: Date,Time"},
      {"empty line", write_temp_file("empty_line.csv", good + "\n" + good),
       "Failed to parse: \n"},
      {"plain line whose time does not convert",
       write_temp_file("early.csv", good + "1968.12.31,23:59,1,2,3,4,5\n" + good),
       "Failed to parse: 1968.12.31"},
      {"missing file", folder + "/no_such_file.csv", "fopen: "},
      {"empty path", "", "fopen: "},
      {"directory", folder, "fgets: "},
  };
  for (const Fixture &fixture : fixtures) {
    Load expected = load_with(load_bar_file, fixture.path);
    Load actual = load_with(load_bar_file_fast, fixture.path);
    EXPECT_EQ(expected.list, nullptr) << fixture.name;
    EXPECT_EQ(actual.list, nullptr) << fixture.name;
    EXPECT_EQ(expected.err.rfind(fixture.report_start, 0), 0u)
        << fixture.name << ": " << expected.err;
    EXPECT_EQ(actual.err, expected.err) << fixture.name;
  }
}

}  // namespace
