// Combinatorially symmetric cross-validation of the block results of a
// sweep's runs (stats/overfitting.h): the distinct rows, and the walks over
// the splits that find each split's winner and its rank out of sample.
#include "stats/overfitting.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/simd_level.h"
#include "common/worker_threads.h"
#include "stats/ranking_loops.h"

namespace {

// The masks with exactly half of the blocks set, in increasing order.
std::vector<uint32_t> half_masks(size_t blocks) {
  std::vector<uint32_t> masks;
  for (uint32_t mask = 0; mask < (uint32_t{1} << blocks); ++mask) {
    if (static_cast<size_t>(std::popcount(mask)) == blocks / 2) masks.push_back(mask);
  }
  return masks;
}

// The copies of the ranking loops (ranking_loops) of one SIMD level.
struct RankingLoops {
  size_t (*add_column)(const double *before, const double *column, double *after, size_t rows);
  void (*sum_column)(const double *before, const double *column, double *after, size_t rows);
  RankCounts (*count_around)(const double *metric, const int64_t *weight, size_t rows,
                             double value);
  RankCounts (*count_sums_around)(const double *before, const double *column,
                                  const int64_t *weight, size_t rows, double value);
};

RankingLoops ranking_loops() {
  return {pick_simd_copy(add_column_sse2, add_column_avx2),
          pick_simd_copy(sum_column_sse2, sum_column_avx2),
          pick_simd_copy(count_around_sse2, count_around_avx2),
          pick_simd_copy(count_sums_around_sse2, count_sums_around_avx2)};
}

// The walk over the splits of one range of the distinct rows: block by
// block in increasing order, each block goes to the first half or the
// second (block 0 always to the first, as each split is found together with
// its complement). The sums of a half after its k-th block are kept at level
// k - 1 of the half's stack, one pass over the range's rows from the level
// before, so each sum is added left to right in block order and shared by
// every split that begins alike. A row's sums do not depend on the others',
// so ranges walked apart give every row's sums as one walk would; the
// splits' winners and counts are then combined over the ranges, exactly.
//
// Over all the rows at once, one walk judges every split (WHOLE); its
// threads share the splits, each with stacks of its own. Over ranges of at
// most CSCV_RANGE_ROWS rows, so that a range's stacks and columns stay in a
// core's cache, the threads share the ranges and the walk is made twice:
// first for the winner of every split (WINNERS), then, with each split's
// winner known, for the runs below and equal to the winner out of sample
// (COUNTS). Each thread adds its ranges' winners and counts into a slot of
// its own, and the slots are combined once every range is walked. A walk of
// no rows (ORDER) lists the splits in the order COUNTS counts them, so that
// its winners' metrics and its counts are read and written in that order.
enum class WalkPass { WHOLE, WINNERS, COUNTS, ORDER };

// The first highest in-sample row of a split among the rows walked so far,
// and its metrics; row NO_ROW before any.
struct RangeWinner {
  size_t row;   // among all distinct rows
  double in_sample_metric;
  double out_of_sample_metric;
};

constexpr size_t NO_ROW = SIZE_MAX;
constexpr RangeWinner NO_WINNER = {NO_ROW, NAN, NAN};

// Whether metric a ranks above b: NaN below every number, NaNs equal.
bool ranks_above(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a > b; }

// Whether `candidate` takes the place of `best`: it ranks above it, or ties
// it from an earlier row. So the first highest row wins, whatever order the
// rows are walked in.
bool wins_over(const RangeWinner &candidate, const RangeWinner &best) {
  if (best.row == NO_ROW) return true;
  if (candidate.row == NO_ROW) return false;
  if (ranks_above(candidate.in_sample_metric, best.in_sample_metric)) return true;
  return !ranks_above(best.in_sample_metric, candidate.in_sample_metric) &&
         candidate.row < best.row;
}

struct SplitWalk {
  RankingLoops loops;
  WalkPass pass;
  const double *columns;     // the range's block b at columns + b * stride
  size_t stride;
  size_t first_row, rows;    // the range
  const int64_t *runs_of;    // of the range's rows
  size_t blocks, half;
  RangeWinner *winners;          // WHOLE, WINNERS: the walk's, by split
  const RangeWinner *chosen;     // WHOLE: every row's winner, by split
  RankCounts *counts;            // WHOLE: by split; COUNTS: the slot's, in counting order
  const double *values;          // COUNTS: the winners' out-of-sample metrics, in counting order
  size_t counted;                // COUNTS: splits counted in the range so far
  std::vector<uint32_t> *order;  // ORDER: the splits in counting order
  std::vector<double> stack[2];  // per half: `half` levels of `rows` sums
  size_t winner[2];              // the first highest row of each complete half, in the range
  size_t filled[2];              // blocks in each half so far
};

// C(n, k) for n and k up to CSCV_MAX_BLOCKS; 0 where k > n.
struct Binomials {
  uint32_t of[CSCV_MAX_BLOCKS + 1][CSCV_MAX_BLOCKS + 1];
};

constexpr Binomials binomials() {
  Binomials table = {};
  for (size_t n = 0; n <= CSCV_MAX_BLOCKS; ++n) {
    table.of[n][0] = 1;
    for (size_t k = 1; k <= n; ++k) table.of[n][k] = table.of[n - 1][k - 1] + table.of[n - 1][k];
  }
  return table;
}

constexpr Binomials BINOMIALS = binomials();

// The index of a split's mask among the masks of half the blocks in
// increasing order: for its blocks c_1 < ... < c_k, the sum of C(c_i, i).
size_t split_index(uint32_t mask) {
  size_t index = 0, i = 1;
  for (uint32_t m = mask; m != 0; m &= m - 1, ++i) {
    index += BINOMIALS.of[std::countr_zero(m)][i];
  }
  return index;
}

// The split whose out-of-sample half is half h once block b completes it
// (`first_mask` holds the first half's blocks): the one whose in-sample half
// takes every block that h does not, the blocks after b among them.
size_t split_of_complete_half(const SplitWalk &walk, int h, size_t b, uint32_t first_mask) {
  const uint32_t all = (uint32_t{1} << walk.blocks) - 1;
  const uint32_t placed = (uint32_t{2} << b) - 1;
  const uint32_t this_half = h == 0 ? first_mask : placed & ~first_mask;
  return split_index(all & ~this_half);
}

// With the winners known, a half's last sums (before + column, not kept) are
// counted around the winner's out-of-sample metric of the next split in
// counting order.
void count_complete_half(SplitWalk *walk, const double *before, const double *column) {
  const RankCounts counts = walk->loops.count_sums_around(
      before, column, walk->runs_of, walk->rows, walk->values[walk->counted]);
  walk->counts[walk->counted].below += counts.below;
  walk->counts[walk->counted].equal += counts.equal;
  ++walk->counted;
}

// Adds block b to half h; `first_mask` holds the first half's blocks once b
// is placed. Only a complete half's winner is judged, so the highest sum is
// sought only there; when the winners are known, a complete half is counted
// at once instead.
void push_block(SplitWalk *walk, int h, size_t b, uint32_t first_mask) {
  size_t rows = walk->rows;
  size_t level = walk->filled[h];
  double *stack = walk->stack[h].data();
  const double *before = level == 0 ? nullptr : stack + (level - 1) * rows;
  const double *column = walk->columns + b * walk->stride;
  double *after = stack + level * rows;
  if (walk->pass == WalkPass::ORDER) {
    if (level + 1 == walk->half) {
      size_t split = split_of_complete_half(*walk, h, b, first_mask);
      walk->order->push_back(static_cast<uint32_t>(split));
    }
  } else if (level + 1 < walk->half) {
    walk->loops.sum_column(before, column, after, rows);
  } else if (walk->pass == WalkPass::COUNTS) {
    count_complete_half(walk, before, column);
  } else {
    walk->winner[h] = walk->loops.add_column(before, column, after, rows);
  }
  walk->filled[h] = level + 1;
}

// The range's part of the split whose in-sample sums are `in` (their first
// highest at the range's row `winner`) and out-of-sample ones `out`: its
// winner, and in the WHOLE walk its counts. A walk judges each split once.
void judge_range(SplitWalk *walk, uint32_t mask, const double *in, size_t winner,
                 const double *out) {
  size_t split = split_index(mask);
  walk->winners[split] = {walk->first_row + winner, in[winner], out[winner]};
  if (walk->pass == WalkPass::WINNERS) return;
  walk->counts[split] = walk->loops.count_around(out, walk->runs_of, walk->rows,
                                                 walk->chosen[split].out_of_sample_metric);
}

// Walks blocks [b, blocks) from the halves' state, judging each split.
void walk_splits(SplitWalk *walk, size_t b, uint32_t first_mask) {
  if (b == walk->blocks) {
    if (walk->pass == WalkPass::COUNTS || walk->pass == WalkPass::ORDER) return;
    size_t rows = walk->rows;
    const double *first = walk->stack[0].data() + (walk->half - 1) * rows;
    const double *second = walk->stack[1].data() + (walk->half - 1) * rows;
    uint32_t second_mask = ((uint32_t{1} << walk->blocks) - 1) & ~first_mask;
    judge_range(walk, first_mask, first, walk->winner[0], second);
    judge_range(walk, second_mask, second, walk->winner[1], first);
    return;
  }
  size_t filled[2] = {walk->filled[0], walk->filled[1]};
  size_t winner[2] = {walk->winner[0], walk->winner[1]};
  for (int h = 0; h < 2; ++h) {
    if (filled[h] == walk->half) continue;
    const uint32_t next_mask = h == 0 ? first_mask | uint32_t{1} << b : first_mask;
    push_block(walk, h, b, next_mask);
    walk_splits(walk, b + 1, next_mask);
    walk->filled[0] = filled[0];
    walk->filled[1] = filled[1];
    walk->winner[0] = winner[0];
    walk->winner[1] = winner[1];
  }
}

// Runs work(&next) on the calling thread and on up to workers - 1 helpers,
// as many as can be started; each takes its tasks by next.fetch_add(1).
template <typename Work>
void run_tasks(size_t tasks, size_t workers, const Work &work) {
  std::atomic<size_t> next{0};
  run_on_threads(static_cast<unsigned>(std::min(workers, tasks)), [&]() { work(&next); });
}

// Least-squares slope of y on x, NaN when x does not vary.
double slope_of(const std::vector<CscvSplit> &splits) {
  double n = static_cast<double>(splits.size());
  double sum_x = 0.0, sum_y = 0.0;
  bool x_varies = false;
  for (const CscvSplit &split : splits) {
    sum_x += split.in_sample_metric;
    sum_y += split.out_of_sample_metric;
    x_varies = x_varies || split.in_sample_metric != splits[0].in_sample_metric;
  }
  if (!x_varies) return NAN;
  double mean_x = sum_x / n, mean_y = sum_y / n;
  double sxx = 0.0, sxy = 0.0;
  for (const CscvSplit &split : splits) {
    double dx = split.in_sample_metric - mean_x;
    sxx += dx * dx;
    sxy += dx * (split.out_of_sample_metric - mean_y);
  }
  return sxx == 0.0 ? NAN : sxy / sxx;
}

// The rows a walk takes, by ranges of `range_rows`: one range when the
// threads share the splits, else ranges of at most CSCV_RANGE_ROWS, at
// least one a thread, in whole vectors of four rows but the last; block b
// of row i at columns[b * count + i].
struct RowSet {
  const double *columns;
  size_t count;
  size_t ranges, range_rows;
};

RowSet row_set(const double *columns, size_t count, CscvSharing sharing, size_t workers) {
  RowSet set = {columns, count, 1, count};
  if (sharing != CscvSharing::BY_ROWS || count == 0) return set;
  set.range_rows = (count + workers - 1) / workers;
  set.range_rows = std::min((set.range_rows + 3) / 4 * 4, CSCV_RANGE_ROWS);
  set.ranges = (count + set.range_rows - 1) / set.range_rows;
  return set;
}

// Bounds on the metrics of a row's halves. A half's metric adds `half` of
// the row's results; whichever they are, it lies within the sum of its
// lowest `half` results and that of its highest, each widened by a bound on
// the roundings of a sum of `half` terms (far above them: 8 * half *
// epsilon of the sum of the row's magnitudes). A row with a result that is
// not finite is bounded by the infinities.
struct MetricBounds {
  std::vector<double> lowest, highest;   // by distinct row
};

MetricBounds metric_bounds(const BlockRows &rows, size_t workers) {
  const size_t blocks = rows.blocks, half = blocks / 2;
  const size_t distinct = rows.first_run.size();
  MetricBounds bounds = {std::vector<double>(distinct), std::vector<double>(distinct)};
  const size_t chunk = 4096;
  run_tasks_on_threads((distinct + chunk - 1) / chunk, [&](size_t task) {
    double sorted[CSCV_MAX_BLOCKS];
    for (size_t row = task * chunk; row < std::min(distinct, (task + 1) * chunk); ++row) {
      const double *results = rows.results.data() + row * blocks;
      double magnitude = 0.0;
      for (size_t b = 0; b < blocks; ++b) magnitude += std::fabs(results[b]);
      if (!std::isfinite(magnitude)) {
        bounds.lowest[row] = -INFINITY;
        bounds.highest[row] = INFINITY;
        continue;
      }
      std::copy(results, results + blocks, sorted);
      std::sort(sorted, sorted + blocks);
      double low = 0.0, high = 0.0;
      for (size_t k = 0; k < half; ++k) {
        low += sorted[k];
        high += sorted[blocks - 1 - k];
      }
      const double widening = 8.0 * static_cast<double>(half) * DBL_EPSILON * magnitude;
      bounds.lowest[row] = low - widening;
      bounds.highest[row] = high + widening;
    }
  }, workers);
  return bounds;
}

// The rows, in row order, whose highest metric is not below `floor`, the
// metric that some row reaches on every split: the others rank below that
// row on every split, so they never win one.
std::vector<size_t> rows_reaching(const MetricBounds &bounds, double floor) {
  std::vector<size_t> reaching;
  for (size_t row = 0; row < bounds.highest.size(); ++row) {
    if (!(bounds.highest[row] < floor)) reaching.push_back(row);
  }
  return reaching;
}

// At most `count` of the rows with the highest bounds on their metrics, in
// row order: those likeliest to win.
std::vector<size_t> likely_winners(const MetricBounds &bounds, size_t count) {
  std::vector<size_t> order(bounds.highest.size());
  for (size_t row = 0; row < order.size(); ++row) order[row] = row;
  if (count < order.size()) {
    std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(count), order.end(),
                     [&](size_t a, size_t b) {
                       return bounds.highest[a] > bounds.highest[b] ||
                              (bounds.highest[a] == bounds.highest[b] && a < b);
                     });
    order.resize(count);
    std::sort(order.begin(), order.end());
  }
  return order;
}

