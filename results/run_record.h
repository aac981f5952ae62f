// Every run of a sweep as plain data, for the output that needs the whole
// grid at once: the HTML report.
#pragma once

#include <cstddef>
#include <vector>

#include "common/strategy_params.h"
#include "sim/backtest.h"
#include "stats/notable_contexts.h"

struct RunRecord {
  StrategyParams params;
  Account account;     // final account, after the end-of-run booking
  bool reported;       // the run meets the reporting rule
};

// A threshold pair of the sweep: its notable contexts and its runs, which
// are runs[first_run, first_run + run_count) of the sweep, in sweep order.
struct PairRecord {
  double t_small;
  double t_large;
  std::vector<NotableContext> notable;
  size_t first_run;
  size_t run_count;
};
