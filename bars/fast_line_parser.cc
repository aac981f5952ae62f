#include "bars/fast_line_parser.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "bars/line_parser.h"
#include "bars/local_time.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exact powers of ten, the largest that doubles hold exactly.
constexpr double POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr uint64_t LARGEST_EXACT_MANTISSA = uint64_t{1} << 53;

// Copies [begin, end) into a terminated string for the C conversions.
std::string terminated(const char *begin, const char *end) {
  return std::string(begin, static_cast<size_t>(end - begin));
}

// Digits at begin, at most 9 and followed by a non-digit or end, as a value.
// Returns false for any other form.
bool read_plain_digits(const char *begin, const char *end, long *value) {
  const char *p = begin;
  long result = 0;
  while (p < end && is_digit(*p) && p - begin < 9) result = result * 10 + (*p++ - '0');
  if (p == begin || (p < end && is_digit(*p))) return false;
  *value = result;
  return true;
}

// End of the field that starts at begin: the next delimiter or end.
const char *field_end(const char *begin, const char *end, char delimiter) {
  const void *found = memchr(begin, delimiter, static_cast<size_t>(end - begin));
  return found != nullptr ? static_cast<const char *>(found) : end;
}

struct Span {
  const char *begin;
  const char *end;
};

// Cuts [begin, end) at delimiter into count spans; missing ones are empty.
// The last span runs to the next delimiter, like every other.
void cut_fields(const char *begin, const char *end, char delimiter, Span *spans, int count) {
  const char *p = begin;
  int field = 0;
  spans[0].begin = p;
  for (; p < end; ++p) {
    if (*p != delimiter) continue;
    spans[field].end = p;
    if (++field == count) return;
    spans[field].begin = p + 1;
  }
  spans[field].end = end;
  for (++field; field < count; ++field) spans[field] = {end, end};
}

bool same_offset(const struct tm &a, const struct tm &b) {
  return a.tm_gmtoff == b.tm_gmtoff && a.tm_isdst == b.tm_isdst;
}

// Converts the start of an hour given by raw parts.
bool convert_hour_start(int year, int month, int day, int hour, struct tm *start,
                        int64_t *instant) {
  struct tm t = {};
  t.tm_year = year;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  *instant = convert_local_time(&t);
  *start = t;
  return *instant != LOCAL_TIME_FAILED;
}

}  // namespace

int read_int(const char *begin, const char *end) {
  long value;
  if (read_plain_digits(begin, end, &value)) return static_cast<int>(value);
  if (begin == end) return 0;
  return atoi(terminated(begin, end).c_str());
}

long read_long(const char *begin, const char *end) {
  long value;
  if (read_plain_digits(begin, end, &value)) return value;
  if (begin == end) return 0;
  return atol(terminated(begin, end).c_str());
}

double read_double(const char *begin, const char *end) {
  // A plain decimal whose digits form an integer below 2^53 and which has at
  // most 22 digits after the point is that integer divided by an exact power
  // of ten: one correctly rounded division, as strtod rounds.
  const char *p = begin;
  uint64_t mantissa = 0;
  int digits = 0;
  int fraction_digits = 0;
  while (p < end && is_digit(*p) && digits < 19) {
    mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
    ++digits;
  }
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p) && digits < 19) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
      ++digits;
      ++fraction_digits;
    }
  }
  bool plain = digits > 0 && mantissa <= LARGEST_EXACT_MANTISSA && fraction_digits <= 22 &&
               (p == end || !(is_digit(*p) || *p == '.' || *p == 'e' || *p == 'E' ||
                              *p == 'x' || *p == 'X'));
  if (plain) return static_cast<double>(mantissa) / POWERS_OF_TEN[fraction_digits];
  if (begin == end) return 0.0;
  return atof(terminated(begin, end).c_str());
}

int64_t convert_local_time_memo(HourMemo *memo, struct tm *tm) {
  bool plain = tm->tm_mon >= 0 && tm->tm_mon <= 11 && tm->tm_mday >= 1 && tm->tm_mday <= 31 &&
               tm->tm_hour >= 0 && tm->tm_hour <= 23 && tm->tm_min >= 0 && tm->tm_min <= 59;
  if (!plain) return convert_local_time(tm);

  bool same_day = memo->filled && memo->year == tm->tm_year && memo->month == tm->tm_mon &&
                  memo->day == tm->tm_mday;
  if (!(same_day && memo->hour == tm->tm_hour)) {
    if (same_day && memo->hour + 1 == tm->tm_hour && memo->linear) {
      // The offset held from the start of the last hour to the start of
      // this one, so this hour starts one hour later, as its conversion
      // would find.
      memo->start = memo->next;
      memo->start_instant = memo->next_instant;
    } else if (!convert_hour_start(tm->tm_year, tm->tm_mon, tm->tm_mday, tm->tm_hour,
                                   &memo->start, &memo->start_instant)) {
      memo->filled = false;
      return convert_local_time(tm);
    }
    memo->filled = true;
    memo->year = tm->tm_year;
    memo->month = tm->tm_mon;
    memo->day = tm->tm_mday;
    memo->hour = tm->tm_hour;
    memo->next_instant = memo->start_instant + 3600;
    memo->linear = memo->start.tm_min == 0 && memo->next_instant <= LATEST_LOCAL_INSTANT &&
                   convert_instant(memo->next_instant, &memo->next) &&
                   same_offset(memo->start, memo->next);
  }
  if (!memo->linear) return convert_local_time(tm);
  int minute = tm->tm_min;
  *tm = memo->start;
  tm->tm_min = minute;
  return memo->start_instant + 60 * static_cast<int64_t>(minute);
}

int parse_bar_line_fast(HourMemo *memo, const char *line, Bar *bar) {
  // A line with an escape byte goes to the general parser; the others are
  // cut at the commas of their first seven fields.
  const char *end = line + strlen(line);
  if (memchr(line, FIELD_ESCAPE, static_cast<size_t>(end - line)) != nullptr) {
    return parse_bar_line(line, bar);
  }
  Span fields[7], date[3], clock[2];
  const char *p = line;
  for (Span &span : fields) {
    // Each field, field 6 too, runs to the next comma.
    span = {p, field_end(p, end, ',')};
    p = span.end == end ? end : span.end + 1;
  }
  cut_fields(fields[0].begin, fields[0].end, '.', date, 3);
  cut_fields(fields[1].begin, fields[1].end, ':', clock, 2);

  bar->time.tm_year = part_minus(read_int(date[0].begin, date[0].end), 1900);
  bar->time.tm_mon = part_minus(read_int(date[1].begin, date[1].end), 1);
  bar->time.tm_mday = read_int(date[2].begin, date[2].end);
  bar->time.tm_hour = read_int(clock[0].begin, clock[0].end);
  bar->time.tm_min = read_int(clock[1].begin, clock[1].end);
  bar->open = read_double(fields[2].begin, fields[2].end);
  bar->high = read_double(fields[3].begin, fields[3].end);
  bar->low = read_double(fields[4].begin, fields[4].end);
  bar->close = read_double(fields[5].begin, fields[5].end);
  bar->volume = static_cast<int32_t>(read_long(fields[6].begin, fields[6].end));

  int64_t instant = convert_local_time_memo(memo, &bar->time);
  if (instant == LOCAL_TIME_FAILED) return 1;
  bar->time.tm_wday = utc_weekday(instant);
  return 0;
}
