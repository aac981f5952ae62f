// Built once per SIMD level; SIMD_COPY_NAME names this copy's entry point.
// Everything else here has internal linkage so that the copies never mix;
// the events are settled by lane_events, built once.
//
// At every bar the lanes holding positions are marked, vector by vector of
// one side's dense seats, with the double operations of simulate_backtest;
// a vector notes the lanes that stop out or whose exit rule holds, and
// those are settled once the whole bar is marked. Then the waiting lanes of
// the classes whose entry rule holds open. A span of ranges begins with the
// screening of every vector for the whole span, and each range with the
// screening of those the span's does not cover; those that pass are marked
// only where their seats change within the range, and marking them again
// there changes nothing (see screen_vector). When the walk records paths,
// their returns are recorded bar by bar in runs, up to each bar where seats
// may change and to the range's end.
#include "sim/lane_kernel.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>

#include "common/simd_level.h"
#include "sim/lane_events.h"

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

// The floating result and equity of a vector's lanes at a price.
template <int SIDE>
inline Vec equity_at(const SeatVector *seats, Vec price, Vec position_size, Vec *floating) {
  Vec entry = load(seats->field[ENTRY_PRICE]);
  *floating = SIDE == LONG_SIDE ? price - entry : entry - price;
  return *floating * position_size + load(seats->field[BALANCE]);
}

// Adds the return to an equity from the last one to the power sums
// (RunPath), and makes it the last one.
inline void add_return(Vec equity, Vec *last, Vec sum[4]) {
  Vec r = equity - *last;
  Vec r2 = r * r;
  sum[0] = sum[0] + r;
  sum[1] = sum[1] + r2;
  sum[2] = sum[2] + r2 * r;
  sum[3] = sum[3] + r2 * r2;
  *last = equity;
}

// Adds the bar's returns of a vector's lanes to their power sums.
inline void record_returns(SeatVector *seats, Vec equity) {
  Vec sum[4] = {load(seats->field[RETURN_SUM + 0]), load(seats->field[RETURN_SUM + 1]),
                load(seats->field[RETURN_SUM + 2]), load(seats->field[RETURN_SUM + 3])};
  Vec last = load(seats->field[LAST_EQUITY]);
  add_return(equity, &last, sum);
  store(seats->field[RETURN_SUM + 0], sum[0]);
  store(seats->field[RETURN_SUM + 1], sum[1]);
  store(seats->field[RETURN_SUM + 2], sum[2]);
  store(seats->field[RETURN_SUM + 3], sum[3]);
  store(seats->field[LAST_EQUITY], last);
}

// Marks the lanes of one vector of a side at a bar; returns the lanes that
// stop out or whose exit rule holds. Without a signal only a stop-out is an
// event.
template <int SIDE, bool SIGNAL, bool RECORD>
__attribute__((always_inline)) inline uint32_t mark_vector(ActiveSide *side, size_t vector,
                                                           Vec price, Vec margin, Vec mean,
                                                           Vec position_size,
                                                           Vec stop_out_level) {
  SeatVector *seats = &side->vectors[vector];
  Vec floating;
  Vec equity = equity_at<SIDE>(seats, price, position_size, &floating);
  Vec free_margin = equity - margin;
  Vec max_equity = load(seats->field[MAX_EQUITY]);
  max_equity = equity > max_equity ? equity : max_equity;
  store(seats->field[MAX_EQUITY], max_equity);
  Vec min_equity = load(seats->field[MIN_EQUITY]);
  store(seats->field[MIN_EQUITY], equity < min_equity ? equity : min_equity);
  Vec drawdown = max_equity - equity;
  Vec max_drawdown = load(seats->field[MAX_DRAWDOWN]);
  store(seats->field[MAX_DRAWDOWN], drawdown > max_drawdown ? drawdown : max_drawdown);
  if (RECORD) record_returns(seats, equity);

  Mask event = free_margin < stop_out_level;
  if (SIGNAL) {
    Vec close_mean = load(seats->field[CLOSE_MEAN]);
    event |= (SIDE == LONG_SIDE ? mean < close_mean : mean > close_mean) |
             (floating <= load(seats->field[STOP_LOSS_FLOATING])) |
             (floating >= load(seats->field[TAKE_PROFIT_FLOATING]));
  }
  return lane_bits(event);
}

