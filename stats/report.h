// The report of notable contexts after a build of the context tables.
//
// One line for each cell of by_day_hour_3, in index order, that holds at
// least 5 samples and whose mean move is at least 0.0005 in size:
//   "-> weekday hour oldest middle newest: count: up%/down% uprate%/downrate% mean "
// then, when any line was printed, the count-weighted mean of |mean|:
//   "=> total/count = quotient "
#pragma once

#include <string>

#include "stats/context_tables.h"

constexpr unsigned REPORT_MIN_COUNT = 5;
constexpr double REPORT_MIN_MEAN = 0.0005;

// Appends the report block of the tables to *out.
void report_stats(const ContextTables &tables, std::string *out);
