// The reference sweep over a parameter grid: every backtest walked one
// after the other on the calling thread, straightforwardly, which the
// parallel sweep's results are checked against bit for bit. The records it
// hands on are those of sweep_consumer.h.
#pragma once

#include <atomic>
#include <span>
#include <vector>

#include "bars/bar_list.h"
#include "common/account_constants.h"
#include "sweep/sweep_consumer.h"
#include "sweep/shards.h"
#include "sweep/sweep_grid.h"

struct KeptTables;

// What a sweep runs: the grid and the account constants, and whether each
// run's path is recorded for its consumers.
struct SweepSetup {
  SweepGrid grid;
  AccountConstants constants;
  bool record_paths = false;
  // When not null and set, the parallel sweep stops early: its workers take
  // no further unit and no further result goes to the consumers.
  const std::atomic<bool> *stop = nullptr;
  // The parallel sweep runs only this shard's runs (shards.h) and none of the
  // done pairs' (a results database holds them already). Run and pair
  // indices stay those of the whole grid.
  Shard shard;
  std::vector<uint64_t> done_pairs;
  // When not null, the parallel sweep takes its pairs' context tables from
  // here where they are kept, and keeps those it builds (KeptTables,
  // parallel_sweep.h); the reference sweep builds its own.
  KeptTables *kept_tables = nullptr;
};

// The sweep on one thread: the straightforward walk of every backtest, kept
// as the reference. Its strategy parameters and context tables are its own.
void run_sweep(const BarList &learning, const BarList &trading, const SweepSetup &setup,
               std::span<const SweepConsumer> consumers);