// Marks the side's vectors that the range walks at bar b: those listed in
// walk->walked below the seats changed within the range, then every vector
// from there on. Lists the vectors with events; returns how many.
template <int SIDE, bool SIGNAL, bool RECORD>
size_t mark_side(const ChunkBar &b, const AccountConstants &constants, ActiveSide *side,
                 const uint32_t *walked, size_t walked_count, Vec position_size,
                 Vec stop_out_level, uint32_t *events) {
  const double at_price = SIDE == LONG_SIDE ? b.bid : b.ask;
  const Vec price = splat(at_price);
  const Vec margin = splat(margin_at(at_price, constants));
  const Vec mean = splat(b.mean);
  const size_t vectors = (side->count + LANE_WIDTH - 1) / LANE_WIDTH;
  const size_t changed = side->count > side->low_count ? side->low_count / LANE_WIDTH : vectors;
  size_t listed = 0;
  for (size_t k = 0; k < walked_count && walked[k] < changed; ++k) {
    uint32_t lanes = mark_vector<SIDE, SIGNAL, RECORD>(side, walked[k], price, margin, mean,
                                                       position_size, stop_out_level);
    if (__builtin_expect(lanes != 0, 0)) events[listed++] = walked[k] << 4 | lanes;
  }
  for (size_t vector = changed; vector < vectors; ++vector) {
    uint32_t lanes = mark_vector<SIDE, SIGNAL, RECORD>(side, vector, price, margin, mean,
                                                       position_size, stop_out_level);
    if (__builtin_expect(lanes != 0, 0)) {
      events[listed++] = static_cast<uint32_t>(vector) << 4 | lanes;
    }
  }
  return listed;
}

template <int SIDE>
size_t mark(const ChunkBar &b, LaneWalk *walk) {
  ActiveSide *side = &walk->sides[SIDE];
  size_t walked_count = walk->walked_count[SIDE];
  if (walked_count == 0 && side->count <= side->low_count) return 0;
  const Vec position_size = splat(walk->constants->position_size);
  const Vec stop_out_level = splat(walk->constants->stop_out_level);
  uint32_t *events = walk->events[SIDE];
  const uint32_t *walked = walk->walked[SIDE];
  const AccountConstants &constants = *walk->constants;
  if (walk->record_paths) {
    return b.has_signal ? mark_side<SIDE, true, true>(b, constants, side, walked, walked_count,
                                                      position_size, stop_out_level, events)
                        : mark_side<SIDE, false, true>(b, constants, side, walked, walked_count,
                                                       position_size, stop_out_level, events);
  }
  return b.has_signal ? mark_side<SIDE, true, false>(b, constants, side, walked, walked_count,
                                                     position_size, stop_out_level, events)
                      : mark_side<SIDE, false, false>(b, constants, side, walked, walked_count,
                                                      position_size, stop_out_level, events);
}

