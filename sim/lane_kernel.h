// The vector kernel of the lane backtests: one chunk of bars for a block of
// lanes. Compiled once for every instruction set it is offered for; the
// caller picks one at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/account_constants.h"
#include "sim/backtest.h"

constexpr size_t LANE_WIDTH = 4;

// LANE_WIDTH doubles or masks, one per lane; a mask is all ones or zero.
// Only their layout in memory is shared between the kernel's copies, so the
// alignment is fixed: without AVX the compiler would otherwise give these
// types a smaller one than the AVX2 copy assumes.
constexpr size_t LANE_VECTOR_BYTES = LANE_WIDTH * sizeof(double);
typedef double LaneVec
    __attribute__((vector_size(LANE_VECTOR_BYTES), aligned(LANE_VECTOR_BYTES)));
typedef int64_t LaneMask
    __attribute__((vector_size(LANE_VECTOR_BYTES), aligned(LANE_VECTOR_BYTES)));

// One bar's inputs, shared by all lanes. Masks are all ones or zero.
struct ChunkBar {
  double bid;
  double ask;
  double margin_long;     // bid * position_size / margin_divisor
  double margin_short;    // ask * position_size / margin_divisor
  double mean;            // the signal's mean move
  double abs_mean;        // its magnitude
  double count;           // the signal's count
  double open_price;      // entry price of a position opened here
  int64_t has_signal;     // the exit and entry rules apply
  int64_t may_enter;      // a signal, and the last three classes are not all equal
  int64_t goes_long;      // a position opened here is LONG (mean > 0)
};

struct ChunkBars {
  size_t length;
  const ChunkBar *bars;
  bool ends_series;       // the chunk's last bar is the last bar of all
};

// The running state of LANE_WIDTH lanes, carried from chunk to chunk.
struct LaneState {
  LaneVec balance, equity, min_equity, max_equity, max_drawdown;
  LaneVec gross_profit, gross_loss, entry_price;
  LaneMask trades;              // positions opened
  LaneMask is_long, is_short;
  LaneMask stopped;             // the lane stopped out and takes no further part
  LaneVec least_open_mean;      // tmeo; NaN for lanes that may never open
};

// The rules of LANE_WIDTH lanes, which no bar changes.
struct LaneRules {
  LaneVec stop_loss_floating;   // -sl: floating at or below this closes
  LaneVec take_profit_floating; // tp: floating at or above this closes
  LaneVec long_close_below;     // tmec: a long closes when the mean is below
  LaneVec short_close_above;    // -tmec: a short closes when the mean is above
  LaneVec least_open_count;     // tcto
};

static_assert(alignof(LaneState) == LANE_VECTOR_BYTES);

// What the lanes of a vector record of their path when asked to (RunPath):
// the power sums of the per-bar returns and the equity of the bar before.
struct LanePathState {
  LaneVec last_equity;
  LaneVec return_sum, return_sum2, return_sum3, return_sum4;
};

// A block of lanes: `vectors` groups of LANE_WIDTH.
struct LaneBlock {
  size_t vectors;
  LaneState *state;
  const LaneRules *rules;
  const AccountConstants *constants;
  // A lane that stops out writes its final account to accounts[lane].
  Account *accounts;
  LanePathState *paths;   // one per vector when the path is recorded, else null
};

void run_lane_chunk_sse2(const ChunkBars &bars, LaneBlock *block);
void run_lane_chunk_avx2(const ChunkBars &bars, LaneBlock *block);
