// Loading of a bar file into a BarList.
//
// The file is read in text mode, line by line into an 80-character buffer (a
// longer line arrives in pieces of at most 79 characters, each parsed as a
// line). Every line is parsed into a fresh zero-filled Bar; bars outside the
// kept years (1999-2007 unless the caller says otherwise), or not dated
// Monday to Friday, or with a field out of its range, are dropped without a
// word. Open, read, close and allocation failures
// are reported on standard error in perror form ("fopen", "fgets", "fclose",
// "calloc"), a line that does not parse as "Failed to parse: " followed by the
// line as read; the load then releases what it built, closes the file and
// returns null.
//
// Loads may run on several threads at once, each giving the bars it would
// give alone, as long as the local time zone does not change meanwhile and
// the hooks given may be called from those threads.
#pragma once

#include <cstdint>

#include "bars/bar_list.h"
#include "bars/loader_hooks.h"

constexpr int LINE_BUFFER_SIZE = 80;

// The calendar years whose bars a load keeps, inclusive.
struct KeptYears {
  int first;
  int last;
};

constexpr KeptYears BUILTIN_YEARS = {1999, 2007};

// Loads the file at path, allocating through hooks.allocate and calling
// hooks.progress as it goes. Returns a new list (possibly empty), or null
// after a failure that has been reported on standard error.
BarList *load_bar_file(const char *path, const LoadHooks &hooks = DEFAULT_LOAD_HOOKS,
                       const KeptYears &years = BUILTIN_YEARS);

// The same load with the faster line parser: the same bars, the same
// failures and the same reports.
BarList *load_bar_file_fast(const char *path, const LoadHooks &hooks = DEFAULT_LOAD_HOOKS,
                            const KeptYears &years = BUILTIN_YEARS);

// How a parallel load goes: files smaller than smallest_file load
// sequentially; the rest is cut into pieces of piece_bytes bytes (0: a few
// per thread, within bounds), each parsed on its own. With fit_threads, a
// file gets fewer threads than asked for when it is small, or when its bars
// are so sparse (an hour apart, say) that the threads would mostly wait for
// the C library's time conversion, which takes a process-wide lock. Tests
// force small pieces and every thread count.
struct ParallelLoadSettings {
  uint64_t smallest_file;
  uint64_t piece_bytes;
  bool fit_threads;
};

// Below about this size a single thread loads as fast as starting others.
constexpr uint64_t PARALLEL_LOAD_SMALLEST_FILE = 1024 * 1024;
constexpr ParallelLoadSettings DEFAULT_PARALLEL_LOAD_SETTINGS = {PARALLEL_LOAD_SMALLEST_FILE, 0,
                                                                 true};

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

// The loader's range tests, in their order: year among the kept ones, month,
// day of the month, weekday Monday-Friday, hour, minute.
bool bar_in_range(const Bar &bar, const KeptYears &years = BUILTIN_YEARS);
