// The context tables of one sweep's pairs, kept for a later sweep that
// learns from the same bars with the same grid, as a walk-forward window's
// out-of-sample sweep learns from the bars of its in-sample sweep. A sweep
// given kept tables (SweepSetup::kept_tables) copies a pair's tables from
// them when they hold that pair's for its thresholds and as many learning
// bars, and otherwise builds them and keeps a copy; tables are kept for the
// grid's pairs that fit in MAX_KEPT_TABLES_BYTES, in grid order, and only
// from least_learning_bars learning bars on: over fewer bars, building a
// pair's tables costs about what copying them does, and keeping them only
// takes memory. Whether tables are kept or not, the results are the same,
// bit for bit. The caller hands one KeptTables only to sweeps of the same
// learning bars, and to one sweep at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "stats/context_tables.h"
#include "stats/series_tables.h"
#include "stats/trading_series.h"

struct KeptPairTables {
  double t_small;
  double t_large;
  uint64_t learning_bars;
  std::unique_ptr<ContextTables> tables;   // null until kept
};

constexpr size_t MAX_KEPT_TABLES_BYTES = size_t{64} << 20;
constexpr uint64_t KEPT_TABLES_FROM_BARS = 65536;

struct KeptTables {
  std::vector<KeptPairTables> of;   // by the grid's pair index
  uint64_t least_learning_bars = KEPT_TABLES_FROM_BARS;
};

// Sizes the kept tables for a grid of `pairs` threshold pairs, as many as
// fit in MAX_KEPT_TABLES_BYTES, before a sweep's workers take any.
void size_kept_tables(KeptTables *kept, size_t pairs);

// The tables of the grid's pair `pair` into *tables: a copy of those kept
// for it, else a copy of `same` (the tables of another pair that
// same_classes_pairs finds the same, or null), else built from the learning
// series and its moves (build_stats_fast); kept when they may be (a copy
// that cannot be had is not kept). kept may be null; a build adds up in
// *totals (the calling thread's). Workers may take the tables of different
// pairs at once.
void take_pair_tables(KeptTables *kept, uint64_t pair, const TradingSeries &learning,
                      const SeriesMoves &moves, double t_small, double t_large,
                      const ContextTables *same, ContextTables *tables,
                      TableBuildTotals *totals);
