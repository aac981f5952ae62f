// What names a sweep exactly, so that results recorded apart (a results
// database, a shard) are known to be of the same sweep: the tool's version,
// each input's name, size and SHA-256, the time zone, the effective settings,
// the grid's size, the shard count and, for a walk-forward run, its months.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct InputFile {
  std::string name;  // as given on the command line
  uint64_t size;
  std::string sha256;  // lowercase hex
};

// What names a sweep exactly. A database records it once; another sweep's
// is refused.
struct SweepIdentity {
  std::string version;           // the tool's
  std::vector<InputFile> files;  // the learning file, then the trading file if any
  std::string time_zone;         // as the report names it
  std::string settings;          // the effective run file's text
  uint64_t runs = 0, pairs = 0;  // the grid's size
  uint32_t shard_count = 1;      // N of --shard K/N, 1 without it
  std::string walk_forward;      // "L:T" of a walk-forward run's windows, "" for one sweep
};
