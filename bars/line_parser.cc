/*
 * Cuts a line at commas, then its first two fields at periods and colons, and reads each piece as
 * a number. A missing piece is an empty string and so reads as 0 instead of failing the line.
 * Prices and volume are stored before the time is converted, so a failed line still leaves them in
 * the bar.
 */
#include "bars/line_parser.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bars/local_time.h"

int extract_field(std::string *result, const char *text, int32_t length, int32_t index,
                  char delimiter, char escape) {
  if (text == nullptr || length == 0) return 0;

  auto separates = [&](int32_t position) {
    return text[position] == delimiter && (position == 0 || text[position - 1] != escape);
  };

  int32_t start = 0;
  int32_t countdown = index;
  // Each separator moves start past itself: for index 2 of "a,b,c", those at 1 and 3 leave start
  // at 4.
  for (int32_t position = 0; position < length && countdown > 0; ++position) {
    if (separates(position)) {
      --countdown;
      start = position + 1;
    }
  }
  if (countdown > 0) {
    result->clear();
    return 0;
  }

  int32_t end = start;
  int32_t escapes = 0;
  // The field's first byte skips the escape test, which matters when delimiter and escape are the
  // same byte: the one before it is then the delimiter that opened the field.
  while (end < length && !(end == start ? text[end] == delimiter : separates(end))) {
    if (text[end] == escape) ++escapes;
    ++end;
  }

  // The copy below must skip exactly the bytes counted here, or it would write past this size.
  result->resize(static_cast<size_t>(end - start - escapes));
  size_t out = 0;
  for (int32_t position = start; position < end; ++position) {
    if (text[position] != escape) (*result)[out++] = text[position];
  }
  return 1;
}

std::string get_field(std::string text, int32_t index, char delimiter) {
  std::string result;
  extract_field(&result, text.data(), static_cast<int32_t>(text.size()), index, delimiter,
                FIELD_ESCAPE);
  return result;
}

int parse_bar_line(const char *line, Bar *bar) {
  std::string text(line);
  std::string date = get_field(text, 0, ',');
  std::string clock = get_field(text, 1, ',');
  std::string open = get_field(text, 2, ',');
  std::string high = get_field(text, 3, ',');
  std::string low = get_field(text, 4, ',');
  std::string close = get_field(text, 5, ',');
  std::string volume = get_field(text, 6, ',');
  std::string year = get_field(date, 0, '.');
  std::string month = get_field(date, 1, '.');
  std::string day = get_field(date, 2, '.');
  std::string hour = get_field(clock, 0, ':');
  std::string minute = get_field(clock, 1, ':');

  bar->time.tm_year = part_minus(atoi(year.c_str()), 1900);
  bar->time.tm_mon = part_minus(atoi(month.c_str()), 1);
  bar->time.tm_mday = atoi(day.c_str());
  bar->time.tm_hour = atoi(hour.c_str());
  bar->time.tm_min = atoi(minute.c_str());
  bar->open = atof(open.c_str());
  bar->high = atof(high.c_str());
  bar->low = atof(low.c_str());
  bar->close = atof(close.c_str());
  bar->volume = static_cast<int32_t>(atol(volume.c_str()));

  int64_t instant = convert_local_time(&bar->time);
  if (instant == LOCAL_TIME_FAILED) return 1;

  time_t utc_instant = static_cast<time_t>(instant);
  struct tm utc;
  gmtime_r(&utc_instant, &utc);
  // One digit, 0 to 6, and the terminator.
  char weekday[2];
  strftime(weekday, sizeof weekday, "%w", &utc);
  bar->time.tm_wday = atoi(weekday);
  return 0;
}
