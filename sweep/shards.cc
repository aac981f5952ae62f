/*
 * Tells which of a grid's runs a shard holds, by remainders alone. shards_take_whole_pairs picks
 * the unit dealt out, a pair or a run, and both shard_holds_run and shard_points ask it, so that
 * the two forms agree on the split.
 */
#include "sweep/shards.h"

#include <cstdlib>

namespace {

bool parse_count(const std::string &text, uint64_t *value) {
  // Nine digits stay below 2^32, so parse_shard's casts to uint32_t lose nothing.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

bool parse_shard(const std::string &text, Shard *shard) {
  size_t slash = text.find('/');
  uint64_t index, count;
  if (slash == std::string::npos || !parse_count(text.substr(0, slash), &index) ||
      !parse_count(text.substr(slash + 1), &count) || count == 0 || index >= count) {
    return false;
  }
  *shard = {static_cast<uint32_t>(index), static_cast<uint32_t>(count)};
  return true;
}

bool shards_take_whole_pairs(uint64_t pairs, const Shard &shard) { return pairs >= shard.count; }

bool shard_holds_run(uint64_t run, uint64_t pair, uint64_t pairs, const Shard &shard) {
  uint64_t unit = shards_take_whole_pairs(pairs, shard) ? pair : run;
  return unit % shard.count == shard.index;
}

ShardPoints shard_points(uint64_t pair, uint64_t pairs, uint64_t points_per_pair,
                         const Shard &shard) {
  if (shards_take_whole_pairs(pairs, shard)) {
    bool held = pair % shard.count == shard.index;
    return {0, 1, held ? points_per_pair : 0};
  }
  // The pair's first run is pair * points_per_pair; its point q is run
  // pair * points_per_pair + q, in the shard when that is index mod count.
  uint64_t count = shard.count;
  uint64_t first_phase = pair * points_per_pair % count;
  // Adding count first keeps the unsigned difference from wrapping. Pair 1 of 2 with 7 points,
  // shard 0/3: the phase is 7 % 3 = 1, so first is 2.
  uint64_t first = (shard.index + count - first_phase) % count;
  // Division rounded up: (7 - 2 + 2) / 3 = 2 points, 2 and 5, which are runs 9 and 12.
  uint64_t points = first < points_per_pair ? (points_per_pair - first + count - 1) / count : 0;
  return {first, count, points};
}

bool shard_sweeps_pair(uint64_t pair, uint64_t pairs, uint64_t points_per_pair,
                       const Shard &shard) {
  // An empty pair has no points to count, so without this no shard would sweep it.
  if (points_per_pair == 0) return pair % shard.count == shard.index;
  return shard_points(pair, pairs, points_per_pair, shard).count > 0;
}
