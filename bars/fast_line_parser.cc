#include "bars/fast_line_parser.h"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bars/line_parser.h"
#include "bars/load_rules.h"
#include "bars/local_time.h"
#include "common/civil_days.h"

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

bool leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Days in month `month` (0-11) of tm_year `year`.
int days_in_month(int month, int year) {
  static constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && leap_year(int64_t{year} + 1900) ? 29 : DAYS[month];
}

// The local time one hour on at the same offset: the calendar's carry of
// the hour into the day, weekday, day of the year, month and year.
void add_local_hour(struct tm *t) {
  if (++t->tm_hour < 24) return;
  t->tm_hour = 0;
  t->tm_wday = (t->tm_wday + 1) % 7;
  ++t->tm_yday;
  if (++t->tm_mday <= days_in_month(t->tm_mon, t->tm_year)) return;
  t->tm_mday = 1;
  if (++t->tm_mon < 12) return;
  t->tm_mon = 0;
  t->tm_yday = 0;
  ++t->tm_year;
}

// Whether two local times are the same member for member, their zones'
// abbreviations compared as text.
bool same_local_time(const struct tm &a, const struct tm &b) {
  return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
         a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year &&
         a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && same_offset(a, b) &&
         a.tm_zone != nullptr && b.tm_zone != nullptr && strcmp(a.tm_zone, b.tm_zone) == 0;
}

// Whether a local time is its instant's UTC time moved by its offset: not
// so in a zone that counts leap seconds, where instants are not counted on
// from local times.
bool offset_from_utc(const struct tm &t, int64_t instant) {
  const int64_t days = days_from_civil(int64_t{t.tm_year} + 1900, t.tm_mon + 1, t.tm_mday);
  return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec - t.tm_gmtoff == instant;
}

// Adds `hours` hours to a local time at the same offset.
void add_local_hours(struct tm *t, int hours) {
  for (int hour = 0; hour < hours; ++hour) add_local_hour(t);
}

constexpr int64_t DAY_SECONDS = 86400;

// Whether the library's local time a day after `from`, whose local time is
// *at, is *at a day on: no change of offset, daylight flag, abbreviation or
// leap seconds lies in between, as no zone changes and changes back within a
// day. Sets *later to that local time.
bool steady_day_after(int64_t from, const struct tm &at, struct tm *later) {
  const int64_t probe_instant = from + DAY_SECONDS;
  struct tm probe;
  if (probe_instant > LATEST_LOCAL_INSTANT || !convert_instant(probe_instant, &probe)) return false;
  *later = at;
  add_local_hours(later, 24);
  return same_local_time(probe, *later);
}

// The steady span of a fresh start: back to a day before it where the day
// before is steady, so that the hours counted on from it lie a day or more
// after the span's beginning.
void start_steady_span(HourMemo *memo) {
  memo->steady_begin = memo->steady_end = memo->start_instant;
  memo->steady_end_time = memo->start;
  if (memo->start_instant < DAY_SECONDS) return;
  struct tm before;
  if (!convert_instant(memo->start_instant - DAY_SECONDS, &before)) return;
  struct tm counted = before;
  add_local_hours(&counted, 24);
  if (same_local_time(counted, memo->start)) memo->steady_begin = memo->start_instant - DAY_SECONDS;
}

// Pushes the steady span on, a day at a time, to `until` where it holds.
void extend_steady_span(HourMemo *memo, int64_t until) {
  struct tm later;
  while (memo->steady_end < until &&
         steady_day_after(memo->steady_end, memo->steady_end_time, &later)) {
    memo->steady_end += DAY_SECONDS;
    memo->steady_end_time = later;
  }
}

// Whether the start's offset and daylight flag hold an hour on: within the
// steady span, pushed on to a day past that hour, or by the library's local
// time there.
bool offset_holds_an_hour(HourMemo *memo) {
  const int64_t next_instant = memo->start_instant + 3600;
  extend_steady_span(memo, next_instant + DAY_SECONDS);
  if (next_instant <= memo->steady_end) return true;
  struct tm next;
  return convert_instant(next_instant, &next) && same_offset(memo->start, next);
}

