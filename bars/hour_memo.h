// The fast parser's time conversion, memoised per hour, with the same
// results as convert_local_time.
//
// Where the local offset, daylight flag and abbreviation hold over a span
// (found with the C library a day at a time: no zone changes and changes back
// within a day), every minute of an hour normalises to the hour's start plus
// its minutes, and a later raw hour that lies a day or more within the span
// starts as many hours on, counted without the library. In summer time a local
// standard time converts by the standard offset of the standard time that
// mktime's search finds, which the memo counts on only over a summer whose
// standard time keeps one offset around it. A test checks every hour of every
// installed zone against the C library's conversion.
#pragma once

#include <cstdint>
#include <ctime>

// The memo of the last hour converted. Zero-filled is empty.
struct HourMemo {
  bool filled;
  int year, month, day, hour;   // raw parts the memo was made for
  int64_t raw_hour;             // those parts as hours since the epoch, read as UTC
  bool linear;                  // minutes of this hour map linearly
  struct tm start;              // normalised start of the hour
  int64_t start_instant;
  // The offset, daylight flag and abbreviation hold over [steady_begin,
  // steady_end], which holds the start: local times there are the start's
  // counted on. steady_end_time is the local time at its end.
  int64_t steady_begin, steady_end;
  struct tm steady_end_time;
  // The summer last found, [summer_first, summer_end), and whether mktime
  // converts the local standard times of its instants by one standard
  // offset, summer_offset.
  bool summer_known;
  bool summer_holds;
  int64_t summer_first, summer_end;
  long summer_offset;
};

// Same result as convert_local_time on *tm, whose tm_sec, tm_isdst and
// tm_wday are 0.
int64_t convert_local_time_memo_general(HourMemo *memo, struct tm *tm);

// convert_local_time_memo_general, with its commonest case inline: a minute
// of the memo's hour, whose minutes map linearly (a memo is filled only for
// parts in their ranges).
inline int64_t convert_local_time_memo(HourMemo *memo, struct tm *tm) {
  if (memo->filled && memo->linear && tm->tm_min >= 0 && tm->tm_min <= 59 &&
      memo->hour == tm->tm_hour && memo->day == tm->tm_mday && memo->month == tm->tm_mon &&
      memo->year == tm->tm_year) {
    const int minute = tm->tm_min;
    *tm = memo->start;
    tm->tm_min = minute;
    return memo->start_instant + 60 * static_cast<int64_t>(minute);
  }
  return convert_local_time_memo_general(memo, tm);
}
