// Many backtests of one threshold pair at once, with results bit for bit
// those of simulate_backtest.
//
// All backtests of a threshold pair share the classes of the traded bars and
// so the signal of every bar. They are resolved once per chunk of bars into
// flat arrays, and the backtests then run side by side as lanes of vectors
// over each chunk, with the same double operations in the same order as the
// straightforward walk. The vector kernel is chosen at run time for the
// processor (AVX2 where present, SSE2 otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bars/bar_list.h"
#include "sim/backtest.h"
#include "stats/context_tables.h"

// What the backtests read of the traded bars, flat: the close, the body
// (close - open) and the weekday and hour as a context slot.
struct TradingSeries {
  std::vector<double> close;
  std::vector<double> body;
  std::vector<uint8_t> slot;
};

TradingSeries make_trading_series(const BarList &bars);

// The parameters that differ between the lanes of one run.
struct LaneParams {
  double sl;
  double tp;
  double tmeo;
  double tmec;
  uint32_t tcto;
};

// Runs one backtest per lane over the series and writes each lane's final
// account. The signals come from a table built for the lanes' common tctc;
// the thresholds classify the traded bars. Gives the accounts that
// simulate_backtest gives with the same parameters and tables.
void run_lane_backtests(const TradingSeries &series, const SignalTable &signals,
                        double t_small, double t_large, const LaneParams *lanes, size_t count,
                        Account *accounts);

// Name of the vector kernel in use ("avx2" or "sse2").
const char *lane_kernel_name();