// mktime converts a local standard time that falls in summer time by the
// standard offset of the first standard time it finds probing from the
// summer instant with those local fields, MKTIME_STRIDE seconds at a time,
// a step back before each step forward. Past a summer's first or last
// instant a probe lands within one stride of it, so where standard time
// keeps one offset for a stride and more on both sides of the summer, every
// instant of the summer finds that offset; elsewhere (a short standard time
// of another offset beside the summer) the offset found turns from one
// instant to the next. Summers are found a day at a time, as no zone changes
// and changes back within a day; those of more than MAX_SUMMER_DAYS are not.
constexpr int64_t MKTIME_STRIDE = 601200;
constexpr int MAX_SUMMER_DAYS = 400;
constexpr int STRIDE_DAYS = static_cast<int>((MKTIME_STRIDE + DAY_SECONDS - 1) / DAY_SECONDS);

// The first day a day at a time from `from` (in summer time) out of summer
// time, in the direction `step` (a day, back or forward): false where there
// is none within MAX_SUMMER_DAYS or a conversion fails.
bool summer_edge(int64_t from, int64_t step, int64_t *standard) {
  for (int day = 1; day <= MAX_SUMMER_DAYS; ++day) {
    const int64_t probe_instant = from + step * day;
    struct tm probe;
    if (probe_instant < 0 || probe_instant > LATEST_LOCAL_INSTANT ||
        !convert_instant(probe_instant, &probe) || probe.tm_isdst < 0) {
      return false;
    }
    if (probe.tm_isdst == 0) {
      *standard = probe_instant;
      return true;
    }
  }
  return false;
}

// Whether standard time keeps the offset `offset` for a stride and a day on
// from `standard` in the direction `step`.
bool standard_holds(int64_t standard, int64_t step, long offset) {
  for (int day = 0; day <= STRIDE_DAYS; ++day) {
    const int64_t probe_instant = standard + step * day;
    struct tm probe;
    if (probe_instant < 0 || probe_instant > LATEST_LOCAL_INSTANT ||
        !convert_instant(probe_instant, &probe) || probe.tm_isdst != 0 ||
        probe.tm_gmtoff != offset) {
      return false;
    }
  }
  return true;
}

// The first instant after `from` whose daylight flag is `flag`, where that
// flag holds a day after `from` and not at `from`: one change lies between.
int64_t first_with_flag(int64_t from, bool flag) {
  int64_t before = from, after = from + DAY_SECONDS;
  while (after - before > 1) {
    const int64_t middle = before + (after - before) / 2;
    struct tm probe;
    if (convert_instant(middle, &probe) && (probe.tm_isdst > 0) == flag) {
      after = middle;
    } else {
      before = middle;
    }
  }
  return after;
}

// Summers found, shared by the memos of every load of the process, as a
// summer is the zone's and finding one takes some hundred conversions: those
// of the zone that TZ named when they were found.
struct FoundSummer {
  int64_t first, end;
  long offset;
  bool holds;
};

constexpr size_t MOST_FOUND_SUMMERS = 256;

struct FoundSummers {
  std::mutex mutex;
  std::string zone;
  std::vector<FoundSummer> summers;
};

FoundSummers found_summers;

std::string zone_named() {
  const char *zone = getenv("TZ");
  return zone != nullptr ? std::string("=") + zone : std::string();
}

// A summer found before that holds `instant`.
bool take_found_summer(int64_t instant, FoundSummer *summer) {
  const std::string zone = zone_named();
  std::lock_guard<std::mutex> lock(found_summers.mutex);
  if (found_summers.zone != zone) return false;
  for (const FoundSummer &found : found_summers.summers) {
    if (instant >= found.first && instant < found.end) {
      *summer = found;
      return true;
    }
  }
  return false;
}

