// Compiled once per instruction set; LANE_CHUNK_FUNCTION names this copy.
// Everything else here has internal linkage so that the copies never mix.
//
// Every rule is applied to all lanes of a vector under masks; a rule masked
// off leaves a lane bit for bit as it was. Work that cannot change any lane
// of a vector is skipped: the close and entry updates when no lane closes and
// none may open, and whole bars while every lane is flat and no entry can
// fire (a flat lane's equity is its balance, so its extremes and drawdown
// stay as they are).
#include "sim/lane_kernel.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#ifndef LANE_CHUNK_FUNCTION
#define LANE_CHUNK_FUNCTION run_lane_chunk_sse2
#endif

namespace {

using Vec = LaneVec;
using Mask = LaneMask;

inline Vec splat(double x) { return Vec{x, x, x, x}; }
inline Mask splat_mask(int64_t x) { return Mask{x, x, x, x}; }

// Lanes of a where the mask holds, of b elsewhere.
inline Vec select(Mask m, Vec a, Vec b) {
#ifdef __AVX2__
  return reinterpret_cast<Vec>(_mm256_blendv_pd(reinterpret_cast<__m256d>(b),
                                                reinterpret_cast<__m256d>(a),
                                                reinterpret_cast<__m256d>(m)));
#else
  return reinterpret_cast<Vec>((reinterpret_cast<Mask>(a) & m) |
                               (reinterpret_cast<Mask>(b) & ~m));
#endif
}

inline bool any(Mask m) {
#ifdef __AVX2__
  return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)) != 0;
#else
  __m128i low, high;
  memcpy(&low, &m, sizeof low);
  memcpy(&high, reinterpret_cast<const char *>(&m) + sizeof low, sizeof high);
  return _mm_movemask_pd(_mm_castsi128_pd(_mm_or_si128(low, high))) != 0;
#endif
}


// Books the result of the positions selected by `closing`, as a close does:
// a positive floating goes to the profit side, anything else to the loss side.
inline void book(Mask closing, Vec floating, Vec position_size, LaneState &v) {
  Vec result = floating * position_size;
  Mask win = floating > splat(0.0);
  v.gross_profit = select(closing & win, v.gross_profit + result, v.gross_profit);
  v.gross_loss = select(closing & ~win, v.gross_loss - result, v.gross_loss);
}

// Writes the final account of the lanes that stop out at this bar and takes
// them out of the run.
__attribute__((noinline)) void stop_lanes(const Mask &stop, const Vec &floating,
                                          const Vec &drawdown, LaneState &v, LaneBlock *block,
                                          size_t lane) {
  for (size_t j = 0; j < LANE_WIDTH; ++j) {
    if (stop[j] == 0) continue;
    Account account;
    account.balance = v.equity[j];
    account.equity = v.equity[j];
    account.min_equity = v.min_equity[j];
    account.max_equity = v.max_equity[j];
    account.drawdown = drawdown[j];
    account.max_drawdown = v.max_drawdown[j];
    account.gross_profit = v.gross_profit[j];
    account.gross_loss = v.gross_loss[j];
    account.trades = static_cast<uint32_t>(v.trades[j]);
    account.stopped_out = true;
    if (v.is_long[j] != 0 || v.is_short[j] != 0) {
      double result = floating[j] * block->constants->position_size;
      if (floating[j] > 0.0) {
        account.gross_profit = account.gross_profit + result;
      } else {
        account.gross_loss = account.gross_loss - result;
      }
    }
    block->accounts[lane + j] = account;
    // Left flat with an entry threshold that nothing reaches, the lane
    // changes nothing that is read again.
    v.stopped[j] = -1;
    v.is_long[j] = 0;
    v.is_short[j] = 0;
    v.least_open_mean[j] = NAN;
  }
}

// What a vector's lanes share while it walks a chunk.
struct VectorRules {
  LaneRules lanes;
  Vec position_size;
  Vec stop_out_level;
  double least_open_mean;    // smallest entry threshold of the vector
  double least_open_count;   // smallest entry count of the vector
};

// Closes and opens positions at bar b: `closing` lanes close, then flat
// lanes open where the entry rule holds.
inline void close_and_enter(const ChunkBar &b, Mask closing, Vec floating,
                            const VectorRules &r, LaneState &v) {
  v.balance = select(closing, v.equity, v.balance);
  book(closing, floating, r.position_size, v);
  v.is_long &= ~closing;
  v.is_short &= ~closing;

  Mask flat = ~(v.is_long | v.is_short);
  Mask enter = flat & splat_mask(b.may_enter) & (splat(b.count) >= r.lanes.least_open_count) &
               (splat(b.abs_mean) >= v.least_open_mean);
  Mask goes_long = splat_mask(b.goes_long);
  v.is_long |= enter & goes_long;
  v.is_short |= enter & ~goes_long;
  v.entry_price = select(enter, splat(b.open_price), v.entry_price);
  v.trades -= enter;  // a mask is -1 where it holds
}

