// A faster parse of bar lines, giving bars identical member for member to
// parse_bar_line's.
//
// A line of the plain form is read in one pass; other lines are cut into
// fields in place without heap strings, plain decimal numbers converted
// directly (every other form goes through the C conversions); and the time
// conversion is memoised per hour (bars/hour_memo). Lines holding a
// backslash are handed to parse_bar_line.
#pragma once

#include <cstdint>
#include <ctime>

#include "bars/bar_list.h"
#include "bars/hour_memo.h"
#include "bars/local_time.h"

// Same contract as parse_bar_line.
int parse_bar_line_fast(HourMemo *memo, const char *line, Bar *bar);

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