void keep_found_summer(const FoundSummer &summer) {
  const std::string zone = zone_named();
  std::lock_guard<std::mutex> lock(found_summers.mutex);
  if (found_summers.zone != zone || found_summers.summers.size() >= MOST_FOUND_SUMMERS) {
    found_summers.zone = zone;
    found_summers.summers.clear();
  }
  found_summers.summers.push_back(summer);
}

// The summer that holds `instant` and whether mktime converts local standard
// times there by one standard offset: false where none is found.
bool find_summer(int64_t instant, FoundSummer *summer) {
  if (take_found_summer(instant, summer)) return true;
  int64_t before, after;
  struct tm at, edge;
  if (!convert_instant(instant, &at) || at.tm_isdst <= 0 ||
      !summer_edge(instant, -DAY_SECONDS, &before) ||
      !summer_edge(instant, DAY_SECONDS, &after) || !convert_instant(before, &edge)) {
    return false;
  }
  summer->first = first_with_flag(before, true);
  summer->end = first_with_flag(after - DAY_SECONDS, false);
  summer->offset = edge.tm_gmtoff;
  summer->holds = standard_holds(before, -DAY_SECONDS, edge.tm_gmtoff) &&
                  standard_holds(after, DAY_SECONDS, edge.tm_gmtoff);
  keep_found_summer(*summer);
  return true;
}

// Whether the summer instants [from, to) lie in one summer over which mktime
// converts local standard times by one standard offset, *offset. The summer
// found and whether it has one such offset are kept in the memo for its
// other instants; where none is found around `from`, that is kept for a day.
bool summer_offset(HourMemo *memo, int64_t from, int64_t to, long *offset) {
  if (!(memo->summer_known && from >= memo->summer_first && from < memo->summer_end)) {
    memo->summer_known = true;
    FoundSummer summer;
    if (find_summer(from, &summer)) {
      memo->summer_holds = summer.holds;
      memo->summer_first = summer.first;
      memo->summer_end = summer.end;
      memo->summer_offset = summer.offset;
    } else {
      memo->summer_holds = false;
      memo->summer_first = from;
      memo->summer_end = from + DAY_SECONDS;
    }
  }
  *offset = memo->summer_offset;
  return memo->summer_holds && from >= memo->summer_first && to <= memo->summer_end;
}

// Raw parts as hours since the epoch of their fields read as UTC, a day
// past its month's end carried into the next month as mktime carries it.
int64_t raw_hours(int year, int month, int day, int hour) {
  return days_from_civil(int64_t{year} + 1900, month + 1, day) * 24 + hour;
}

// Whether, for a memo whose start is in summer time, the local standard
// times of the hour `hours` hours on convert by the standard offset the
// start's conversion took: their summer instants (their local fields read as
// the summer's) lie in a summer whose standard offset mktime finds
// throughout, that one.
bool summer_follows(HourMemo *memo, int64_t hours) {
  const int64_t raw_start = memo->raw_hour * 3600;
  const long used = static_cast<long>(raw_start - memo->start_instant);
  const int64_t target = memo->start_instant + 3600 * hours;
  const int64_t summer_instant = target + used - memo->start.tm_gmtoff;
  long offset;
  return summer_offset(memo, summer_instant, summer_instant + 3600, &offset) && offset == used;
}

// The hours a memo counts on from its start to a later raw hour, at most.
constexpr int64_t MOST_COUNTED_HOURS = 7 * 24;

