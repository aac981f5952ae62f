// A faster parse of bar lines, giving bars identical member for member to
// parse_bar_line's.
//
// A line of the plain form is read in one pass; other lines are cut into
// fields in place without heap strings, plain decimal numbers converted
// directly (every other form goes through the C conversions); and the time
// conversion is memoised per hour. Where the local offset, daylight
// flag and abbreviation hold over a span (found with the C library a day at
// a time: no zone changes and changes back within a day), every minute of an
// hour normalises to the hour's start plus its minutes, and a later raw hour
// that lies a day or more within the span starts as many hours on, counted
// without the library. In summer time a local standard time converts by the
// standard offset of the standard time that mktime's search finds, which the
// memo counts on only over a summer whose standard time keeps one offset
// around it. A test checks every hour of every installed zone against the C
// library's conversion. Lines holding a backslash are handed to
// parse_bar_line.
#pragma once

#include <cstdint>
#include <ctime>

#include "bars/bar_list.h"
#include "bars/local_time.h"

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

// Same contract as parse_bar_line.
int parse_bar_line_fast(HourMemo *memo, const char *line, Bar *bar);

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

// The plain form that bar files are written in, read without cutting fields:
// a date of 1-4, 1-2 and 1-2 digits between '.', a clock of 1-2 and 1-2
// digits between ':', four prices of 1-15 digits with at most one '.' among
// them and a volume of 1-9 digits, joined by ',', then a line feed, a CR-LF
// pair or the end. For a line of that form at the start of [begin, end),
// whose length as read (a CR-LF pair one character) is below
// LINE_BUFFER_SIZE, sets the fields that parse_bar_line_fast sets before it
// converts the time, to the same values, and *length to the line's bytes;
// false, with *bar as it was, for anything else.
bool read_plain_bar_fields(const char *begin, const char *end, Bar *bar, size_t *length);

// The rest of parse_bar_line_fast's work on a bar whose fields are read: its
// time converted through the memo, and its weekday; parse_bar_line's status.
inline int convert_bar_time(HourMemo *memo, Bar *bar) {
  int64_t instant = convert_local_time_memo(memo, &bar->time);
  if (instant == LOCAL_TIME_FAILED) return 1;
  bar->time.tm_wday = utc_weekday(instant);
  return 0;
}

// The C conversions of a byte range [begin, end), as atoi, atol and atof
// would read it if it were a string of its own.
int read_int(const char *begin, const char *end);
long read_long(const char *begin, const char *end);
double read_double(const char *begin, const char *end);
