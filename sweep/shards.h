// A grid's runs split among `count` shards, so that separate processes (or
// machines) can each sweep one and the results be merged exactly. Every run
// belongs to exactly one shard, by a rule that depends on the grid's size and
// the count alone and spreads the work evenly:
//
// - a grid of at least `count` threshold pairs goes in whole pairs,
//   interleaved: pair p belongs to shard p mod count;
// - a grid of fewer pairs goes in runs: run r (its index in sweep order)
//   belongs to shard r mod count, so that every shard holds an even share of
//   every pair; a pair without points belongs to shard p mod count.
//
// A shard's output is its runs', in sweep order; a pair's notable text goes
// with the pair wherever it has runs.
#pragma once

#include <cstdint>
#include <string>

struct Shard {
  uint32_t index = 0;
  uint32_t count = 1;
};

// Parses "K/N", 0 <= K < N, both in plain digits. False for anything else.
bool parse_shard(const std::string &text, Shard *shard);

// Whether the shards take whole pairs.
bool shards_take_whole_pairs(uint64_t pairs, const Shard &shard);

// The straightforward rule: whether run `run` of pair `pair` belongs to the
// shard.
bool shard_holds_run(uint64_t run, uint64_t pair, uint64_t pairs, const Shard &shard);

// The points of a pair in the shard, the fast form of shard_holds_run: the
// points first, first + stride, ..., count of them.
struct ShardPoints {
  uint64_t first;
  uint64_t stride;
  uint64_t count;
};

ShardPoints shard_points(uint64_t pair, uint64_t pairs, uint64_t points_per_pair,
                         const Shard &shard);

// Whether the shard sweeps the pair: it holds some of its runs, or the pair
// has none and is the shard's by its index.
bool shard_sweeps_pair(uint64_t pair, uint64_t pairs, uint64_t points_per_pair,
                       const Shard &shard);