// Records the returns of bars [from, to) for the side's vectors that the
// range does not mark, lane by lane in bar order: no seat of theirs changes
// between those bars.
template <int SIDE>
void record_passed(const ChunkBar *bars, size_t from, size_t to, ActiveSide *side,
                   const uint32_t *walked, size_t walked_count, Vec position_size) {
  const size_t vectors = (side->count + LANE_WIDTH - 1) / LANE_WIDTH;
  const size_t changed = side->count > side->low_count ? side->low_count / LANE_WIDTH : vectors;
  size_t k = 0;
  for (size_t vector = 0; vector < changed; ++vector) {
    if (k < walked_count && walked[k] == vector) {
      ++k;
      continue;
    }
    SeatVector *seats = &side->vectors[vector];
    const Vec entry = load(seats->field[ENTRY_PRICE]);
    const Vec balance = load(seats->field[BALANCE]);
    Vec sum[4] = {load(seats->field[RETURN_SUM + 0]), load(seats->field[RETURN_SUM + 1]),
                  load(seats->field[RETURN_SUM + 2]), load(seats->field[RETURN_SUM + 3])};
    Vec last = load(seats->field[LAST_EQUITY]);
    for (size_t i = from; i < to; ++i) {
      const Vec price = splat(SIDE == LONG_SIDE ? bars[i].bid : bars[i].ask);
      Vec floating = SIDE == LONG_SIDE ? price - entry : entry - price;
      add_return(floating * position_size + balance, &last, sum);
    }
    store(seats->field[RETURN_SUM + 0], sum[0]);
    store(seats->field[RETURN_SUM + 1], sum[1]);
    store(seats->field[RETURN_SUM + 2], sum[2]);
    store(seats->field[RETURN_SUM + 3], sum[3]);
    store(seats->field[LAST_EQUITY], last);
  }
}

void record_both_sides(const ChunkBar *bars, size_t from, size_t to, LaneWalk *walk) {
  const Vec position_size = splat(walk->constants->position_size);
  record_passed<LONG_SIDE>(bars, from, to, &walk->sides[LONG_SIDE], walk->walked[LONG_SIDE],
                           walk->walked_count[LONG_SIDE], position_size);
  record_passed<SHORT_SIDE>(bars, from, to, &walk->sides[SHORT_SIDE],
                            walk->walked[SHORT_SIDE], walk->walked_count[SHORT_SIDE],
                            position_size);
}

// When the walk records paths: the returns of the vectors the range does not
// mark, from bar `*from` of the chunk through bar `through`, before any seat
// may change. Nothing of 256 bits passes the call, so that the upper halves
// are clear when the caller goes on to the events' code, compiled without AVX.
inline void record_passed_through(const ChunkBars &chunk, size_t *from, size_t through,
                                  LaneWalk *walk) {
  if (!walk->record_paths || *from > through) return;
  record_both_sides(chunk.bars, *from, through + 1, walk);
  *from = through + 1;
}

// Whether the range marks any vector at the next bar: listed vectors, or
// seats changed within it.
bool range_marks(const LaneWalk &walk) {
  return walk.walked_count[LONG_SIDE] + walk.walked_count[SHORT_SIDE] != 0 ||
         walk.sides[LONG_SIDE].count > walk.sides[LONG_SIDE].low_count ||
         walk.sides[SHORT_SIDE].count > walk.sides[SHORT_SIDE].low_count;
}

// What bounds a range's bars: the lowest and highest bid, ask and mean (lanes
// 0 to 2, in ChunkBar's order; a bar without a signal has the mean 0.0, so
// these hold those of the bars with one), and the highest margin of a long
// and of a short position.
struct RangeBounds {
  Vec low;
  Vec high;
  double margin_high[2];   // by side
};

// The lowest and highest bid, ask, mean and entry_mean of bars, in bar order,
// and the lanes where one is NaN (entry_mean, NaN wherever no entry may hold,
// bounds nothing).
struct RangeExtremes {
  Vec low;
  Vec high;
  Mask nan;
};

static_assert(offsetof(ChunkBar, ask) == sizeof(double) &&
              offsetof(ChunkBar, mean) == 2 * sizeof(double) &&
              offsetof(ChunkBar, entry_mean) == 3 * sizeof(double));

// A bar's bid, ask, mean and entry_mean.
inline Vec load_bar(const ChunkBar &bar) {
  Vec v;
  memcpy(&v, &bar.bid, sizeof v);
  return v;
}

// Takes bar `bar` into extremes of the bars before it.
inline void take_bar(const ChunkBar &bar, Vec *low, Vec *high, Mask *nan) {
  Vec v = load_bar(bar);
  *low = v < *low ? v : *low;
  *high = v > *high ? v : *high;
  *nan |= v != v;
}

