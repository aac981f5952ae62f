// What a sweep hands to its consumers, and the rules every consumer judges a
// run by. The outputs include this header alone of the sweep.
//
// For every threshold pair of the grid the sweep builds the context tables
// from the learning bars and finds their notable contexts; for every point
// of the pair it trades the trading bars. Its results go to consumers, each
// called in sweep order on the sweep's calling thread: begin_pair once a
// pair's tables are built, end_run after each backtest of the pair, reported
// or not, and end_sweep once when the grid is exhausted. The tool's standard
// output is one such consumer (text_sweep_output).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/account_constants.h"
#include "common/strategy_params.h"
#include "sim/backtest.h"
#include "stats/notable_contexts.h"

struct SweepPair {
  uint64_t index;                        // of the pair in sweep order
  double t_small;
  double t_large;
  std::vector<NotableContext> notable;   // of the pair's tables, in index order
  std::string notable_text;              // append_notable_text of `notable`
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

// The result the parameter line is judged by: the final balance of a
// reported run, else 0.0.
double sweep_result(const SweepRun &run);

// Whether a result earns a parameter line: it exceeds the starting balance
// by more than 1.0.
bool sweep_result_printed(double result, const AccountConstants &constants);

// Appends the parameter line "SL=... TP=... T=.../... TCTO=... TMEO=... TCTC=... TMEC=...\n".
void append_param_line(std::string *out, const StrategyParams &params);

// The texts of the last line's real numbers, each with its bits: in sweep
// order a line repeats most of the one before, and the same bits always
// give the same text. Zero-filled is empty.
constexpr int PARAM_LINE_REALS = 6;   // sl, tp, t_small, t_large, tmeo, tmec
struct ParamLineCache {
  struct Real {
    bool filled;
    uint64_t bits;
    uint8_t length;
    char text[32];
  };
  Real reals[PARAM_LINE_REALS];
};

// append_param_line's line, byte for byte, with the cache's texts where the
// numbers repeat.
void append_param_line(std::string *out, const StrategyParams &params, ParamLineCache *cache);
