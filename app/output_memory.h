// What the result files of a run hold in memory for every run of the grid,
// and the refusal, before any work, of a run whose outputs cannot fit in the
// memory the process may use.
//
// Only what is certain to be held counts: the room reserved from the start
// for every run of the shard (the Sharpe ratios of --summary and --html, the
// report's records of --html). The bars, the sweep's own memory and what
// the statistics find at the end are not counted, so that no run that fits
// is refused; a run that fails later to allocate ends with the message of
// result_files.h instead.
#pragma once

#include <cstdint>
#include <string>

#include "sweep/shards.h"
#include "sweep/sweep_grid.h"

// The runs of the grid in the shard (all of them for one shard).
uint64_t sweep_shard_runs(const SweepGrid &grid, const Shard &shard);

// The bytes the outputs asked for hold for `runs` runs.
uint64_t output_bytes(uint64_t runs, bool want_html, bool want_summary);

// The bytes the process may use: the lesser of its address-space limit
// (RLIMIT_AS) and the machine's memory; UINT64_MAX when neither is known.
uint64_t usable_memory_bytes();

// Whether `needed` bytes fit in `usable`; if not, *error is the one-line
// message that says both.
bool outputs_fit(uint64_t needed, uint64_t usable, std::string *error);