// The extremes of bars [0, length), length > 0, taken in bar order (four at
// a time where they can be).
RangeExtremes range_extremes(const ChunkBar *bars, size_t length) {
  Vec low = load_bar(bars[0]);
  Vec high = low;
  Mask nan = low != low;
  size_t i = 1;
  for (; i + 4 <= length; i += 4) {
    take_bar(bars[i], &low, &high, &nan);
    take_bar(bars[i + 1], &low, &high, &nan);
    take_bar(bars[i + 2], &low, &high, &nan);
    take_bar(bars[i + 3], &low, &high, &nan);
  }
  for (; i < length; ++i) take_bar(bars[i], &low, &high, &nan);
  return {low, high, nan};
}

// The extremes of a range followed by the next one's: those that
// range_extremes gives over both, as each keeps the first of equal values.
RangeExtremes join_extremes(const RangeExtremes &first, const RangeExtremes &next) {
  return {next.low < first.low ? next.low : first.low,
          next.high > first.high ? next.high : first.high, first.nan | next.nan};
}

// The bounds of bars with these extremes; false when a price or margin is
// not finite or a mean is NaN, where bounds tell nothing. A margin is
// monotonic in its price, so the highest lies at one of the extreme prices.
bool bound_range(const RangeExtremes &extremes, const AccountConstants &constants,
                 RangeBounds *bounds) {
  const Vec low = extremes.low;
  const Vec high = extremes.high;
  bounds->low = low;
  bounds->high = high;
  bool margins_finite = true;
  for (int side = 0; side < 2; ++side) {
    double at_low = margin_at(low[side], constants);
    double at_high = margin_at(high[side], constants);
    bounds->margin_high[side] = at_high > at_low ? at_high : at_low;
    margins_finite = margins_finite && std::isfinite(at_low) && std::isfinite(at_high);
  }
  Mask prices_finite = (low > splat(-INFINITY)) & (high < splat(INFINITY));
  return (lane_bits(prices_finite) & 3) == 3 && (lane_bits(extremes.nan) & 7) == 0 &&
         margins_finite;
}

// Screens vector `vector` of a side for a range the bounds hold for, with the
// position size above 0.0. Within the range each lane's floating lies
// between those at the range's extreme prices, and so, every rounding being
// monotonic, do its equity (between e_low and e_high, both finite), its free
// margin (at least e_low - margin_high) and its drawdown (at most the new
// max_equity - e_low). A vector passes when none of its lanes can stop out,
// close or reach a new max_drawdown there, and every equity is above 0.0
// (where the two zeros would make the order matter); it takes its extremes for the
// range and is not marked in it. Marked again at a bar of the range, after
// an event moved it or an entry joined its vector, such a lane changes
// nothing: its extremes hold the range's already, its drawdown stays within
// the bound and it has no event. Returns whether the vector passed.
template <int SIDE>
inline bool screen_vector(const RangeBounds &bounds, ActiveSide *side, size_t vector,
                          uint32_t in_use, Vec position_size, Vec stop_out_level) {
  const int price = SIDE == LONG_SIDE ? 0 : 1;
  const Vec price_low = splat(bounds.low[price]);
  const Vec price_high = splat(bounds.high[price]);
  const Vec margin_high = splat(bounds.margin_high[SIDE]);
  const Vec mean_bound = splat(SIDE == LONG_SIDE ? bounds.low[2] : bounds.high[2]);
  const Vec zero = splat(0.0);
  const Vec infinity = splat(INFINITY);
  SeatVector *seats = &side->vectors[vector];
  Vec entry = load(seats->field[ENTRY_PRICE]);
  Vec floating_low = SIDE == LONG_SIDE ? price_low - entry : entry - price_high;
  Vec floating_high = SIDE == LONG_SIDE ? price_high - entry : entry - price_low;
  Vec balance = load(seats->field[BALANCE]);
  Vec equity_low = floating_low * position_size + balance;
  Vec equity_high = floating_high * position_size + balance;
  Vec max_equity = load(seats->field[MAX_EQUITY]);
  max_equity = equity_high > max_equity ? equity_high : max_equity;
  Vec min_equity = load(seats->field[MIN_EQUITY]);
  min_equity = equity_low < min_equity ? equity_low : min_equity;
  Vec close_mean = load(seats->field[CLOSE_MEAN]);
  Mask quiet = (equity_low > zero) & (equity_high < infinity) &
               (equity_low - margin_high >= stop_out_level) &
               (max_equity - equity_low <= load(seats->field[MAX_DRAWDOWN])) &
               (floating_low > load(seats->field[STOP_LOSS_FLOATING])) &
               (floating_high < load(seats->field[TAKE_PROFIT_FLOATING])) &
               (SIDE == LONG_SIDE ? mean_bound >= close_mean : mean_bound <= close_mean);
  if ((lane_bits(quiet) & in_use) != in_use) return false;
  store(seats->field[MAX_EQUITY], max_equity);
  store(seats->field[MIN_EQUITY], min_equity);
  return true;
}

