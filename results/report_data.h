// What the sections of the sweep's page share, found once from its runs and
// pairs: every run's figures and pair, every pair's best run, how many runs
// are reported and the colour scale's limit; with the page's rules for
// ranking runs and naming a pair.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "results/run_record.h"

constexpr size_t NO_RUN = static_cast<size_t>(-1);

// Net profit order, highest first; a NaN ranks below every number.
inline bool higher_net(double a, double b) { return a > b || (!std::isnan(a) && std::isnan(b)); }

struct ReportData {
  const std::vector<RunRecord> &runs;
  const std::vector<PairRecord> &pairs;
  std::vector<RunFigures> figures;   // of each run
  std::vector<size_t> pair_of_run;
  std::vector<size_t> best_of_pair;  // the pair's run of highest net profit, or NO_RUN
  size_t reported_count;
  // The colour scale ends at +-limit: the 99th percentile of the runs'
  // |net profit| (of those finite and not zero; 1 when there is none),
  // rounded up to 1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a power of ten
  // so that the legend's ticks read simply.
  double limit;
  size_t beyond_limit;               // runs whose |net profit| exceeds it
};

// The data keeps references to runs and pairs.
ReportData report_data(const std::vector<RunRecord> &runs, const std::vector<PairRecord> &pairs);

// The indices of the (at most) `count` reported runs of highest net profit,
// highest first; ties keep sweep order.
std::vector<size_t> best_reported_runs(const std::vector<RunRecord> &runs, size_t count);

// "p" and the pair's index in the sweep: the id of the pair's heatmap.
void append_pair_id(std::string *out, size_t pair);

// "T_SMALL<between>T_LARGE", each "%.4f": the pair as the page names it.
void append_pair_thresholds(std::string *out, const PairRecord &pair, const char *between);
