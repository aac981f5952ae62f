// The fixed parameter grid and the sweep over it.
//
// Eight nested loops, outermost first: t_small 0.0002 step 0.0003 to 0.0019,
// t_large from t_small + 0.001 step 0.001 to 0.0099, sl and tp 0.1, tcto 3,
// tmeo 0.0003 step 0.0005 to 0.0100, tctc 3, tmec -0.0047 step 0.0005 to
// 0.0030. Each double is stepped by repeated addition, so the values carry
// the rounding of the repeated sums. That is 51 threshold pairs, each with a
// table build and its report, and 320 backtests per pair.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "bars/bar_list.h"
#include "driver/strategy_params.h"

constexpr int SWEEP_PAIR_COUNT = 51;
constexpr int SWEEP_POINTS_PER_PAIR = 320;

// Runs the grid's loops on the fields of *params itself. on_pair() is called
// once each threshold pair is set, before its points; on_point() at every
// point of the grid.
template <typename OnPair, typename OnPoint>
void walk_sweep_grid(StrategyParams *params, OnPair on_pair, OnPoint on_point) {
  for (params->t_small = 0.0002; params->t_small <= 0.0019001; params->t_small += 0.0003) {
    for (params->t_large = params->t_small + 0.001; params->t_large <= 0.0099001;
         params->t_large += 0.001) {
      on_pair();
      for (params->sl = 0.1; params->sl <= 0.1000001; params->sl += 0.0005) {
        for (params->tp = 0.1; params->tp <= 0.1000001; params->tp += 0.0005) {
          for (params->tcto = 3; params->tcto <= 3u; params->tcto += 1) {
            for (params->tmeo = 0.0003; params->tmeo <= 0.0100001; params->tmeo += 0.0005) {
              for (params->tctc = 3; params->tctc <= 3u; params->tctc += 1) {
                for (params->tmec = -0.0047; params->tmec <= 0.0030001;
                     params->tmec += 0.0005) {
                  on_point();
                }
              }
            }
          }
        }
      }
    }
  }
}

// Whether a backtest result earns a parameter line: it exceeds the starting
// balance by more than 1.0.
bool sweep_result_printed(double result);

// Appends the parameter line "SL=... TP=... T=.../... TCTO=... TMEO=... TCTC=... TMEC=...\n".
void append_param_line(const StrategyParams &params, std::string *out);

// The sweep on one thread over the process-wide strategy_params and
// context_tables, writing each pair's output to out as the pair completes.
// The straightforward walk of every backtest, kept as the reference.
void run_sweep(const BarList &learning, const BarList &trading, FILE *out);

// Progress of a running sweep, as the output has been written.
struct SweepProgress {
  int pairs_done;            // of SWEEP_PAIR_COUNT
  int backtests_done;        // of SWEEP_PAIR_COUNT * SWEEP_POINTS_PER_PAIR
  uint64_t bar_steps_done;   // backtests done times the traded bars
};
using SweepProgressFunction = void (*)(const SweepProgress &progress, void *context);

// The same sweep with the same output, byte for byte, on `threads` worker
// threads: the threshold pairs (split into parts of their backtests) go to
// the workers, each part runs its backtests together as vector lanes, and the
// output is written in sweep order as each part completes. progress, when not
// null, is called on the calling thread after every part written.
void run_sweep_parallel(const BarList &learning, const BarList &trading, FILE *out,
                        unsigned threads, SweepProgressFunction progress = nullptr,
                        void *progress_context = nullptr);

// Number of CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus();
