// A shard's results in memory: what each shard's sweep hands on comes back
// bit for bit, merged with the other shards' into the whole sweep's calls,
// and a stream that is damaged, of another sweep, doubled or missing is
// refused before any call.
#include "results/run_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "results/recorded_results_fixture.h"
#include "sweep/shards.h"

namespace {

// Hands shard K of N's part of the fixture to the consumers, as the shard's
// sweep would.
void hand_shard(std::span<const SweepConsumer> consumers, const Shard &shard, bool with_paths) {
  const Fixture &f = fixture();
  uint64_t pairs = f.values.t_small.size();
  uint64_t points = f.values.points_per_pair;
  for (const SweepPair &pair : f.pairs) {
    if (!shard_sweeps_pair(pair.index, pairs, points, shard)) continue;
    for (const SweepConsumer &c : consumers) c.begin_pair(c.context, pair);
    ShardPoints held = shard_points(pair.index, pairs, points, shard);
    for (uint64_t k = 0; k < held.count; ++k) {
      uint64_t point = held.first + k * held.stride;
      // The run's index in the whole sweep, by which the fixture's accounts, reported flags and
      // paths are looked up.
      uint64_t r = pair.index * points + point;
      StrategyParams params = grid_point(f.values, pair.index, point);
      SweepRun run = {r, &params, &f.accounts[r], f.reported[r],
                      with_paths ? &f.paths[r] : nullptr};
      for (const SweepConsumer &c : consumers) c.end_run(c.context, run);
    }
  }
  for (const SweepConsumer &c : consumers) c.end_sweep(c.context);
}

// Element k is the stream of shard k. The identity's shard count must equal count, as the header
// takes it from the identity while the runs are dealt out by count.
std::vector<std::string> shard_streams(uint32_t count, bool with_paths,
                                       const SweepIdentity &identity) {
  std::vector<std::string> streams;
  for (uint32_t k = 0; k < count; ++k) {
    RunStreamWriter writer;
    begin_run_stream(&writer, identity, k, with_paths);
    SweepConsumer consumer = run_stream_writer(&writer);
    hand_shard({&consumer, 1}, {k, count}, with_paths);
    // Holds because the writer and hand_shard get the same with_paths, so no run lacks a path it
    // needs.
    EXPECT_TRUE(writer.ended);
    streams.push_back(writer.bytes);
  }
  return streams;
}

SweepIdentity sharded(uint32_t count) {
  SweepIdentity identity = fixture().identity;
  identity.shard_count = count;
  return identity;
}

struct Replayed {
  bool ok;
  std::string log;
  std::string error;
};

// The log gathers every call the consumer receives, so an empty log after a refusal means that no
// call was made.
Replayed replay(const std::vector<std::string> &streams, uint32_t count, bool with_paths) {
  std::vector<std::string_view> views(streams.begin(), streams.end());
  Replayed result = {false, "", ""};
  SweepConsumer consumer = logger(&result.log);
  result.ok = replay_run_streams(views, sharded(count), fixture().values, with_paths,
                                 {&consumer, 1}, &result.error);
  return result;
}

TEST(RunStream, ShardsMergeIntoTheWholeSweepsCallsBitForBit) {
  // 15 pairs: whole pairs up to 15 shards, parts of pairs beyond.
  for (uint32_t count : {1u, 2u, 3u, 7u, 15u, 16u, 64u}) {
    // Streams recorded with paths are also replayed without them, which checks that the merge
    // steps over the unused path bytes.
    for (bool recorded_paths : {true, false}) {
      std::vector<std::string> streams = shard_streams(count, recorded_paths, sharded(count));
      // The order the streams come in does not matter.
      std::reverse(streams.begin(), streams.end());
      for (bool with_paths : {false, true}) {
        // Paths that were not recorded cannot be asked for; the test below checks that this is
        // refused.
        if (with_paths && !recorded_paths) continue;
        SCOPED_TRACE(std::to_string(count) + " shards, paths " + std::to_string(with_paths));
        Replayed replayed = replay(streams, count, with_paths);
        ASSERT_TRUE(replayed.ok) << replayed.error;
        // Compared inside EXPECT_TRUE, so a failure does not print both logs.
        EXPECT_TRUE(replayed.log == direct_log(every_pair, with_paths));
      }
    }
  }
}

TEST(RunStream, StreamsThatCannotBeMergedAreRefusedBeforeAnyCall) {
  const std::vector<std::string> three = shard_streams(3, true, sharded(3));
  SweepIdentity other_version = sharded(3);
  other_version.version = "0.9.0";
  SweepIdentity other_zone = sharded(3);
  other_zone.time_zone = "Europe/Berlin";
  // Half of the stream still has its header, so the refusal can name the shard.
  const std::string cut = three[1].substr(0, three[1].size() / 2);
  const std::string prefix = "the results of shard 1 of 3";
  struct Case {
    const char *what;
    std::vector<std::string> streams;
    uint32_t count;
    bool with_paths;
    std::string error;
  };
  // Most cases leave shards 0 and 2 sound and spoil only shard 1, so the error must come from it.
  // With another shard count the first stream is already refused, because its identity is compared
  // before missing shards are looked for.
  const std::vector<Case> cases = {
      {"a shard missing", {three[0], three[2]}, 3, false, prefix + " are missing"},
      {"a shard twice", {three[0], three[1], three[1], three[2]}, 3, false,
       prefix + " are given twice"},
      {"another shard count", three, 4, false,
       "shard results not of this sweep: the shard count differs (4 against 3)"},
      {"another version", {three[0], shard_streams(3, true, other_version)[1], three[2]}, 3,
       false, "shard results not of this sweep: the version differs (1.0.0 against 0.9.0)"},
      {"another zone", {three[0], shard_streams(3, true, other_zone)[1], three[2]}, 3, false,
       "shard results not of this sweep: the time zone differs (UTC against Europe/Berlin)"},
      {"cut short", {three[0], cut, three[2]}, 3, false, prefix + ": damaged: cut short"},
      {"bytes after the end", {three[0], three[1] + "x", three[2]}, 3, false,
       prefix + ": damaged: bytes after its end"},
      {"not a stream", {three[0], std::string(400, 'x'), three[2]}, 3, false,
       "shard results of another version of the tool, or damaged"},
      {"empty", {three[0], "", three[2]}, 3, false,
       "shard results of another version of the tool, or damaged"},
      {"without paths", {three[0], shard_streams(3, false, sharded(3))[1], three[2]}, 3, true,
       prefix + " were recorded without the runs' paths"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Replayed replayed = replay(c.streams, c.count, c.with_paths);
    EXPECT_FALSE(replayed.ok);
    EXPECT_EQ(replayed.error, c.error);
    // Shard 0's stream is sound in these cases, and still none of its runs may reach the consumer.
    EXPECT_EQ(replayed.log, "");
  }
  // A pair beyond the grid after the shard's last.
  {
    RunStreamWriter extra;
    // Reopens a finished stream by hand. begin_run_stream would throw these bytes away, so
    // with_paths is set directly below.
    extra.bytes = shard_streams(1, true, sharded(1))[0];
    extra.bytes.pop_back();   // its end mark
    extra.with_paths = true;
    SweepConsumer consumer = run_stream_writer(&extra);
    SweepPair beyond = fixture().pairs[0];
    // The grid has pairs 0 to 14, so this is 15, the first index outside it.
    beyond.index = fixture().pairs.size();
    // No runs are needed after it: the index is refused before the runs are looked at.
    consumer.begin_pair(consumer.context, beyond);
    consumer.end_sweep(consumer.context);
    Replayed replayed = replay({extra.bytes}, 1, false);
    EXPECT_FALSE(replayed.ok);
    EXPECT_EQ(replayed.error, "the results of shard 0 of 1: pair 15 is not the shard's next (none)");
  }
  // A stream with any one byte changed is merged or refused, never read
  // beyond (the sanitizers' builds would tell).
  for (size_t at = 0; at < three[1].size(); ++at) {
    std::string changed = three[1];
    // The mask is not zero, so the byte always changes: a 'P' tag, 0x50, becomes 0xF5.
    changed[at] = static_cast<char>(changed[at] ^ 0xA5);
    Replayed replayed = replay({three[0], changed, three[2]}, 3, false);
    // A changed balance, say, breaks no rule of the layout and is merged, so success is allowed
    // here. Only a refusal has something to prove: that it came before any call.
    if (!replayed.ok) {
      EXPECT_EQ(replayed.log, "") << at;
    }
  }
  // Every cut of a stream is refused, never read beyond.
  for (size_t size = 0; size < three[2].size(); size += 7) {
    Replayed replayed = replay({three[0], three[1], three[2].substr(0, size)}, 3, false);
    EXPECT_FALSE(replayed.ok) << size;
    EXPECT_EQ(replayed.log, "") << size;
  }
}

// Streams that come while the merge goes on: each asked for once, when the
// merge first needs it, and merged as those given at once.
TEST(RunStream, ArrivingStreamsMergeAsTheyCome) {
  // With 64 shards there are more shards than the 15 pairs, so pairs are split between them.
  for (uint32_t count : {1u, 3u, 7u, 64u}) {
    SCOPED_TRACE(count);
    const std::vector<std::string> streams = shard_streams(count, true, sharded(count));
    struct Case {
      uint32_t never;       // the shard that does not come, or count
      uint32_t misplaced;   // the shard given another's stream, or count
      std::string error;
    };
    // No shard has the number count, so a field holding it switches that fault off; this first
    // case is the plain merge.
    std::vector<Case> cases = {{count, count, ""}};
    if (count == 3) {
      cases.push_back({2, count, "the results of shard 2 of 3 did not come"});
      // Shard 0's stream is sound and of the right sweep, so only the comparison of shard numbers
      // can refuse it.
      cases.push_back({count, 1, "the results of shard 1 of 3 are the results of shard 0 of 3"});
    }
    for (const Case &c : cases) {
      std::vector<uint32_t> asked;
      // Records each request before answering it, so repeated requests would show up in asked.
      auto arrival = [&](uint32_t shard, std::string_view *bytes) {
        asked.push_back(shard);
        if (shard == c.never) return false;
        *bytes = streams[shard == c.misplaced ? 0 : shard];
        return true;
      };
      Replayed replayed = {false, "", ""};
      SweepConsumer consumer = logger(&replayed.log);
      replayed.ok = replay_arriving_run_streams(arrival, sharded(count), fixture().values, true,
                                                {&consumer, 1}, &replayed.error);
      EXPECT_EQ(replayed.error, c.error);
      // The log is not checked here, as a merge that ends midway may already have made calls for
      // earlier pairs.
      if (!c.error.empty()) {
        EXPECT_FALSE(replayed.ok);
        continue;
      }
      ASSERT_TRUE(replayed.ok) << replayed.error;
      EXPECT_TRUE(replayed.log == direct_log(every_pair, true));
      std::vector<uint32_t> each(count);
      for (uint32_t k = 0; k < count; ++k) each[k] = k;
      // Each shard is asked for exactly once and in ascending order, although the merge needs a
      // shard again for each pair it sweeps.
      EXPECT_EQ(asked, each);
    }
  }
}

TEST(RunStream, ARunWithoutItsPathLeavesTheStreamWithoutAnEnd) {
  RunStreamWriter writer;
  begin_run_stream(&writer, sharded(1), 0, true);
  SweepConsumer consumer = run_stream_writer(&writer);
  // The writer was told to expect paths and gets none, so every run is dropped and only the pair
  // records are written.
  hand_shard({&consumer, 1}, {0, 1}, false);
  EXPECT_FALSE(writer.ended);
  // Refused although the replay does not want the paths: the runs themselves are not in the
  // stream.
  Replayed replayed = replay({writer.bytes}, 1, false);
  EXPECT_FALSE(replayed.ok);
  EXPECT_EQ(replayed.log, "");
}

}  // namespace