// Whether some lane of a vector whose lanes are all flat might open at bar b.
inline bool entry_possible(const ChunkBar &b, const VectorRules &r) {
  return b.may_enter != 0 && b.count >= r.least_open_count && b.abs_mean >= r.least_open_mean;
}

// One vector of lanes over the chunk; RECORD adds each marked bar's return
// to the power sums (a bar skipped while every lane is flat returns 0).
template <bool RECORD>
inline void walk_vector(const ChunkBars &chunk, LaneBlock *block, size_t vector) {
  const size_t length = chunk.length;
  const ChunkBar *const bars = chunk.bars;
  const size_t last = chunk.ends_series && length > 0 ? length - 1 : length;
  {
    const size_t lane = vector * LANE_WIDTH;
    LaneState v = block->state[vector];
    LanePathState path;
    if (RECORD) path = block->paths[vector];
    VectorRules r;
    r.lanes = block->rules[vector];
    r.position_size = splat(block->constants->position_size);
    r.stop_out_level = splat(block->constants->stop_out_level);
    const Vec &least_mean = v.least_open_mean;
    const Vec &least_count = r.lanes.least_open_count;
    r.least_open_mean = fmin(fmin(least_mean[0], least_mean[1]), fmin(least_mean[2], least_mean[3]));
    r.least_open_count =
        fmin(fmin(least_count[0], least_count[1]), fmin(least_count[2], least_count[3]));

    for (size_t i = 0; i < length; ++i) {
      // While every lane is flat and none is about to stop out, only a bar
      // where an entry might fire can change anything.
      if (!any(v.is_long | v.is_short) && !any((v.balance < r.stop_out_level) & ~v.stopped)) {
        while (i < length && !entry_possible(bars[i], r)) ++i;
        if (i == length) break;
      }
      const ChunkBar &b = bars[i];
      const Vec zero = splat(0.0);
      Vec bid = splat(b.bid);
      Vec ask = splat(b.ask);

      // Marking, equity and its extremes.
      Vec floating = select(v.is_long, bid - v.entry_price,
                            select(v.is_short, v.entry_price - ask, zero));
      Vec margin = select(v.is_long, splat(b.margin_long),
                          select(v.is_short, splat(b.margin_short), zero));
      v.equity = floating * r.position_size + v.balance;
      Vec free_margin = v.equity - margin;
      v.max_equity = v.equity > v.max_equity ? v.equity : v.max_equity;
      v.min_equity = v.equity < v.min_equity ? v.equity : v.min_equity;
      Vec drawdown = v.max_equity - v.equity;
      v.max_drawdown = drawdown > v.max_drawdown ? drawdown : v.max_drawdown;
      if (RECORD) {
        // A lane that stopped out earlier stays at its stop-out equity.
        Vec r = select(v.stopped, zero, v.equity - path.last_equity);
        Vec r2 = r * r;
        path.return_sum = path.return_sum + r;
        path.return_sum2 = path.return_sum2 + r2;
        path.return_sum3 = path.return_sum3 + r2 * r;
        path.return_sum4 = path.return_sum4 + r2 * r2;
        path.last_equity = v.equity;
      }

      Mask stop = (free_margin < r.stop_out_level) & ~v.stopped;
      if (__builtin_expect(any(stop), 0)) {
        // On a copy, so that the state never has its address taken and can
        // stay in registers.
        LaneState copy = v;
        stop_lanes(stop, floating, drawdown, copy, block, lane);
        v = copy;
      }

      // Exit rule, then the entry rule, on bars with a signal.
      Mask open_at_mark = v.is_long | v.is_short;
      Vec mean = splat(b.mean);
      Mask exit = (v.is_long & (mean < r.lanes.long_close_below)) |
                  (v.is_short & (mean > r.lanes.short_close_above)) |
                  (floating <= r.lanes.stop_loss_floating) |
                  (floating >= r.lanes.take_profit_floating);
      Mask closing = exit & open_at_mark & splat_mask(b.has_signal);
      if (any(closing) || (any(~open_at_mark) && entry_possible(b, r))) {
        close_and_enter(b, closing, floating, r, v);
      }

      if (i == last) {
        // The run ends at the last marked equity; a position marked on this
        // bar and not closed on it is booked, one opened on it is dropped.
        v.balance = v.equity;
        book(open_at_mark & ~closing, floating, r.position_size, v);
        v.is_long = splat_mask(0);
        v.is_short = splat_mask(0);
      }
    }

    block->state[vector] = v;
    if (RECORD) block->paths[vector] = path;
  }
}

}  // namespace

void LANE_CHUNK_FUNCTION(const ChunkBars &chunk, LaneBlock *block) {
  for (size_t vector = 0; vector < block->vectors; ++vector) {
    if (block->paths != nullptr) {
      walk_vector<true>(chunk, block, vector);
    } else {
      walk_vector<false>(chunk, block, vector);
    }
  }
}
