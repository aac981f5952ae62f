// The context tables built from a trading series instead of its list: the
// tables build_stats gives, bit for bit, from the flat arrays the sweep
// builds them from once for every threshold pair.
#pragma once

#include <cstdint>
#include <vector>

#include "stats/context_tables.h"
#include "stats/trading_series.h"

// What a build adds its samples up in: sized by a thread's first build and
// all zero between builds (each build clears what it reads out), so that a
// thread keeps one from build to build and its pages stay mapped. Empty
// until then.
struct TableBuildTotals {
  std::vector<double> sum;
  std::vector<uint32_t> count;
};

// build_stats over the series of a list and its moves, with the classes under
// t_small and t_large (both among the series' thresholds), adding up in
// *totals. Throws std::bad_alloc when totals not yet sized cannot be.
void build_stats_fast(ContextTables *tables, const TradingSeries &series,
                      const SeriesMoves &moves, double t_small, double t_large,
                      TableBuildTotals *totals);

// For each threshold pair (t_small[p], t_large[p]), the first pair that
// classes every bar of the series as it does: the first that gives every
// rank the series' bars have the same class. From the series the two build
// the same tables, bit for bit, and resolve the same signals. A pair with
// none before it, and every pair of a series that does not rank its bodies,
// is its own. Such pairs are common on short bars, whose bodies seldom reach
// the larger thresholds.
std::vector<uint64_t> same_classes_pairs(const TradingSeries &series,
                                        const std::vector<double> &t_small,
                                        const std::vector<double> &t_large);
