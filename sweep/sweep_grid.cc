/*
 * Sizes a sweep grid and tabulates its values, so that a point can be rebuilt from a pair number
 * and an index without running the loops. sweep_grid_size comes first: it stops at a limit, while
 * grid_values runs the loops with none. grid_point then reads the tables. The counts and tables
 * come from the same repeated additions as walk_sweep_grid, so they agree with it to the last bit.
 */
#include "sweep/sweep_grid.h"

#include <initializer_list>

namespace {

// Runs the loop rather than dividing the range by the step, because the rounding of the sums
// decides whether the last value still passes. `from` is separate because t_large starts at
// t_small plus its own from.
uint64_t values_of(const RealLoop &loop, double from, uint64_t limit) {
  uint64_t count = 0;
  for (double v = from; v <= loop.to; v += loop.step) {
    // This also ends a loop whose step is 0 or too small to change v.
    if (++count > limit) return GRID_SIZE_BEYOND_LIMIT;
  }
  return count;
}

uint64_t values_of(const CountLoop &loop, uint64_t limit) {
  uint64_t count = 0;
  // If `to` is within one step of the uint32_t maximum, v wraps round and the loop goes on; the
  // limit ends it.
  for (uint32_t v = loop.from; v <= loop.to; v += loop.step) {
    if (++count > limit) return GRID_SIZE_BEYOND_LIMIT;
  }
  return count;
}

uint64_t times(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  // Dividing first avoids the overflow being tested for. A product already beyond the limit stays
  // so, unless a later count is 0.
  if (a > GRID_SIZE_BEYOND_LIMIT / b) return GRID_SIZE_BEYOND_LIMIT;
  return a * b;
}

}  // namespace

// The six inner loops do not depend on the pair, so each is counted once;
// the t_large loop is counted for every t_small it starts from. A loop that
// is never entered (an outer one takes no value) is not counted.
GridSize sweep_grid_size(const SweepGrid &grid, uint64_t limit) {
  const GridSize beyond = {GRID_SIZE_BEYOND_LIMIT, GRID_SIZE_BEYOND_LIMIT};
  GridSize size = {0, 0};
  uint64_t small_values = 0;
  for (double t_small = grid.t_small.from; t_small <= grid.t_small.to;
       t_small += grid.t_small.step) {
    if (++small_values > limit) return beyond;
    // Passing only what is left of the limit keeps the sum of pairs within it.
    uint64_t large = values_of(grid.t_large, t_small + grid.t_large.from, limit - size.pairs);
    if (large == GRID_SIZE_BEYOND_LIMIT) return beyond;
    size.pairs += large;
  }
  uint64_t points = size.pairs;
  for (uint64_t count :
       {values_of(grid.sl, grid.sl.from, limit), values_of(grid.tp, grid.tp.from, limit),
        values_of(grid.tcto, limit), values_of(grid.tmeo, grid.tmeo.from, limit),
        values_of(grid.tctc, limit), values_of(grid.tmec, grid.tmec.from, limit)}) {
    // This test comes before the next one and the counts stand in nesting order: an empty tp gives
    // 0 runs even if tmec is endless, but an endless sl before it does not.
    if (points == 0) break;
    if (count == GRID_SIZE_BEYOND_LIMIT) return {size.pairs, GRID_SIZE_BEYOND_LIMIT};
    points = times(points, count);
  }
  size.runs = points;
  return size;
}

namespace {

std::vector<double> real_values(const RealLoop &loop) {
  std::vector<double> values;
  for (double v = loop.from; v <= loop.to; v += loop.step) values.push_back(v);
  return values;
}

std::vector<uint32_t> count_values(const CountLoop &loop) {
  std::vector<uint32_t> values;
  for (uint32_t v = loop.from; v <= loop.to; v += loop.step) values.push_back(v);
  return values;
}

}  // namespace

GridValues grid_values(const SweepGrid &grid) {
  GridValues values;
  for (double t_small = grid.t_small.from; t_small <= grid.t_small.to;
       t_small += grid.t_small.step) {
    for (double t_large = t_small + grid.t_large.from; t_large <= grid.t_large.to;
         t_large += grid.t_large.step) {
      values.t_small.push_back(t_small);
      values.t_large.push_back(t_large);
    }
  }
  // An inner loop behind an empty one is never entered; it takes no values.
  values.points_per_pair = 1;
  // Takes a callable, so that a loop which is never entered is not run at all.
  auto inner = [&](auto values_of_loop, auto &list) {
    if (values.points_per_pair == 0) return;
    list = values_of_loop();
    values.points_per_pair *= list.size();
  };
  inner([&] { return real_values(grid.sl); }, values.sl);
  inner([&] { return real_values(grid.tp); }, values.tp);
  inner([&] { return count_values(grid.tcto); }, values.tcto);
  inner([&] { return real_values(grid.tmeo); }, values.tmeo);
  inner([&] { return count_values(grid.tctc); }, values.tctc);
  inner([&] { return real_values(grid.tmec); }, values.tmec);
  return values;
}

// Splits index like a number with mixed digits, tmec lowest. In the built-in grid, index 60 gives
// tmec[60 % 16 = 12], then tmeo[60 / 16 = 3].
StrategyParams grid_point(const GridValues &values, size_t pair, uint64_t index) {
  StrategyParams params;
  params.t_small = values.t_small[pair];
  params.t_large = values.t_large[pair];
  params.tmec = values.tmec[index % values.tmec.size()];
  index /= values.tmec.size();
  params.tctc = values.tctc[index % values.tctc.size()];
  index /= values.tctc.size();
  params.tmeo = values.tmeo[index % values.tmeo.size()];
  index /= values.tmeo.size();
  params.tcto = values.tcto[index % values.tcto.size()];
  index /= values.tcto.size();
  params.tp = values.tp[index % values.tp.size()];
  index /= values.tp.size();
  // What remains is below sl.size() as long as index was below points_per_pair.
  params.sl = values.sl[index];
  return params;
}
