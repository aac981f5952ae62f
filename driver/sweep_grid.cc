#include "driver/sweep_grid.h"

namespace {

uint64_t values_of(const RealLoop &loop, double from) {
  uint64_t count = 0;
  for (double v = from; v <= loop.to; v += loop.step) ++count;
  return count;
}

uint64_t values_of(const CountLoop &loop) {
  uint64_t count = 0;
  for (uint32_t v = loop.from; v <= loop.to; v += loop.step) ++count;
  return count;
}

}  // namespace

// The six inner loops do not depend on the pair, so each is counted once;
// the t_large loop is counted for every t_small it starts from.
GridSize sweep_grid_size(const SweepGrid &grid) {
  GridSize size = {0, 0};
  for (double t_small = grid.t_small.from; t_small <= grid.t_small.to;
       t_small += grid.t_small.step) {
    size.pairs += values_of(grid.t_large, t_small + grid.t_large.from);
  }
  uint64_t points = values_of(grid.sl, grid.sl.from) * values_of(grid.tp, grid.tp.from) *
                    values_of(grid.tcto) * values_of(grid.tmeo, grid.tmeo.from) *
                    values_of(grid.tctc) * values_of(grid.tmec, grid.tmec.from);
  size.runs = size.pairs * points;
  return size;
}
