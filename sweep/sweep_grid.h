// The parameter grid of a sweep: eight nested loops over the strategy
// parameters, outermost first.
//
// Each loop runs for (v = from; v <= to; v += step) on the field itself, so
// the values of a double loop carry the rounding of the repeated sums. The
// t_large loop starts afresh at t_small + from each time it is entered. The
// built-in grid (a default-constructed SweepGrid) is 51 threshold pairs of
// 320 points each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/strategy_params.h"

struct RealLoop {
  double from;
  double step;
  double to;
};

struct CountLoop {
  uint32_t from;
  uint32_t step;
  uint32_t to;
};

struct SweepGrid {
  RealLoop t_small = {0.0002, 0.0003, 0.0019001};
  RealLoop t_large = {0.001, 0.001, 0.0099001};   // from is added to t_small
  RealLoop sl = {0.1, 0.0005, 0.1000001};
  RealLoop tp = {0.1, 0.0005, 0.1000001};
  CountLoop tcto = {3, 1, 3};
  RealLoop tmeo = {0.0003, 0.0005, 0.0100001};
  CountLoop tctc = {3, 1, 3};
  RealLoop tmec = {-0.0047, 0.0005, 0.0030001};
};

// Runs the grid's loops on the fields of *params itself. on_pair() is called
// once each threshold pair is set, before its points; on_point() at every
// point of the grid.
template <typename OnPair, typename OnPoint>
void walk_sweep_grid(const SweepGrid &grid, StrategyParams *params, OnPair on_pair,
                     OnPoint on_point) {
  StrategyParams &p = *params;
  for (p.t_small = grid.t_small.from; p.t_small <= grid.t_small.to; p.t_small += grid.t_small.step) {
    for (p.t_large = p.t_small + grid.t_large.from; p.t_large <= grid.t_large.to;
         p.t_large += grid.t_large.step) {
      on_pair();
      for (p.sl = grid.sl.from; p.sl <= grid.sl.to; p.sl += grid.sl.step) {
        for (p.tp = grid.tp.from; p.tp <= grid.tp.to; p.tp += grid.tp.step) {
          for (p.tcto = grid.tcto.from; p.tcto <= grid.tcto.to; p.tcto += grid.tcto.step) {
            for (p.tmeo = grid.tmeo.from; p.tmeo <= grid.tmeo.to; p.tmeo += grid.tmeo.step) {
              for (p.tctc = grid.tctc.from; p.tctc <= grid.tctc.to; p.tctc += grid.tctc.step) {
                for (p.tmec = grid.tmec.from; p.tmec <= grid.tmec.to; p.tmec += grid.tmec.step) {
                  on_point();
                }
              }
            }
          }
        }
      }
    }
  }
}

// The values each loop takes, as the nested loops would set them: the six
// inner loops restart from their first value for every pair, so each takes
// the same values under every pair. Points of a pair are numbered in loop
// order (tmec fastest).
struct GridValues {
  std::vector<double> t_small;                  // per pair, with t_large
  std::vector<double> t_large;
  std::vector<double> sl, tp, tmeo, tmec;
  std::vector<uint32_t> tcto, tctc;
  uint64_t points_per_pair;
};

// The values of a grid whose size sweep_grid_size has found finite.
GridValues grid_values(const SweepGrid &grid);

// Point `index` of pair `pair`: what walk_sweep_grid sets at that point.
StrategyParams grid_point(const GridValues &values, size_t pair, uint64_t index);

// How many pairs and backtests the grid's loops run.
struct GridSize {
  uint64_t pairs;
  uint64_t runs;
};

constexpr uint64_t GRID_SIZE_BEYOND_LIMIT = UINT64_MAX;

// The grid's size. Counting stops past `limit`: a count beyond it (a loop
// whose step cannot move its value would never end) is given as
// GRID_SIZE_BEYOND_LIMIT, and so are products that no 64-bit count holds.
GridSize sweep_grid_size(const SweepGrid &grid, uint64_t limit = GRID_SIZE_BEYOND_LIMIT - 1);