// Rows the first winners' walk takes, when the threads share the walks by
// rows: enough for a floor close to the winners' metrics, few against the
// rows of a big sweep.
constexpr size_t LIKELY_WINNER_ROWS = 2048;

// A row's hash over the bits of its results, so that only identical rows
// meet (-0.0 and 0.0 stay apart, as does every NaN payload).
uint64_t row_hash(const double *row, size_t blocks) {
  uint64_t hash = 1469598103934665603ull;
  for (size_t b = 0; b < blocks; ++b) {
    uint64_t bits;
    std::memcpy(&bits, row + b, sizeof bits);
    hash = (hash ^ bits) * 1099511628211ull;
  }
  return hash ^ hash >> 29;
}

}  // namespace

BlockRows block_rows(size_t blocks) {
  if (blocks == 0 || blocks > CSCV_MAX_BLOCKS) abort();
  BlockRows rows = {};
  rows.blocks = blocks;
  rows.buckets.assign(64, 0);
  return rows;
}

void add_block_row(BlockRows *rows, const double *row) {
  size_t blocks = rows->blocks;
  ++rows->runs;
  auto is_row = [&](uint32_t bucket) {
    return std::memcmp(rows->results.data() + (bucket - 1) * blocks, row,
                       blocks * sizeof(double)) == 0;
  };
  if (rows->last != 0 && is_row(rows->last)) {
    ++rows->runs_of[rows->last - 1];
    return;
  }
  // Open addressing, linear probing; a bucket holds a row's index + 1, or 0
  // when it is empty.
  size_t mask = rows->buckets.size() - 1;
  size_t at = static_cast<size_t>(row_hash(row, blocks)) & mask;
  for (;; at = (at + 1) & mask) {
    uint32_t bucket = rows->buckets[at];
    if (bucket == 0) break;
    if (is_row(bucket)) {
      ++rows->runs_of[bucket - 1];
      rows->last = bucket;
      return;
    }
  }
  rows->results.insert(rows->results.end(), row, row + blocks);
  rows->runs_of.push_back(1);
  rows->first_run.push_back(rows->runs - 1);
  rows->buckets[at] = rows->last = static_cast<uint32_t>(rows->first_run.size());
  if (2 * rows->first_run.size() > rows->buckets.size()) {
    // Rehash at half full.
    std::vector<uint32_t> buckets(2 * rows->buckets.size(), 0);
    size_t wider = buckets.size() - 1;
    for (uint32_t bucket = 1; bucket <= rows->first_run.size(); ++bucket) {
      const double *r = rows->results.data() + (bucket - 1) * blocks;
      size_t i = static_cast<size_t>(row_hash(r, blocks)) & wider;
      while (buckets[i] != 0) i = (i + 1) & wider;
      buckets[i] = bucket;
    }
    rows->buckets = std::move(buckets);
  }
}

