// What the sequential load (bars/bar_file) and the parallel one
// (bars/parallel_load) share, so that each rule is written once: the length of
// a line as read, the years kept, the range tests a bar must pass to be kept,
// what becomes of each line, and the reports of a failed load.
#pragma once

#include <cstdlib>
#include <ctime>

#include "bars/bar_columns.h"
#include "bars/bar_list.h"
#include "bars/loader_hooks.h"

// A line is read into a buffer of this size: a longer one arrives in pieces
// of at most LINE_BUFFER_SIZE - 1 characters, each parsed as a line.
constexpr int LINE_BUFFER_SIZE = 80;

// The calendar years whose bars a load keeps, inclusive.
struct KeptYears {
  int first;
  int last;
};

constexpr KeptYears BUILTIN_YEARS = {1999, 2007};

// The loader's range tests, in their order: year among the kept ones, month,
// day of the month, weekday Monday-Friday, hour, minute. Inline: both loads
// make it once per line.
inline bool bar_in_range(const Bar &bar, const KeptYears &years = BUILTIN_YEARS) {
  const struct tm &t = bar.time;
  return t.tm_year >= years.first - 1900 && t.tm_year <= years.last - 1900 &&
         t.tm_mon >= 0 && t.tm_mon <= 11 &&
         t.tm_mday >= 1 && t.tm_mday <= 31 &&
         t.tm_wday >= 1 && t.tm_wday <= 5 &&
         t.tm_hour >= 0 && t.tm_hour <= 23 &&
         t.tm_min >= 0 && t.tm_min <= 59;
}

// Where a load puts the bars it keeps: a list, columns or both (null where
// not wanted).
struct KeptBars {
  BarList *list;
  ColumnBlocks *columns;
};

enum class LineOutcome { KEPT, DROPPED, OUT_OF_MEMORY, UNPARSED };

// The range tests of a parsed bar at *bar (allocated through allocate when a
// list is wanted, else scratch), then the bar appended where it is wanted. A
// bar not kept is released.
inline LineOutcome keep_allocated_bar(Bar *bar, const KeptYears &years,
                                      void *(*allocate)(size_t count, size_t size),
                                      KeptBars *kept) {
  if (!bar_in_range(*bar, years)) {
    if (kept->list != nullptr) free(bar);
    return LineOutcome::DROPPED;
  }
  if (kept->list != nullptr) append_bar(kept->list, bar);
  if (kept->columns != nullptr && !append_bar_columns(kept->columns, *bar, allocate)) {
    return LineOutcome::OUT_OF_MEMORY;
  }
  return LineOutcome::KEPT;
}

// One line of a load: a zero-filled bar (allocated through allocate when a
// list is wanted, before the line is parsed), parse_line(line, bar), then
// keep_allocated_bar.
template <typename ParseLine>
LineOutcome keep_line(const char *line, ParseLine &&parse_line, const KeptYears &years,
                      void *(*allocate)(size_t count, size_t size), KeptBars *kept) {
  Bar scratch;
  Bar *bar = &scratch;
  if (kept->list != nullptr) {
    bar = static_cast<Bar *>(allocate(1, sizeof(Bar)));
    if (bar == nullptr) return LineOutcome::OUT_OF_MEMORY;
  } else {
    scratch = {};
  }
  if (parse_line(line, bar) != 0) {
    if (bar != &scratch) free(bar);
    return LineOutcome::UNPARSED;
  }
  return keep_allocated_bar(bar, years, allocate, kept);
}

// keep_line for a bar parsed already into *parsed, a zero-filled bar whose
// parse succeeded: the same outcome; where a list is wanted the bar is
// copied to an allocation of its own first.
inline LineOutcome keep_parsed_bar(Bar *parsed, const KeptYears &years,
                                   void *(*allocate)(size_t count, size_t size),
                                   KeptBars *kept) {
  Bar *bar = parsed;
  if (kept->list != nullptr) {
    bar = static_cast<Bar *>(allocate(1, sizeof(Bar)));
    if (bar == nullptr) return LineOutcome::OUT_OF_MEMORY;
    *bar = *parsed;
  }
  return keep_allocated_bar(bar, years, allocate, kept);
}

// The reports of a failed load, to hooks.report (standard error when null).
// A failed call reads as perror(what) would write it, "what: strerror(errno)";
// a failed allocation as perror("calloc") with errno ENOMEM (errno is left
// ENOMEM); a line that does not parse as "Failed to parse: " followed by the
// line as read, which ends with its line feed when it had one.
void report_failed_call(const LoadHooks &hooks, const char *what);
void report_out_of_memory(const LoadHooks &hooks);
void report_parse_failure(const LoadHooks &hooks, const char *line);
