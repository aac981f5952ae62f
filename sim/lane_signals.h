// The bars of a chunk as the lane walk reads them (ChunkBar), resolved from a
// trading series and a signal table: every context's signal is first put in
// the form the walk reads, so that a bar takes its context's as it is. A
// chunk is resolved whole, or lazily: first only what lanes waiting to enter
// read, the rest of a bar once the walk needs it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/account_constants.h"
#include "sim/lane_state.h"
#include "stats/context_tables.h"
#include "stats/trading_series.h"

constexpr int PATTERN_COUNT = CLASS_COUNT * CLASS_COUNT * CLASS_COUNT;

// A context's signal as a ChunkBar holds it from its mean on.
struct LaneSignal {
  double mean;            // 0.0 without a signal
  double entry_mean;      // its magnitude where may_enter holds, else NaN
  uint32_t count;
  bool has_signal;
  bool may_enter;         // a signal, and the pattern's three classes are not all equal
};

// The lane signal of every context, by signal_index, and a last hour of the
// week, at WEEK_HOUR_COUNT, whose contexts have none: that of the bars
// outside the tables and of the series' first two bars.
struct LaneSignals {
  LaneSignal of[(WEEK_HOUR_COUNT + 1) * PATTERN_COUNT];
  double entry_mean[(WEEK_HOUR_COUNT + 1) * PATTERN_COUNT];   // of[i].entry_mean, packed
};

void fill_lane_signals(const SignalTable &signals, LaneSignals *lane_signals);

// The classes of the two traded bars before the next chunk, -1 before the
// series' first bars.
struct ClassHistory {
  int two_back = -1;
  int one_back = -1;
};

// Resolves bars [first, first + length) of the series, which follow those
// the history was left by: prices and the signal of each bar under the
// classifier's thresholds. A bar's signal is that of its hour of the week and
// the classes of the bar and the two before it; the series' first two bars
// and those outside the tables have none.
void resolve_chunk(const TradingSeries &series, const LaneSignals &signals,
                   const SeriesClassifier &classifier, const AccountConstants &constants,
                   size_t first, size_t length, ClassHistory *history, ChunkBar *chunk);

// What completes the bars of a lazy chunk: the signals and the bars' places
// among them, the closes and the spread.
struct ChunkSource {
  const LaneSignals *signals;
  const uint16_t *contexts;   // each bar's index in signals->of
  const double *close;        // the chunk's first bar's on
  double spread;
  size_t complete;            // bars [0, complete) are complete, or gone past
};

// resolve_chunk, lazily: sets each bar's entry_mean in entry_means and its
// context in contexts, and *source for complete_chunk_bars.
void resolve_chunk_entries(const TradingSeries &series, const LaneSignals &signals,
                           const SeriesClassifier &classifier, const AccountConstants &constants,
                           size_t first, size_t length, ClassHistory *history,
                           double *entry_means, uint16_t *contexts, ChunkSource *source);
