// The fast load of a bar file (load_bar_file_fast in bars/bar_file.h) with
// the file's pieces read and parsed on several threads: the same bars, the
// same failures and the same reports as the sequential load.
#pragma once

#include <cstdint>

#include "bars/bar_file.h"
#include "bars/bar_list.h"
#include "bars/load_rules.h"
#include "bars/loader_hooks.h"

// How a parallel load goes: files smaller than smallest_file load
// sequentially; the rest is cut into pieces of piece_bytes bytes (0: a few
// per thread, within bounds), each parsed on its own. With fit_threads, a
// file gets fewer threads than asked for when it is small, or when its bars
// are so sparse (an hour apart, say) that the threads would mostly wait for
// the C library's time conversion, which takes a process-wide lock. From
// carve_bytes_per_thread bytes of the file a thread on (0: always), the
// pieces' column blocks are carved from slabs, a thread's each
// (BlockSlabs). Tests force small pieces, every thread count and slabs.
struct ParallelLoadSettings {
  uint64_t smallest_file;
  uint64_t piece_bytes;
  bool fit_threads;
  uint64_t carve_bytes_per_thread;
};

// Below about this size a single thread loads as fast as starting others.
constexpr uint64_t PARALLEL_LOAD_SMALLEST_FILE = 1024 * 1024;
// Below it, a thread's blocks would fill little of the huge page that its
// newest slab holds.
constexpr uint64_t CARVE_BYTES_PER_THREAD = uint64_t{8} << 20;
constexpr ParallelLoadSettings DEFAULT_PARALLEL_LOAD_SETTINGS = {
    PARALLEL_LOAD_SMALLEST_FILE, 0, true, CARVE_BYTES_PER_THREAD};

// The fast load with the file's pieces read and parsed on up to `threads`
// threads (0: one per processor): the same bars, the same failures and the
// same reports. Progress calls come from the calling thread, the bytes done
// growing from call to call. Small files, files that are not regular (pipes)
// and an allocation hook other than calloc get the sequential load; so does a
// file whose read fails or that shrinks while it loads (or when the load's
// read buffers cannot be had), from its start again and without further
// progress calls.
BarList *load_bar_file_parallel(const char *path, const LoadHooks &hooks = DEFAULT_LOAD_HOOKS,
                                const KeptYears &years = BUILTIN_YEARS, unsigned threads = 0,
                                const ParallelLoadSettings &settings =
                                    DEFAULT_PARALLEL_LOAD_SETTINGS);

// The same load in the given form (bars/bar_file.h's load_bars_fast): the
// bars it gives as a list, as columns or both, with the same failures and
// reports and the same fallbacks to the sequential load.
bool load_bars_parallel(const char *path, LoadForm form, LoadedBars *loaded,
                        const LoadHooks &hooks = DEFAULT_LOAD_HOOKS,
                        const KeptYears &years = BUILTIN_YEARS, unsigned threads = 0,
                        const ParallelLoadSettings &settings = DEFAULT_PARALLEL_LOAD_SETTINGS);