// The lanes of a side's vector that are in use: all but in its last vector.
inline uint32_t lanes_in_use(const ActiveSide &side, size_t vector, size_t vectors) {
  return vector + 1 < vectors
             ? 15
             : (1u << (side.count - (vectors - 1) * LANE_WIDTH)) - 1;
}

// Screens the side's vectors that `screened` lists (every vector in use when
// it is null) with screen_vector; lists those that do not pass in `failed`,
// ascending, and returns how many.
template <int SIDE>
size_t screen_side(const RangeBounds &bounds, ActiveSide *side, const uint32_t *screened,
                   size_t screened_count, Vec position_size, Vec stop_out_level,
                   uint32_t *failed) {
  const size_t vectors = (side->count + LANE_WIDTH - 1) / LANE_WIDTH;
  size_t listed = 0;
  if (screened == nullptr) {
    for (size_t vector = 0; vector < vectors; ++vector) {
      if (!screen_vector<SIDE>(bounds, side, vector, lanes_in_use(*side, vector, vectors),
                               position_size, stop_out_level)) {
        failed[listed++] = static_cast<uint32_t>(vector);
      }
    }
    return listed;
  }
  for (size_t k = 0; k < screened_count; ++k) {
    const size_t vector = screened[k];
    if (!screen_vector<SIDE>(bounds, side, vector, lanes_in_use(*side, vector, vectors),
                             position_size, stop_out_level)) {
      failed[listed++] = static_cast<uint32_t>(vector);
    }
  }
  return listed;
}

// A span screens every vector for all of its ranges at once; a range then
// screens again only the vectors the span's screening does not cover.
constexpr size_t SPAN_BARS = SPAN_RANGES * RANGE_BARS;

// The extremes of a span's ranges, found once for the span and its ranges.
struct SpanExtremes {
  RangeExtremes of[SPAN_RANGES];
  bool known[SPAN_RANGES];
};

// Sets up the walk of a span of `length` bars: screens every vector of each
// side with the span's bounds, and lists those that do not pass, or every
// one when the bounds tell nothing, for the span's ranges to screen again.
void begin_span(const ChunkBar *bars, size_t length, LaneWalk *walk, SpanExtremes *span) {
  const Vec position_size = splat(walk->constants->position_size);
  const Vec stop_out_level = splat(walk->constants->stop_out_level);
  for (bool &known : span->known) known = false;
  for (int side = 0; side < 2; ++side) {
    walk->rescreen_count[side] = 0;
    walk->sides[side].low_count = walk->sides[side].count;
  }
  bool holding = walk->sides[LONG_SIDE].count + walk->sides[SHORT_SIDE].count != 0;
  if (!walk->screens || !holding) return;
  RangeExtremes all = {};
  for (size_t k = 0; k * RANGE_BARS < length; ++k) {
    const size_t first = k * RANGE_BARS;
    const size_t end = length - first < RANGE_BARS ? length : first + RANGE_BARS;
    span->of[k] = range_extremes(bars + first, end - first);
    span->known[k] = true;
    all = k == 0 ? span->of[k] : join_extremes(all, span->of[k]);
  }
  RangeBounds bounds;
  if (bound_range(all, *walk->constants, &bounds)) {
    walk->rescreen_count[LONG_SIDE] =
        screen_side<LONG_SIDE>(bounds, &walk->sides[LONG_SIDE], nullptr, 0, position_size,
                               stop_out_level, walk->rescreen[LONG_SIDE]);
    walk->rescreen_count[SHORT_SIDE] =
        screen_side<SHORT_SIDE>(bounds, &walk->sides[SHORT_SIDE], nullptr, 0, position_size,
                                stop_out_level, walk->rescreen[SHORT_SIDE]);
    return;
  }
  for (int side = 0; side < 2; ++side) {
    const size_t vectors = (walk->sides[side].count + LANE_WIDTH - 1) / LANE_WIDTH;
    for (size_t vector = 0; vector < vectors; ++vector) {
      walk->rescreen[side][vector] = static_cast<uint32_t>(vector);
    }
    walk->rescreen_count[side] = vectors;
  }
}

