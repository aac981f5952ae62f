// Shards: the fast form of the rule against the straightforward one, and the
// parallel sweep of every shard against the whole sweep: every run in exactly
// one shard, each shard's runs the whole sweep's, bit for bit, indices kept.
#include "sweep/shards.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bars/bar_file.h"
#include "sweep/parallel_sweep.h"
#include "tests/test_support.h"

namespace {

// Rebuilds each pair's points by asking shard_holds_run about every run, then expands shard_points
// into the same kind of list. Comparing whole lists catches a wrong start, stride or count, and a
// wrong order too.
TEST(Shards, PointsOfAPairAreThoseTheRuleGivesIt) {
  struct {
    // The grids fall on both sides of the whole-pair rule: 51 pairs go whole to 7 shards but are
    // cut into runs for 64. {5, 0} has pairs without points, for which both lists must be empty.
    uint64_t pairs, points;
  } grids[] = {{51, 320}, {2, 3000}, {3, 7}, {1, 1}, {5, 0}, {64, 2}, {7, 64}};
  for (const auto &grid : grids) {
    for (uint32_t count : {1u, 2u, 3u, 7u, 64u, 100u}) {
      for (uint32_t index = 0; index < count; ++index) {
        Shard shard = {index, count};
        for (uint64_t pair = 0; pair < grid.pairs; ++pair) {
          std::vector<uint64_t> expected;
          for (uint64_t point = 0; point < grid.points; ++point) {
            if (shard_holds_run(pair * grid.points + point, pair, grid.pairs, shard)) {
              expected.push_back(point);
            }
          }
          ShardPoints fast = shard_points(pair, grid.pairs, grid.points, shard);
          std::vector<uint64_t> actual;
          for (uint64_t j = 0; j < fast.count; ++j) actual.push_back(fast.first + j * fast.stride);
          ASSERT_EQ(actual, expected) << grid.pairs << " pairs of " << grid.points << ", shard "
                                      << index << "/" << count << ", pair " << pair;
        }
      }
    }
  }
}

// The refused texts cover an index not below its count, a zero count, a missing part, a second
// slash, a sign, a space and a count of more than nine digits.
TEST(Shards, ParsesKOfN) {
  struct {
    const char *text;
    bool ok;
    uint32_t index, count;
  } cases[] = {{"0/1", true, 0, 1},   {"2/3", true, 2, 3}, {"63/64", true, 63, 64},
               {"3/3", false, 0, 0},  {"0/0", false, 0, 0}, {"-1/3", false, 0, 0},
               {"1", false, 0, 0},    {"1/", false, 0, 0},  {"/2", false, 0, 0},
               {"1/2/3", false, 0, 0}, {" 1/2", false, 0, 0}, {"1/99999999999", false, 0, 0}};
  for (const auto &c : cases) {
    Shard shard;
    EXPECT_EQ(parse_shard(c.text, &shard), c.ok) << c.text;
    // The numbers beside a refused text are only fillers, so they are not compared.
    if (c.ok) {
      EXPECT_EQ(shard.index, c.index) << c.text;
      EXPECT_EQ(shard.count, c.count) << c.text;
    }
  }
}

// What a sweep hands on: each run's index, pair and account bits, and the
// pairs announced.
struct Handed {
  // Keyed by run index. The entry holds the pair, the bits of the final balance and of the maximum
  // drawdown, and the reported flag; bits make the comparison exact where doubles could compare
  // equal and still differ, as 0.0 and -0.0 do.
  std::map<uint64_t, std::tuple<uint64_t, uint64_t, uint64_t, bool>> runs;
  std::vector<uint64_t> pairs;
  // A SweepRun carries no pair index, so begin_pair leaves it here for the end_run calls that
  // follow.
  uint64_t current_pair = 0;
  bool duplicate = false;
};

// Runs the parallel sweep once for each shard, one after the other, and returns what each handed
// on, at its shard's index. A count of 1 gives the whole sweep, since every index is 0 mod 1.
std::vector<Handed> sweep_shards(const BarList &bars, const SweepSetup &base, uint32_t count,
                                 unsigned threads) {
  std::vector<Handed> shards(count);
  for (uint32_t index = 0; index < count; ++index) {
    SweepSetup setup = base;
    setup.shard = {index, count};
    Handed &handed = shards[index];
    // The callbacks are plain function pointers, so the lambdas capture nothing and reach their
    // Handed through the context.
    SweepConsumer consumers[] = {
        {&handed,
         [](void *context, const SweepPair &pair) {
           auto *h = static_cast<Handed *>(context);
           h->pairs.push_back(pair.index);
           h->current_pair = pair.index;
         },
         [](void *context, const SweepRun &run) {
           auto *h = static_cast<Handed *>(context);
           auto entry = std::make_tuple(h->current_pair, bits_of(run.account->balance),
                                        bits_of(run.account->max_drawdown), run.reported);
           // emplace leaves an existing entry alone and returns false in second, so a repeated run
           // index sets the flag, which then stays set.
           h->duplicate = h->duplicate || !h->runs.emplace(run.index, entry).second;
         },
         [](void *) {}}};
    EXPECT_TRUE(run_sweep_parallel(bars, bars, setup, consumers, threads));
  }
  return shards;
}

TEST(Shards, EveryShardSweepsItsRunsOfTheWholeSweepAndTogetherAllOfThem) {
  ScopedTimeZone utc("UTC");
  ListPtr bars(load_bar_file((std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv").c_str()));
  ASSERT_NE(bars, nullptr);
  SweepSetup builtin;
  // Few pairs and many points, so that shards cut pairs into parts.
  SweepSetup few_pairs;
  few_pairs.grid.t_small = {0.0002, 0.0003, 0.0005001};
  few_pairs.grid.t_large = {0.001, 0.004, 0.0099001};
  few_pairs.grid.tmec = {-0.0047, 0.0002, 0.0030001};
  for (const SweepSetup *setup : {&builtin, &few_pairs}) {
    GridSize size = sweep_grid_size(setup->grid);
    Handed whole = sweep_shards(*bars, *setup, 1, 3)[0];
    ASSERT_EQ(whole.runs.size(), size.runs);
    for (uint32_t count : {2u, 3u, 7u, 64u}) {
      // Even counts sweep on one thread and odd ones on four, so the results are also compared
      // across thread counts.
      std::vector<Handed> shards = sweep_shards(*bars, *setup, count, count % 2 == 0 ? 1 : 4);
      uint64_t total = 0;
      for (uint32_t index = 0; index < count; ++index) {
        const Handed &shard = shards[index];
        std::string label = std::to_string(size.pairs) + " pairs, shard " +
                            std::to_string(index) + "/" + std::to_string(count);
        EXPECT_FALSE(shard.duplicate) << label;
        for (const auto &[run, entry] : shard.runs) {
          EXPECT_TRUE(shard_holds_run(run, std::get<0>(entry), size.pairs, Shard{index, count}))
              << label << ", run " << run;
          // Run indices are those of the whole grid, so a shard's run is looked up under its own
          // index.
          EXPECT_EQ(whole.runs.at(run), entry) << label << ", run " << run;
        }
        total += shard.runs.size();
      }
      // The rule gives a run to one shard only and each run above was checked against it, so a
      // matching total means that none is missing.
      EXPECT_EQ(total, size.runs) << count << " shards";
    }
  }
}

TEST(Shards, DonePairsAreNotSweptAgain) {
  ScopedTimeZone utc("UTC");
  ListPtr bars(load_bar_file((std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv").c_str()));
  ASSERT_NE(bars, nullptr);
  SweepSetup setup;
  Handed whole = sweep_shards(*bars, setup, 1, 2)[0];
  // Three pairs done out of 51 leave 48, of 320 points each.
  setup.done_pairs = {0, 5, 50};
  Handed rest = sweep_shards(*bars, setup, 1, 2)[0];
  EXPECT_EQ(rest.pairs.size(), 48u);
  EXPECT_EQ(rest.runs.size(), 48u * 320);
  for (const auto &[run, entry] : rest.runs) {
    EXPECT_NE(std::get<0>(entry), 0u);
    EXPECT_NE(std::get<0>(entry), 5u);
    // Skipping pairs must not renumber the runs left, or this lookup would find another run's
    // entry.
    EXPECT_EQ(whole.runs.at(run), entry) << run;
  }
}

}  // namespace