CscvResult cscv_of_rows(const BlockRows &rows, unsigned threads) {
  return cscv_of_rows_shared(rows, threads, CscvSharing::BY_WORKING_MEMORY);
}

CscvResult cscv_of_rows_shared(const BlockRows &rows, unsigned threads, CscvSharing sharing) {
  size_t blocks = rows.blocks, runs = rows.runs;
  if (runs == 0 || blocks < 2 || blocks % 2 != 0) abort();
  std::vector<uint32_t> masks = half_masks(blocks);
  size_t count = masks.size();
  size_t distinct = rows.first_run.size();
  std::vector<double> columns(blocks * distinct);
  for (size_t row = 0; row < distinct; ++row) {
    for (size_t b = 0; b < blocks; ++b) {
      columns[b * distinct + row] = rows.results[row * blocks + b];
    }
  }

  const size_t half = blocks / 2;
  const size_t workers = std::max(threads, 1u);
  if (sharing == CscvSharing::BY_WORKING_MEMORY) {
    const size_t thread_memory = 2 * half * distinct * sizeof(double);
    sharing = (workers > 1 && workers * thread_memory > CSCV_SPLITS_MEMORY) ||
                      thread_memory > CSCV_THREAD_SPLITS_MEMORY
                  ? CscvSharing::BY_ROWS
                  : CscvSharing::BY_SPLITS;
  }
  const RowSet all = row_set(columns.data(), distinct, sharing, workers);
  const RankingLoops loops = ranking_loops();
  // A walk over the set's ranges, its stacks as long as one range; what it
  // reads and writes is set by the caller.
  auto walk_of = [&](WalkPass pass, const RowSet &set) {
    SplitWalk walk = {};
    walk.loops = loops;
    walk.pass = pass;
    walk.stride = set.count;
    walk.blocks = blocks;
    walk.half = half;
    for (std::vector<double> &stack : walk.stack) stack.resize(half * set.range_rows);
    return walk;
  };
  auto take_range = [&](SplitWalk *walk, const RowSet &set, size_t range) {
    walk->first_row = range * set.range_rows;
    walk->rows = std::min(set.range_rows, set.count - walk->first_row);
    walk->columns = set.columns + walk->first_row;
    walk->runs_of = rows.runs_of.data() + walk->first_row;
    walk->filled[0] = walk->filled[1] = 0;
    walk->counted = 0;
  };

  // Walks the set (one range) shared out by the halves its first `placed`
  // blocks go to: each task places them and walks the rest. Every split is
  // judged by one task alone, into winners (and counts) by split.
  const size_t placed = std::min<size_t>(blocks, 8);
  std::vector<uint32_t> starts;
  for (uint32_t start = 1; start < (uint32_t{1} << placed); start += 2) {
    size_t in_first = static_cast<size_t>(std::popcount(start));
    if (in_first <= half && placed - in_first <= half) starts.push_back(start);
  }
  auto walk_by_splits = [&](WalkPass pass, const RowSet &set, RangeWinner *winners,
                            RankCounts *counts) {
    run_tasks(starts.size(), workers, [&](std::atomic<size_t> *next) {
      SplitWalk walk = walk_of(pass, set);
      walk.winners = winners;
      walk.chosen = winners;
      walk.counts = counts;
      for (size_t task; (task = next->fetch_add(1)) < starts.size();) {
        take_range(&walk, set, 0);
        for (size_t b = 0; b < placed; ++b) {
          push_block(&walk, starts[task] >> b & 1 ? 0 : 1, b,
                     starts[task] & ((uint32_t{2} << b) - 1));
        }
        walk_splits(&walk, placed, starts[task]);
      }
    });
  };
  // Walks the set's ranges, a task each. Each thread adds its ranges'
  // winners (WINNERS, by split) or counts (COUNTS, in counting order, around
  // `values`) into a slot of its own, of `count` entries. A range's winners
  // are judged into an array of the thread's, then taken into the slot in
  // split order: judged straight into the slot, each would wait on reading
  // the slot's scattered entry.
  auto walk_by_ranges = [&](WalkPass pass, const RowSet &set, RangeWinner *slot_winners,
                            const double *values, RankCounts *slot_counts) {
    std::atomic<size_t> next_slot{0};
    run_tasks(set.ranges, workers, [&](std::atomic<size_t> *next) {
      const size_t slot = next_slot.fetch_add(1);
      SplitWalk walk = walk_of(pass, set);
      std::vector<RangeWinner> range_winners(pass == WalkPass::WINNERS ? count : 0);
      walk.winners = range_winners.data();
      if (pass == WalkPass::COUNTS) {
        walk.values = values;
        walk.counts = slot_counts + slot * count;
      }
      for (size_t range; (range = next->fetch_add(1)) < set.ranges;) {
        take_range(&walk, set, range);
        push_block(&walk, 0, 0, 1);
        walk_splits(&walk, 1, 1);
        if (pass != WalkPass::WINNERS) continue;
        RangeWinner *winners = slot_winners + slot * count;
        for (size_t split = 0; split < count; ++split) {
          const RangeWinner &candidate = range_winners[split];
          if (wins_over(candidate, winners[split])) winners[split] = candidate;
        }
      }
    });
  };
  std::vector<RangeWinner> chosen(count, NO_WINNER);
  std::vector<RankCounts> totals(count, RankCounts{0, 0});   // by split

  if (sharing == CscvSharing::BY_SPLITS) {
    walk_by_splits(WalkPass::WHOLE, all, chosen.data(), totals.data());
  } else {
    // Each split's winner among some of the rows (in row order), walked by
    // splits or by ranges.
    auto winners_among = [&](const std::vector<size_t> &subset, bool by_splits) {
      std::vector<double> subset_columns(blocks * subset.size());
      for (size_t k = 0; k < subset.size(); ++k) {
        for (size_t b = 0; b < blocks; ++b) {
          subset_columns[b * subset.size() + k] = columns[b * distinct + subset[k]];
        }
      }
      const RowSet set =
          row_set(subset_columns.data(), subset.size(),
                  by_splits ? CscvSharing::BY_SPLITS : CscvSharing::BY_ROWS, workers);
      const size_t set_slots = by_splits ? 1 : std::min(workers, set.ranges);
      std::vector<RangeWinner> slot_winners(set_slots * count, NO_WINNER);
      if (by_splits) {
        walk_by_splits(WalkPass::WINNERS, set, slot_winners.data(), nullptr);
      } else {
        walk_by_ranges(WalkPass::WINNERS, set, slot_winners.data(), nullptr, nullptr);
      }
      std::vector<RangeWinner> best(count, NO_WINNER);
      for (size_t split = 0; split < count; ++split) {
        for (size_t slot = 0; slot < set_slots; ++slot) {
          const RangeWinner &candidate = slot_winners[slot * count + split];
          if (wins_over(candidate, best[split])) best[split] = candidate;
        }
        best[split].row = subset[best[split].row];
      }
      return best;
    };
    // Only the rows that may win a split are walked for the winners: first
    // the likeliest, few enough for every thread to walk them all by splits,
    // whose winners give a floor, the lowest metric that a row reaches on
    // some split (on each split, a row reaches at least that); then every
    // row whose metric may reach it.
    const MetricBounds bounds = metric_bounds(rows, workers);
    double floor = INFINITY;
    for (const RangeWinner &likely :
         winners_among(likely_winners(bounds, LIKELY_WINNER_ROWS), true)) {
      floor = std::isnan(likely.in_sample_metric) ? -INFINITY
                                                  : std::min(floor, likely.in_sample_metric);
    }
    chosen = winners_among(rows_reaching(bounds, floor), false);

    // The counts' walk reads the winners' metrics and writes its counts in
    // the order it counts the splits, not scattered over every split's.
    std::vector<uint32_t> order;
    order.reserve(count);
    SplitWalk listing = walk_of(WalkPass::ORDER, {nullptr, 0, 1, 0});
    listing.order = &order;
    push_block(&listing, 0, 0, 1);
    walk_splits(&listing, 1, 1);
    std::vector<double> values(count);
    for (size_t k = 0; k < count; ++k) values[k] = chosen[order[k]].out_of_sample_metric;
    const size_t slots = std::min(workers, all.ranges);
    std::vector<RankCounts> counts(slots * count, RankCounts{0, 0});
    walk_by_ranges(WalkPass::COUNTS, all, nullptr, values.data(), counts.data());
    for (size_t slot = 0; slot < slots; ++slot) {
      for (size_t k = 0; k < count; ++k) {
        totals[order[k]].below += counts[slot * count + k].below;
        totals[order[k]].equal += counts[slot * count + k].equal;
      }
    }
  }

  CscvResult result = {count, 0.0, 0.0, NAN, std::vector<CscvSplit>(count)};
  for (size_t split = 0; split < count; ++split) {
    const RankCounts &total = totals[split];
    const RangeWinner &w = chosen[split];
    double rank = static_cast<double>(total.below) + static_cast<double>(total.equal + 1) * 0.5;
    double omega = rank / static_cast<double>(runs + 1);
    result.splits[split] = {masks[split],
                            rows.first_run[w.row],
                            w.in_sample_metric,
                            w.out_of_sample_metric,
                            std::log(omega / (1.0 - omega)),
                            2 * total.below + total.equal <= runs};
  }

  size_t overfit = 0, losses = 0;
  for (const CscvSplit &split : result.splits) {
    overfit += split.overfit;
    losses += split.out_of_sample_metric < 0.0;
  }
  result.pbo = static_cast<double>(overfit) / static_cast<double>(count);
  result.prob_oos_loss = static_cast<double>(losses) / static_cast<double>(count);
  result.degradation_slope = slope_of(result.splits);
  return result;
}