// Adds to the side's vectors to screen again those whose seats changed in
// the range just walked, and drops those no longer in use.
void add_changed_vectors(ActiveSide *side, uint32_t *rescreen, size_t *rescreen_count) {
  const size_t vectors = (side->count + LANE_WIDTH - 1) / LANE_WIDTH;
  const size_t changed = side->count > side->low_count ? side->low_count / LANE_WIDTH : vectors;
  size_t kept = 0;
  while (kept < *rescreen_count && rescreen[kept] < changed) ++kept;
  for (size_t vector = changed; vector < vectors; ++vector) {
    rescreen[kept++] = static_cast<uint32_t>(vector);
  }
  *rescreen_count = kept;
  side->low_count = side->count;
}

// Sets up the walk of range k of `length` bars of the span: screens the
// vectors that the span's screening does not cover, and lists those that do
// not pass, or every one of them when the bounds tell nothing, for the range
// to mark.
void begin_range(const ChunkBar *bars, size_t length, size_t k, LaneWalk *walk,
                 SpanExtremes *span) {
  walk->walked_count[LONG_SIDE] = walk->walked_count[SHORT_SIDE] = 0;
  if (!walk->screens) {
    walk->sides[LONG_SIDE].low_count = walk->sides[SHORT_SIDE].low_count = 0;
    return;
  }
  for (int side = 0; side < 2; ++side) {
    add_changed_vectors(&walk->sides[side], walk->rescreen[side], &walk->rescreen_count[side]);
  }
  if (walk->rescreen_count[LONG_SIDE] + walk->rescreen_count[SHORT_SIDE] == 0) return;
  if (!span->known[k]) {
    span->of[k] = range_extremes(bars, length);
    span->known[k] = true;
  }
  const Vec position_size = splat(walk->constants->position_size);
  const Vec stop_out_level = splat(walk->constants->stop_out_level);
  RangeBounds bounds;
  if (!bound_range(span->of[k], *walk->constants, &bounds)) {
    for (int side = 0; side < 2; ++side) {
      memcpy(walk->walked[side], walk->rescreen[side],
             walk->rescreen_count[side] * sizeof(uint32_t));
      walk->walked_count[side] = walk->rescreen_count[side];
    }
    return;
  }
  walk->walked_count[LONG_SIDE] = screen_side<LONG_SIDE>(
      bounds, &walk->sides[LONG_SIDE], walk->rescreen[LONG_SIDE],
      walk->rescreen_count[LONG_SIDE], position_size, stop_out_level, walk->walked[LONG_SIDE]);
  walk->walked_count[SHORT_SIDE] = screen_side<SHORT_SIDE>(
      bounds, &walk->sides[SHORT_SIDE], walk->rescreen[SHORT_SIDE],
      walk->rescreen_count[SHORT_SIDE], position_size, stop_out_level,
      walk->walked[SHORT_SIDE]);
}

