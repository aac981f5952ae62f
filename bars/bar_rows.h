// Bars from a table's rows rather than a file's lines: each row goes through
// what a line goes through once its fields are read, the conversion of its
// time into an instant and the normalised local time, the weekday of the
// UTC date, then the loader's range tests. For callers whose data is not in
// the bar file format (the Python package's DataFrames).
//
// A row's time is given either as an instant (seconds since the epoch) or as
// a local wall-clock time of the process's zone. A wall-clock time is the
// instant whose local time it is: in the hour that a change to standard time
// repeats, the earlier of the two unless that would not come after the row
// before; a wall-clock time that a change to summer time skips fails.
#pragma once

#include <cstdint>
#include <string>

#include "bars/load_rules.h"
#include "bars/bar_list.h"

struct BarRow {
  int64_t instant;         // when given as an instant
  int year, month, day;    // when given as a wall-clock time: 1-12, 1-31
  int hour, minute;
  double open, high, low, close;
  int32_t volume;
};

// Rows in time order, `count` of them, into a new list of the rows that the
// kept years and the weekday rule keep. by_instant says which form the
// times take. Returns null with a one-line *error naming the row (0-based)
// when a row's time does not convert, is not after the row before, or a
// price is not a number.
BarList *bars_from_rows(const BarRow *rows, size_t count, bool by_instant,
                        const KeptYears &years, std::string *error);
