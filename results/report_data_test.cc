/*
 * Checks best_reported_runs on small hand-made sweeps: the order, the treatment of ties, the
 * filter on reported runs and the cut to count. A second test repeats the tie rule on a longer
 * list.
 */
#include "results/report_data.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "results/report_test_fixtures.h"

namespace {

TEST(BestReportedRuns, HighestNetFirstTiesInSweepOrderUnreportedLeftOut) {
  struct {
    const char *name;
    std::vector<std::pair<double, bool>> runs;  // net profit, reported
    size_t count;
    std::vector<size_t> expected;
  } cases[] = {
      {"no runs", {}, 20, {}},
      {"none reported", {{50, false}, {60, false}}, 20, {}},
      {"highest first", {{20, true}, {50, true}, {30, true}}, 20, {1, 2, 0}},
      {"ties keep sweep order", {{30, true}, {50, true}, {30, true}, {50, true}}, 20, {1, 3, 0, 2}},
      {"a higher unreported run is left out", {{20, true}, {900, false}, {30, true}}, 20, {2, 0}},
      {"only the best count", {{10, true}, {40, true}, {30, true}, {20, true}}, 2, {1, 2}},
      {"count zero", {{10, true}}, 0, {}},
      {"an infinite profit ranks first", {{10, true}, {INF, true}}, 20, {1, 0}},
  };
  // Expected values are indices into the case's own runs, so leaving out an unreported run must
  // not renumber those after it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RunRecord> runs;
    for (const auto &[net, reported] : c.runs) runs.push_back(net_run(net, reported));
    EXPECT_EQ(best_reported_runs(runs, c.count), c.expected);
  }
}

// A list this long matters because an unstable sort may happen to keep ties in order on a handful
// of elements.
TEST(BestReportedRuns, ManyTiesKeepSweepOrder) {
  std::vector<RunRecord> runs;
  std::vector<size_t> fifties, thirties;
  for (size_t i = 0; i < 60; ++i) {
    runs.push_back(net_run(i % 3 == 0 ? 50.0 : 30.0, true));
    (i % 3 == 0 ? fifties : thirties).push_back(i);
  }
  // Of the 60 runs, 20 have a net of 50 and 40 have 30, so the best 30 are all the fifties and
  // then the first ten thirties.
  std::vector<size_t> expected = fifties;
  expected.insert(expected.end(), thirties.begin(), thirties.begin() + 10);
  EXPECT_EQ(best_reported_runs(runs, 30), expected);
}

}  // namespace
