// The lane backtests' inner hooks, for their tests and benchmarks: the walk
// through a given copy of the kernel, in chunks of any length.
#pragma once

#include <cstddef>

#include "common/account_constants.h"
#include "common/simd_level.h"
#include "sim/backtest.h"
#include "sim/lane_kernel.h"
#include "stats/context_tables.h"
#include "stats/trading_series.h"

struct LaneParams;    // sim/lane_backtest.h
struct LaneScratch;   // sim/lane_backtest.h

using LaneChunkFunction = void (*)(const ChunkBars &, LaneWalk *);

// The copy of the kernel built for the level.
LaneChunkFunction lane_chunk_function(SimdLevel level);

// run_lane_backtests through the given copy of the kernel, over chunks of
// chunk_bars bars (at least 1).
void run_lane_backtests_on(LaneChunkFunction kernel, size_t chunk_bars,
                           const TradingSeries &series, const SignalTable &signals,
                           double t_small, double t_large, const LaneParams *lanes,
                           size_t count, const AccountConstants &constants, Account *accounts,
                           RunPath *paths = nullptr, LaneScratch *scratch = nullptr);
