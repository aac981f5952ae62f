// The run collector keeps every pair and run it is handed, in order, each
// pair with the range of its runs.
#include "results/run_collector.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RunCollector, KeepsPairsAndRunsInOrderWithEachPairsRange) {
  RunCollector collected;
  SweepConsumer consumer = run_collector(&collected);
  // Three pairs of 2, 0 and 3 runs; the second pair's notable context and a
  // reported run of the third must arrive intact.
  const size_t runs_of_pair[] = {2, 0, 3};
  uint64_t run_index = 0;
  for (size_t p = 0; p < 3; ++p) {
    SweepPair pair = {p, 0.0002 + 0.0003 * static_cast<double>(p), 0.0012, {}, ""};
    if (p == 1) pair.notable.push_back({1, 10, 0, 1, 2, {}, 0.0007});
    consumer.begin_pair(consumer.context, pair);
    for (size_t r = 0; r < runs_of_pair[p]; ++r) {
      StrategyParams params = initial_strategy_params();
      params.tmec = static_cast<double>(run_index);
      Account account = {};
      account.balance = 1000.0 + static_cast<double>(run_index);
      bool reported = p == 2 && r == 1;
      SweepRun run = {run_index++, &params, &account, reported, nullptr};
      consumer.end_run(consumer.context, run);
    }
  }
  consumer.end_sweep(consumer.context);

  ASSERT_EQ(collected.pairs.size(), 3u);
  ASSERT_EQ(collected.runs.size(), 5u);
  const size_t first_runs[] = {0, 2, 2};
  for (size_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(collected.pairs[p].first_run, first_runs[p]);
    EXPECT_EQ(collected.pairs[p].run_count, runs_of_pair[p]);
    EXPECT_EQ(collected.pairs[p].t_small, 0.0002 + 0.0003 * static_cast<double>(p));
  }
  ASSERT_EQ(collected.pairs[1].notable.size(), 1u);
  EXPECT_EQ(collected.pairs[1].notable[0].hour, 10);
  EXPECT_EQ(collected.pairs[1].notable[0].mean, 0.0007);
  for (size_t r = 0; r < 5; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(collected.runs[r].params.tmec, static_cast<double>(r));
    EXPECT_EQ(collected.runs[r].account.balance, 1000.0 + static_cast<double>(r));
    EXPECT_EQ(collected.runs[r].reported, r == 3);
  }
}

}  // namespace
