#include "bars/hour_memo.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bars/local_time.h"
#include "common/civil_days.h"

namespace {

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
