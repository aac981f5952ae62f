// What a bar file load may be given in place of its defaults: the allocation
// of its list, bars and column blocks (tests put a failing one there), a callback that
// follows its progress (the tool draws a progress line with it), and where
// its failures are reported (the Python package turns them into exceptions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct LoadHooks {
  // Zero-filled allocation with calloc's contract, for the list, for each
  // bar and for each block of columns; a null result fails the load.
  void *(*allocate)(size_t count, size_t size);
  // Called every so many lines with the bytes read so far and the file's
  // size (0 when it has none); null for no calls.
  void (*progress)(uint64_t bytes_read, uint64_t file_size);
  // Where the load's failure reports go; null: standard error.
  FILE *report;
};

// calloc, no progress calls, reports on standard error.
constexpr LoadHooks DEFAULT_LOAD_HOOKS = {calloc, nullptr, nullptr};