// The first of bars [i, end) whose entry_mean reaches tmeo, or end: of a
// lazy chunk, its packed entry means four at a time.
inline size_t next_entry_bar(const ChunkBars &chunk, size_t i, size_t end, double tmeo) {
  if (chunk.entry_means == nullptr) {
    while (i < end && !(chunk.bars[i].entry_mean >= tmeo)) ++i;
    return i;
  }
  const double *entry_means = chunk.entry_means;
  const Vec reach = splat(tmeo);
  for (; i + LANE_WIDTH <= end; i += LANE_WIDTH) {
    Vec four;
    memcpy(&four, entry_means + i, sizeof four);
    const uint32_t reached = lane_bits(four >= reach);
    if (reached != 0) return i + static_cast<size_t>(__builtin_ctz(reached));
  }
  while (i < end && !(entry_means[i] >= tmeo)) ++i;
  return i;
}

// The tmeo of the first class with waiting lanes, below which no entry rule
// of a waiting lane holds (the classes come by ascending tmeo); NaN, which no
// mean reaches, when no lane waits.
inline double lowest_waiting_tmeo(const LaneWalk &walk) {
  return walk.first_waiting < walk.class_count ? walk.classes[walk.first_waiting].tmeo : NAN;
}

}  // namespace

void SIMD_COPY_NAME(run_lane_chunk)(const ChunkBars &chunk, LaneWalk *walk) {
  for (size_t i = chunk.length; i-- > 0;) {
    if (chunk_bar_has_signal(chunk, i)) {
      walk->signal_bars_end = walk->bar + i + 1;
      break;
    }
  }
  // The events read the bar's index in the walk (walk->bar); it is set for
  // them, and for the next chunk, rather than counted up bar by bar.
  const size_t chunk_start = walk->bar;
  const ChunkBar *const bars = chunk.bars;
  // Changes only where lanes enter or settle.
  double opening_tmeo = lowest_waiting_tmeo(*walk);
  for (size_t span_first = 0; span_first < chunk.length; span_first += SPAN_BARS) {
    const size_t span_end =
        chunk.length - span_first < SPAN_BARS ? chunk.length : span_first + SPAN_BARS;
    SpanExtremes span;
    // Lanes holding positions read the bars of a lazy chunk from here on.
    if (holds_positions(*walk)) complete_bars(chunk, span_first, span_end);
    begin_span(bars + span_first, span_end - span_first, walk, &span);
    for (size_t first = span_first; first < span_end; first += RANGE_BARS) {
      const size_t end = span_end - first < RANGE_BARS ? span_end : first + RANGE_BARS;
      if (holds_positions(*walk)) complete_bars(chunk, first, end);
      begin_range(bars + first, end - first, (first - span_first) / RANGE_BARS, walk, &span);
      size_t unrecorded = first;   // the first bar whose returns the unmarked vectors lack
      bool marks = range_marks(*walk);
      for (size_t i = first; i < end; ++i) {
        if (!marks) {
          // Until a lane enters, no bar of the range changes anything: the
          // walk goes on at the next bar where an entry rule may hold.
          if (walk->waiting == 0) break;
          i = next_entry_bar(chunk, i, end, opening_tmeo);
          if (i == end) break;
          // The lanes that enter read the rest of the range.
          complete_bars(chunk, i, end);
        }
        const ChunkBar &b = bars[i];
        if (marks) {
          size_t long_events = mark<LONG_SIDE>(b, walk);
          size_t short_events = mark<SHORT_SIDE>(b, walk);
          if (long_events + short_events != 0) {
            record_passed_through(chunk, &unrecorded, i, walk);
            walk->bar = chunk_start + i;
            settle_events(walk, b, long_events, short_events);
            marks = range_marks(*walk);
            opening_tmeo = lowest_waiting_tmeo(*walk);
          }
        }
        if (b.entry_mean >= opening_tmeo) {
          record_passed_through(chunk, &unrecorded, i, walk);
          walk->bar = chunk_start + i;
          enter_waiting(walk, b);
          marks = range_marks(*walk);
          opening_tmeo = lowest_waiting_tmeo(*walk);
        }
      }
      record_passed_through(chunk, &unrecorded, end - 1, walk);
    }
  }
  walk->bar = chunk_start + chunk.length;
}
