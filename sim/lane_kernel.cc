// Compiled once per instruction set; LANE_CHUNK_FUNCTION names this copy.
// Everything else here has internal linkage so that the copies never mix;
// the events are settled by lane_events, compiled once.
//
// At every bar the lanes holding positions are marked, vector by vector of
// one side's dense slots, with the double operations of simulate_backtest;
// a vector notes the lanes that stop out or whose exit rule holds, and
// those are settled once the whole bar is marked. Then the waiting lanes of
// the classes whose entry rule holds open.
#include "sim/lane_kernel.h"

#include <immintrin.h>

#include <cstring>

#include "sim/lane_events.h"

#ifndef LANE_CHUNK_FUNCTION
#define LANE_CHUNK_FUNCTION run_lane_chunk_sse2
#endif

namespace {

using Vec = LaneVec;
using Mask = LaneMask;

inline Vec splat(double x) { return Vec{x, x, x, x}; }

inline Vec load(const double *p) { return *reinterpret_cast<const Vec *>(p); }
inline void store(double *p, Vec v) { *reinterpret_cast<Vec *>(p) = v; }

// One bit per lane, lane 0 lowest.
inline uint32_t lane_bits(Mask m) {
#ifdef __AVX2__
  return static_cast<uint32_t>(_mm256_movemask_pd(reinterpret_cast<__m256d>(m)));
#else
  __m128i low, high;
  memcpy(&low, &m, sizeof low);
  memcpy(&high, reinterpret_cast<const char *>(&m) + sizeof low, sizeof high);
  return static_cast<uint32_t>(_mm_movemask_pd(_mm_castsi128_pd(low)) |
                               _mm_movemask_pd(_mm_castsi128_pd(high)) << 2);
#endif
}

// Marks every lane of one side at bar b and lists the vectors with events;
// returns how many were listed. Without a signal only a stop-out is an event.
template <int SIDE, bool SIGNAL, bool RECORD>
size_t mark_side(const ChunkBar &b, ActiveSide *side, Vec position_size, Vec stop_out_level,
                 uint32_t *events) {
  const Vec price = splat(SIDE == LONG_SIDE ? b.bid : b.ask);
  const Vec margin = splat(SIDE == LONG_SIDE ? b.margin_long : b.margin_short);
  const Vec mean = splat(b.mean);
  const size_t vectors = (side->count + LANE_WIDTH - 1) / LANE_WIDTH;
  size_t listed = 0;
  for (size_t vector = 0; vector < vectors; ++vector) {
    const size_t at = vector * LANE_WIDTH;
    Vec entry = load(side->entry_price + at);
    Vec floating = SIDE == LONG_SIDE ? price - entry : entry - price;
    Vec equity = floating * position_size + load(side->balance + at);
    Vec free_margin = equity - margin;
    Vec max_equity = load(side->max_equity + at);
    max_equity = equity > max_equity ? equity : max_equity;
    store(side->max_equity + at, max_equity);
    Vec min_equity = load(side->min_equity + at);
    store(side->min_equity + at, equity < min_equity ? equity : min_equity);
    Vec drawdown = max_equity - equity;
    Vec max_drawdown = load(side->max_drawdown + at);
    store(side->max_drawdown + at, drawdown > max_drawdown ? drawdown : max_drawdown);
    if (RECORD) {
      Vec r = equity - load(side->last_equity + at);
      Vec r2 = r * r;
      store(side->return_sum[0] + at, load(side->return_sum[0] + at) + r);
      store(side->return_sum[1] + at, load(side->return_sum[1] + at) + r2);
      store(side->return_sum[2] + at, load(side->return_sum[2] + at) + r2 * r);
      store(side->return_sum[3] + at, load(side->return_sum[3] + at) + r2 * r2);
      store(side->last_equity + at, equity);
    }

    Mask event = free_margin < stop_out_level;
    if (SIGNAL) {
      Vec close_mean = load(side->close_mean + at);
      event |= (SIDE == LONG_SIDE ? mean < close_mean : mean > close_mean) |
               (floating <= load(side->stop_loss_floating + at)) |
               (floating >= load(side->take_profit_floating + at));
    }
    uint32_t lanes = lane_bits(event);
    if (__builtin_expect(lanes != 0, 0)) {
      events[listed++] = static_cast<uint32_t>(vector) << 4 | lanes;
    }
  }
  return listed;
}

template <int SIDE>
size_t mark(const ChunkBar &b, LaneBlock *block, Vec position_size, Vec stop_out_level) {
  ActiveSide *side = &block->sides[SIDE];
  if (side->count == 0) return 0;
  uint32_t *events = block->events[SIDE];
  if (block->record_paths) {
    return b.has_signal
               ? mark_side<SIDE, true, true>(b, side, position_size, stop_out_level, events)
               : mark_side<SIDE, false, true>(b, side, position_size, stop_out_level, events);
  }
  return b.has_signal
             ? mark_side<SIDE, true, false>(b, side, position_size, stop_out_level, events)
             : mark_side<SIDE, false, false>(b, side, position_size, stop_out_level, events);
}

}  // namespace

void LANE_CHUNK_FUNCTION(const ChunkBars &chunk, LaneBlock *block) {
  const Vec position_size = splat(block->constants->position_size);
  const Vec stop_out_level = splat(block->constants->stop_out_level);
  for (size_t i = 0; i < chunk.length; ++i, ++block->bar) {
    const ChunkBar &b = chunk.bars[i];
    size_t long_events = mark<LONG_SIDE>(b, block, position_size, stop_out_level);
    size_t short_events = mark<SHORT_SIDE>(b, block, position_size, stop_out_level);
    if (b.has_signal) block->signal_bars_end = block->bar + 1;
    if (long_events + short_events != 0) settle_events(block, b, long_events, short_events);
    // The classes come by ascending tmeo: none opens below the first one's.
    if (b.may_enter && block->waiting != 0 && b.abs_mean >= block->classes[0].tmeo) {
      enter_waiting(block, b);
    }
  }
}