// Whether the raw hour `hours` hours after the memo's converts to the start
// counted on that far, from a start whose minutes map linearly: where the offset holds from a day before it to a day
// after it no other instant has its local time, and the conversion takes the
// one it finds; in summer time mktime's standard offset must be the start's
// (summer_follows).
bool hours_follow(HourMemo *memo, int64_t hours) {
  if (!memo->linear) return false;
  const int64_t target = memo->start_instant + 3600 * hours;
  extend_steady_span(memo, target + DAY_SECONDS);
  return target - DAY_SECONDS >= memo->steady_begin &&
         target + DAY_SECONDS <= memo->steady_end &&
         (memo->start.tm_isdst == 0 || summer_follows(memo, hours));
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

int64_t convert_local_time_memo_general(HourMemo *memo, struct tm *tm) {
  bool plain = tm->tm_mon >= 0 && tm->tm_mon <= 11 && tm->tm_mday >= 1 && tm->tm_mday <= 31 &&
               tm->tm_hour >= 0 && tm->tm_hour <= 23 && tm->tm_min >= 0 && tm->tm_min <= 59;
  if (!plain) return convert_local_time(tm);

  bool same_hour = memo->filled && memo->year == tm->tm_year && memo->month == tm->tm_mon &&
                   memo->day == tm->tm_mday && memo->hour == tm->tm_hour;
  if (!same_hour) {
    const int64_t raw_hour = raw_hours(tm->tm_year, tm->tm_mon, tm->tm_mday, tm->tm_hour);
    const int64_t hours = memo->filled ? raw_hour - memo->raw_hour : 0;
    if (hours >= 1 && hours <= MOST_COUNTED_HOURS && hours_follow(memo, hours)) {
      add_local_hours(&memo->start, static_cast<int>(hours));
      memo->start_instant += 3600 * hours;
    } else if (!convert_hour_start(tm->tm_year, tm->tm_mon, tm->tm_mday, tm->tm_hour,
                                   &memo->start, &memo->start_instant)) {
      memo->filled = false;
      return convert_local_time(tm);
    } else {
      start_steady_span(memo);
    }
    memo->filled = true;
    memo->year = tm->tm_year;
    memo->month = tm->tm_mon;
    memo->day = tm->tm_mday;
    memo->hour = tm->tm_hour;
    memo->raw_hour = raw_hour;
    // In summer time a local standard time converts by the standard offset
    // that mktime's search finds: the minutes of an hour follow from its
    // start only where that is one offset throughout.
    memo->linear = memo->start.tm_min == 0 && memo->start.tm_sec == 0 &&
                   memo->start_instant + 3600 <= LATEST_LOCAL_INSTANT &&
                   offset_from_utc(memo->start, memo->start_instant) &&
                   offset_holds_an_hour(memo) &&
                   (memo->start.tm_isdst == 0 || summer_follows(memo, 0));
  }
  if (!memo->linear) return convert_local_time(tm);
  int minute = tm->tm_min;
  *tm = memo->start;
  tm->tm_min = minute;
  return memo->start_instant + 60 * static_cast<int64_t>(minute);
}

namespace {

// 1 to `most` digits at *p, before end, followed by `delimiter`: their value,
// and *p past the delimiter. False for anything else.
inline bool plain_part(const char **p, const char *end, int most, char delimiter, int *value) {
  const char *q = *p;
  const char *stop = end - q > most ? q + most : end;
  int result = 0;
  while (q < stop && is_digit(*q)) result = result * 10 + (*q++ - '0');
  if (q == *p || q == end || *q != delimiter) return false;
  *value = result;
  *p = q + 1;
  return true;
}

// Digits at most; more would not give an integer below 2^53.
constexpr int PLAIN_PRICE_DIGITS = 15;

// A price of 1 to PLAIN_PRICE_DIGITS digits with at most one '.' among them,
// followed by ',': read_double's plain case, the integer of the digits
// divided by an exact power of ten. *p goes past the comma.
inline bool plain_price_bytes(const char **p, const char *end, double *value) {
  const char *q = *p;
  const char *stop = end - q > PLAIN_PRICE_DIGITS + 1 ? q + PLAIN_PRICE_DIGITS + 1 : end;
  uint64_t mantissa = 0;
  while (q < stop && is_digit(*q)) mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
  const char *point = q;
  if (q < stop && *q == '.') {
    ++q;
    while (q < stop && is_digit(*q)) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
    }
  }
  const bool has_point = q > point;
  const long digits = (q - *p) - (has_point ? 1 : 0);
  if (digits < 1 || digits > PLAIN_PRICE_DIGITS || q == end || *q != ',') return false;
  const long fraction_digits = has_point ? q - point - 1 : 0;
  *value = static_cast<double>(mantissa) / POWERS_OF_TEN[fraction_digits];
  *p = q + 1;
  return true;
}

#if defined(__SSE2__)
// Sixteen bytes are told digit or not at once, and eight digits are read as
// one integer: on x86-64, whose SSE2 does the first and whose byte order the
// second assumes. Elsewhere the plain form is read byte by byte.
constexpr bool WORDS_READ = true;
static_assert(std::endian::native == std::endian::little);

// The 16 bytes at p, a bit each (the first lowest): set where the byte is
// not an ASCII digit.
inline unsigned non_digits_of_16(const char *p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i above_zero = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
  const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(above_zero, _mm_set1_epi8(9)), above_zero);
  return ~static_cast<unsigned>(_mm_movemask_epi8(digits)) & 0xFFFF;
}
#else
constexpr bool WORDS_READ = false;
inline unsigned non_digits_of_16(const char *) { return 0xFFFF; }
#endif

