// The sweep on worker threads, with the same results as run_sweep, bit for
// bit, handed to the consumers in the same order on the calling thread.
//
// Each threshold pair is one preparation (its table build, its notable
// contexts and its resolved signals) and a few parts of its backtests, which
// run together as vector lanes. Every run's final account goes to the
// consumers from this one enumeration of the grid.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bars/bar_columns.h"
#include "bars/bar_list.h"
#include "stats/context_tables.h"
#include "sweep/sweep.h"

// Progress of a running sweep, as its results have been handed on.
struct SweepProgress {
  uint64_t pairs_done;
  uint64_t pairs_total;
  uint64_t backtests_done;
  uint64_t backtests_total;
  uint64_t bar_steps_done;   // backtests done times the traded bars
};
using SweepProgressFunction = void (*)(const SweepProgress &progress, void *context);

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

// The sweep on `threads` workers. progress, when not null, is called on the
// calling thread after every part handed on. Returns false when setup.stop
// ended it early (end_sweep is then not called), else true. The same
// columns as learning and trading make a one-file run.
bool run_sweep_parallel(const BarColumns &learning, const BarColumns &trading,
                        const SweepSetup &setup, std::span<const SweepConsumer> consumers,
                        unsigned threads, SweepProgressFunction progress = nullptr,
                        void *progress_context = nullptr);

// The same sweep of lists, through their columns; the same list as learning
// and trading makes a one-file run.
bool run_sweep_parallel(const BarList &learning, const BarList &trading,
                        const SweepSetup &setup, std::span<const SweepConsumer> consumers,
                        unsigned threads, SweepProgressFunction progress = nullptr,
                        void *progress_context = nullptr);

// Number of CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus();
