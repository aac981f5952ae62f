// The sweep on worker threads, with the same results as run_sweep, bit for
// bit, handed to the consumers in the same order on the calling thread.
//
// Each threshold pair is one preparation (its table build, its notable
// contexts and its resolved signals) and a few parts of its backtests, which
// run together as vector lanes. Every run's final account goes to the
// consumers from this one enumeration of the grid.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bars/bar_columns.h"
#include "bars/bar_list.h"
#include "sweep/kept_tables.h"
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