// Where the first set bit of a 16-bit mask is; 16 for none.
inline int first_set(unsigned mask) { return __builtin_ctz(mask | 0x10000); }

inline uint64_t load_word(const char *p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
  return word;
}

// The value of the first `count` (1 to 8) bytes of the word at p, all
// digits: the digits moved to the top of the word, so that the bytes below
// are leading zeros, then combined in pairs, fours and eights.
inline uint64_t digits_value(uint64_t word, int count) {
  uint64_t v = (word & 0x0F0F0F0F0F0F0F0F) << (8 * (8 - count));
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FF;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFF;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFF;
}

constexpr uint64_t INTEGER_POWERS_OF_TEN[] = {1,      10,      100,      1000,     10000,
                                              100000, 1000000, 10000000, 100000000};

// plain_price_bytes read 16 bytes at a time, each part of the price (before
// and after the point) below eight digits; longer parts, and prices near
// the end, go byte by byte. Parts of eight digits together are read as one
// word of their digits. Inlined, so that the masks are loaded once a line.
__attribute__((always_inline)) inline bool plain_price(const char **p, const char *end,
                                                       double *value) {
  const char *q = *p;
  if (!WORDS_READ || end - q < 16) return plain_price_bytes(p, end, value);
  const unsigned others = non_digits_of_16(q);
  const int whole_digits = first_set(others);
  if (whole_digits >= 8) return plain_price_bytes(p, end, value);
  const uint64_t whole = load_word(q);
  uint64_t mantissa;
  int fraction_digits = 0;
  if (q[whole_digits] != '.') {
    if (whole_digits == 0 || q[whole_digits] != ',') return false;
    mantissa = digits_value(whole, whole_digits);
    q += whole_digits;
  } else {
    // The next byte that is not a digit, past the point.
    const int fraction_end = first_set(others & (others - 1));
    fraction_digits = fraction_end - whole_digits - 1;
    if (fraction_digits >= 8) return plain_price_bytes(p, end, value);
    const int digits = whole_digits + fraction_digits;
    q += fraction_end;
    if (digits == 0 || *q != ',') return false;
    const uint64_t fraction = load_word(*p + whole_digits + 1);
    if (digits <= 8) {
      const uint64_t below_point = whole & ((uint64_t{1} << (8 * whole_digits)) - 1);
      mantissa = digits_value(below_point | fraction << (8 * whole_digits), digits);
    } else {
      mantissa = digits_value(whole, whole_digits) * INTEGER_POWERS_OF_TEN[fraction_digits] +
                 digits_value(fraction, fraction_digits);
    }
  }
  // Below 2^53: converted as a signed integer, the same value.
  *value = static_cast<double>(static_cast<int64_t>(mantissa)) / POWERS_OF_TEN[fraction_digits];
  *p = q + 1;
  return true;
}

