// A faster parse of bar lines, giving bars identical member for member to
// parse_bar_line's.
//
// Fields are cut in place without heap strings; plain decimal numbers are
// converted directly (every other form goes through the C conversions); and
// the time conversion is memoised per hour: when the local offset and the
// daylight flag at the start of an hour are those of one hour later, every
// minute of that hour normalises to the hour's start plus its minutes, and
// the next hour starts one hour later. Lines holding a backslash are handed
// to parse_bar_line.
#pragma once

#include <cstdint>
#include <ctime>

#include "bars/bar_list.h"

// The memo of the last hour converted. Zero-filled is empty.
struct HourMemo {
  bool filled;
  int year, month, day, hour;   // raw parts the memo was made for
  bool linear;                  // minutes of this hour map linearly
  struct tm start;              // normalised start of the hour
  int64_t start_instant;
  struct tm next;               // local time one hour after the start
  int64_t next_instant;
};

// Same contract as parse_bar_line.
int parse_bar_line_fast(HourMemo *memo, const char *line, Bar *bar);

// Same result as convert_local_time on *tm, whose tm_sec, tm_isdst and
// tm_wday are 0.
int64_t convert_local_time_memo(HourMemo *memo, struct tm *tm);

// The C conversions of a byte range [begin, end), as atoi, atol and atof
// would read it if it were a string of its own.
int read_int(const char *begin, const char *end);
long read_long(const char *begin, const char *end);
double read_double(const char *begin, const char *end);
