// Many backtests of one threshold pair at once, with results bit for bit
// those of simulate_backtest.
//
// All backtests of a threshold pair share the classes of the traded bars and
// so the signal of every bar. They are resolved once per chunk of bars into
// flat arrays, and the backtests then walk each chunk together as lanes (see
// lane_kernel): those holding a position side by side in vectors, with the
// same double operations in the same order as the straightforward walk, the
// flat ones waiting for a bar where their entry rule holds. The copy of the
// vector code is that of the SIMD level in use (common/simd_level).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/account_constants.h"
#include "sim/backtest.h"
#include "stats/context_tables.h"
#include "stats/trading_series.h"

// The parameters that differ between the lanes of one run.
struct LaneParams {
  double sl;
  double tp;
  double tmeo;
  double tmec;
  uint32_t tcto;
};

// What a walk allocates: kept by a caller that runs many walks on one
// thread (a sweep's worker), so that they allocate it once rather than once
// a walk. Each scratch serves one walk at a time.
struct LaneScratch;
LaneScratch *new_lane_scratch();
void free_lane_scratch(LaneScratch *scratch);

// Runs one backtest per lane over the series and writes each lane's final
// account, and when paths is given each lane's path (RunPath). The signals
// come from a table built for the lanes' common tctc; the thresholds, among
// the series' own, classify the traded bars. Gives the accounts that
// simulate_backtest gives with the same parameters and tables. Without a
// scratch the walk allocates its own.
void run_lane_backtests(const TradingSeries &series, const SignalTable &signals,
                        double t_small, double t_large, const LaneParams *lanes, size_t count,
                        const AccountConstants &constants, Account *accounts,
                        RunPath *paths = nullptr, LaneScratch *scratch = nullptr);