// The date and clock of the usual widths, "yyyy.mm.dd,hh:mm,", read at once;
// false for any other text, which plain_part reads.
inline bool usual_date_and_clock(const char *p, const char *end, int parts[5]) {
  constexpr int LENGTH = 17;
  // The bytes of the first 16 that are not digits: 4 and 7 points, 10 a
  // comma, 13 a colon.
  constexpr unsigned MARKS = 1u << 4 | 1u << 7 | 1u << 10 | 1u << 13;
  if (!WORDS_READ || end - p < LENGTH || p[LENGTH - 1] != ',' || non_digits_of_16(p) != MARKS ||
      p[4] != '.' || p[7] != '.' || p[10] != ',' || p[13] != ':') {
    return false;
  }
  const uint64_t first = load_word(p);
  const uint64_t second = load_word(p + 8);
  auto digit = [](uint64_t word, int byte) { return static_cast<int>(word >> (8 * byte) & 15); };
  parts[0] = digit(first, 0) * 1000 + digit(first, 1) * 100 + digit(first, 2) * 10 + digit(first, 3);
  parts[1] = digit(first, 5) * 10 + digit(first, 6);
  parts[2] = digit(second, 0) * 10 + digit(second, 1);
  parts[3] = digit(second, 3) * 10 + digit(second, 4);
  parts[4] = digit(second, 6) * 10 + digit(second, 7);
  return true;
}

}  // namespace

bool read_plain_bar_fields(const char *begin, const char *end, Bar *bar, size_t *length) {
  const char *p = begin;
  int parts[5];   // year, month, day, hour, minute
  if (usual_date_and_clock(p, end, parts)) {
    p += 17;
  } else if (!plain_part(&p, end, 4, '.', &parts[0]) || !plain_part(&p, end, 2, '.', &parts[1]) ||
             !plain_part(&p, end, 2, ',', &parts[2]) || !plain_part(&p, end, 2, ':', &parts[3]) ||
             !plain_part(&p, end, 2, ',', &parts[4])) {
    return false;
  }
  double open, high, low, close;
  if (!plain_price(&p, end, &open) || !plain_price(&p, end, &high) ||
      !plain_price(&p, end, &low) || !plain_price(&p, end, &close)) {
    return false;
  }
  // The volume ends the line: at a line feed, a CR-LF pair (read as a line
  // feed) or the end.
  const char *q = p;
  int volume = 0;
  int volume_digits;
  if (WORDS_READ && end - q >= 16 && (volume_digits = first_set(non_digits_of_16(q))) <= 8) {
    if (volume_digits > 0) volume = static_cast<int>(digits_value(load_word(q), volume_digits));
    q += volume_digits;
  } else {
    const char *stop = end - q > 9 ? q + 9 : end;
    while (q < stop && is_digit(*q)) volume = volume * 10 + (*q++ - '0');
  }
  if (q == p) return false;
  size_t read_length;   // as the line is read, a CR-LF pair one character
  size_t bytes;
  if (q == end) {
    read_length = bytes = static_cast<size_t>(q - begin);
  } else if (*q == '\n') {
    read_length = bytes = static_cast<size_t>(q + 1 - begin);
  } else if (*q == '\r' && end - q >= 2 && q[1] == '\n') {
    read_length = static_cast<size_t>(q + 1 - begin);
    bytes = read_length + 1;
  } else {
    return false;
  }
  // A longer line is read in pieces, each a line of its own.
  if (read_length > static_cast<size_t>(LINE_BUFFER_SIZE - 1)) return false;
  bar->time.tm_year = part_minus(parts[0], 1900);
  bar->time.tm_mon = part_minus(parts[1], 1);
  bar->time.tm_mday = parts[2];
  bar->time.tm_hour = parts[3];
  bar->time.tm_min = parts[4];
  bar->open = open;
  bar->high = high;
  bar->low = low;
  bar->close = close;
  bar->volume = volume;
  *length = bytes;
  return true;
}

int parse_bar_line_fast(HourMemo *memo, const char *line, Bar *bar) {
  const char *end = line + strlen(line);
  size_t length;
  if (read_plain_bar_fields(line, end, bar, &length) &&
      length == static_cast<size_t>(end - line)) {
    return convert_bar_time(memo, bar);
  }
  // A line with an escape byte goes to the general parser; the others are
  // cut at the commas of their first seven fields.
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
  return convert_bar_time(memo, bar);
}
