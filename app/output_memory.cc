/*
 * Works out how many bytes a run's outputs will hold and whether the process has room for them.
 * The run count of a shard can feed output_bytes, and outputs_fit weighs that need against the
 * figure from usable_memory_bytes. UINT64_MAX marks the extremes on both sides: a need too large
 * to count, or a limit nobody could report.
 */
#include "app/output_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "results/run_record.h"
#include "results/summary.h"

uint64_t sweep_shard_runs(const SweepGrid &grid, const Shard &shard) {
  GridSize size = sweep_grid_size(grid);
  // Zero pairs would divide by zero below, and the beyond-limit marker is passed on untouched
  // because dividing it would give a false count.
  if (shard.count <= 1 || size.pairs == 0 || size.runs == GRID_SIZE_BEYOND_LIMIT) return size.runs;
  uint64_t points_per_pair = size.runs / size.pairs;
  uint64_t runs = 0;
  for (uint64_t pair = 0; pair < size.pairs; ++pair) {
    runs += shard_points(pair, size.pairs, points_per_pair, shard).count;
  }
  return runs;
}

uint64_t output_bytes(uint64_t runs, bool want_html, bool want_summary) {
  // Saturating: a grid too large to count needs more than any memory.
  auto times = [](uint64_t count, uint64_t bytes) {
    // Dividing first detects the overflow before it happens. bytes must not be zero, which the
    // per_run test in the return below ensures.
    return count > UINT64_MAX / bytes ? UINT64_MAX : count * bytes;
  };
  uint64_t per_run = 0;
  if (want_html || want_summary) per_run += SUMMARY_BYTES_PER_RUN;
  if (want_html) per_run += sizeof(RunRecord);
  return per_run == 0 ? 0 : times(runs, per_run);
}

uint64_t usable_memory_bytes() {
  uint64_t usable = UINT64_MAX;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    usable = static_cast<uint64_t>(limit.rlim_cur);
  }
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) {
    // sysconf reports failure as -1, so the signs are tested before the casts, which would turn it
    // into a huge number.
    usable = std::min(usable, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size));
  }
  return usable;
}

namespace {

// Bytes as MB (10^6), rounded up, so that the figure needed never reads as
// fitting.
unsigned long long megabytes(uint64_t bytes) {
  return static_cast<unsigned long long>(bytes / 1000000 + (bytes % 1000000 != 0));
}

}  // namespace

bool outputs_fit(uint64_t needed, uint64_t usable, std::string *error) {
  // An unknown limit is UINT64_MAX, so even a saturated need passes here. *error is left untouched
  // on success.
  if (needed <= usable) return true;
  char text[256];
  if (needed == UINT64_MAX) {
    snprintf(text, sizeof text,
             "patternsweep: the grid is too large for the result files' records of every run; "
             "the process may use %llu MB",
             static_cast<unsigned long long>(usable / 1000000));
  } else {
    // The need rounds up and the limit down: 10,000,001 bytes against 10,000,000 reads as 11 MB
    // against 10 MB, never as equal figures.
    snprintf(text, sizeof text,
             "patternsweep: the result files would hold %llu MB for the grid's runs; the "
             "process may use %llu MB",
             megabytes(needed), static_cast<unsigned long long>(usable / 1000000));
  }
  *error = text;
  return false;
}
