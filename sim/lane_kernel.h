// The vector kernel of the lane backtests: one chunk of bars for a block of
// lanes. Compiled once for every instruction set it is offered for; the
// caller picks one at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/backtest.h"

constexpr size_t LANE_WIDTH = 4;

// One bar's inputs, shared by all lanes. Masks are all ones or zero.
struct ChunkBar {
  double bid;
  double ask;
  double margin_long;     // bid * POSITION_SIZE / MARGIN_DIVISOR
  double margin_short;    // ask * POSITION_SIZE / MARGIN_DIVISOR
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

// State and parameters of a block of lanes, one array per field, `lanes` a
// multiple of LANE_WIDTH. Directions are all-ones / zero masks.
struct LaneBlock {
  size_t lanes;
  double *balance, *equity, *min_equity, *max_equity, *max_drawdown;
  double *gross_profit, *gross_loss, *entry_price;
  int64_t *trades, *is_long, *is_short;
  double *neg_sl, *tp, *tmeo, *tmec, *neg_tmec, *tcto;
  // A lane that stops out writes its final account to accounts[lane] and is
  // marked stopped; it then takes no part in the rest of the run.
  uint8_t *stopped;
  Account *accounts;
};

void run_lane_chunk_sse2(const ChunkBars &bars, LaneBlock *block);
void run_lane_chunk_avx2(const ChunkBars &bars, LaneBlock *block);
