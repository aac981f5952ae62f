// The sweep over a parameter grid and what it hands to its consumers.
//
// For every threshold pair of the grid the sweep builds the context tables
// from the learning bars and finds their notable contexts; for every point
// of the pair it trades the trading bars. Its results go to consumers, each
// called in sweep order on the sweep's calling thread: begin_pair once a
// pair's tables are built, end_run after each backtest of the pair, reported
// or not, and end_sweep once when the grid is exhausted. Today's standard
// output is one such consumer (text_sweep_output).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "bars/bar_list.h"
#include "common/account_constants.h"
#include "common/strategy_params.h"
#include "driver/sweep_grid.h"
#include "sim/backtest.h"
#include "stats/report.h"

struct SweepPair {
  uint64_t index;                        // of the pair in sweep order
  double t_small;
  double t_large;
  std::vector<NotableContext> notable;   // of the pair's tables, in index order
  std::string report_block;              // append_report_block of `notable`
};

struct SweepRun {
  uint64_t index;                        // of the run in sweep order
  const StrategyParams *params;
  const Account *account;                // final account, after the end-of-run booking
  bool reported;                         // the run meets the reporting rule
  const RunPath *path;                   // when the sweep records paths, else null
};

struct SweepConsumer {
  void *context;
  void (*begin_pair)(void *context, const SweepPair &pair);
  void (*end_run)(void *context, const SweepRun &run);
  void (*end_sweep)(void *context);
};

// What a sweep runs: the grid and the account constants, and whether each
// run's path is recorded for its consumers.
struct SweepSetup {
  SweepGrid grid;
  AccountConstants constants;
  bool record_paths = false;
};

// The result the parameter line is judged by: the final balance of a
// reported run, else 0.0.
double sweep_result(const SweepRun &run);

// Whether a result earns a parameter line: it exceeds the starting balance
// by more than 1.0.
bool sweep_result_printed(double result, const AccountConstants &constants);

// Appends the parameter line "SL=... TP=... T=.../... TCTO=... TMEO=... TCTC=... TMEC=...\n".
void append_param_line(const StrategyParams &params, std::string *out);

// The tool's standard output: each pair's report block, then for each
// reported run its summary and, when its result earns one, its parameter
// line, each written to `out` as it arrives.
struct TextSweepOutput {
  FILE *out;
  const AccountConstants *constants;
  std::string text;   // scratch
};

SweepConsumer text_sweep_output(TextSweepOutput *output);

// The sweep on one thread over the process-wide strategy_params and
// context_tables: the straightforward walk of every backtest, kept as the
// reference.
void run_sweep(const BarList &learning, const BarList &trading, const SweepSetup &setup,
               std::span<const SweepConsumer> consumers);
