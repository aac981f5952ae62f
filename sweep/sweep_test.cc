#include "sweep/sweep.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "results/text_output.h"
#include "sim/backtest.h"
#include "tests/test_support.h"

namespace {

std::string four_decimals(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.4f", value);
  return text;
}

std::string param_line(const StrategyParams &params) {
  std::string out;
  append_param_line(&out, params);
  return out;
}

struct GridWalk {
  std::vector<StrategyParams> pairs;   // the parameters as each pair begins
  std::vector<StrategyParams> points;  // every point of the grid, in order
  std::vector<size_t> points_before_pair;
};

GridWalk walk_grid() {
  GridWalk walk;
  StrategyParams params = {};
  walk_sweep_grid(
      SweepGrid(), &params,
      [&]() {
        walk.pairs.push_back(params);
        walk.points_before_pair.push_back(walk.points.size());
      },
      [&]() { walk.points.push_back(params); });
  return walk;
}

// Lines through one cache are the lines formatted alone: the cached text of
// a number is reused only for the same bits (0.0 and -0.0, NaNs of other
// payloads and a value too long to keep are formatted afresh).
TEST(ParamLine, CachedLinesAreTheLinesFormattedAlone) {
  double other_nan = std::bit_cast<double>(std::bit_cast<uint64_t>(std::nan("")) | 1);
  StrategyParams base = {0.1, 0.1, 0.0002, 0.0012, 3, 0.0003, 3, -0.0007};
  std::vector<StrategyParams> lines;
  std::vector<double> values = {-0.0007, -0.0002, -0.0002, 0.0,   -0.0,     0.0,       std::nan(""),
                                other_nan, 1e300,  1e300,  -1e-5, INFINITY, -INFINITY, -0.0007};
  for (double tmec : values) {
    StrategyParams p = base;
    p.tmec = tmec;
    lines.push_back(p);
    p.sl = tmec;   // another column given the value the last line held
    lines.push_back(p);
  }
  ParamLineCache cache = {};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string cached;
    append_param_line(&cached, lines[i], &cache);
    char alone[2048];
    const StrategyParams &p = lines[i];
    snprintf(alone, sizeof alone,
             "SL=%.4f TP=%.4f T=%.4f/%.4f TCTO=%u TMEO=%.4f TCTC=%u TMEC=%.4f\n", p.sl, p.tp,
             p.t_small, p.t_large, p.tcto, p.tmeo, p.tctc, p.tmec);
    EXPECT_EQ(cached, alone) << "line " << i;
    EXPECT_EQ(param_line(p), alone) << "line " << i;
  }
}

TEST(SweepGrid, PairsAndPointsInLoopOrder) {
  GridWalk walk = walk_grid();
  ASSERT_EQ(walk.pairs.size(), 51u);
  ASSERT_EQ(walk.points.size(), 16320u);

  // Each pair is announced once its thresholds are set and before its 320
  // points, which all carry those thresholds.
  for (size_t p = 0; p < walk.pairs.size(); ++p) {
    SCOPED_TRACE(testing::Message() << "pair " << p);
    EXPECT_EQ(walk.points_before_pair[p], p * 320);
    for (size_t i = p * 320; i < (p + 1) * 320; ++i) {
      ASSERT_EQ(walk.points[i].t_small, walk.pairs[p].t_small);
      ASSERT_EQ(walk.points[i].t_large, walk.pairs[p].t_large);
    }
  }

  // t_large per t_small, as printed, and restarting from t_small + 0.001.
  const char *expected_small[] = {"0.0002", "0.0005", "0.0008", "0.0011", "0.0014", "0.0017"};
  const size_t expected_large_count[] = {9, 9, 9, 8, 8, 8};
  const int first_large[] = {12, 15, 18, 21, 24, 27};  // in units of 0.0001
  size_t pair = 0;
  for (int s = 0; s < 6; ++s) {
    SCOPED_TRACE(testing::Message() << "t_small " << expected_small[s]);
    double t_small = walk.pairs[pair].t_small;
    EXPECT_EQ(four_decimals(t_small), expected_small[s]);
    EXPECT_EQ(walk.pairs[pair].t_large, t_small + 0.001);
    for (size_t k = 0; k < expected_large_count[s]; ++k, ++pair) {
      ASSERT_LT(pair, walk.pairs.size());
      EXPECT_EQ(walk.pairs[pair].t_small, t_small);
      char expected_large[16];
      snprintf(expected_large, sizeof expected_large, "0.%04d",
               first_large[s] + 10 * static_cast<int>(k));
      EXPECT_EQ(four_decimals(walk.pairs[pair].t_large), expected_large);
    }
  }
  EXPECT_EQ(pair, 51u);

  // Within a pair: tmeo outer, 20 values; tmec inner, 16 values; the rest fixed.
  for (size_t i = 0; i < 320; ++i) {
    const StrategyParams &point = walk.points[i];
    char tmeo[16], tmec[16];
    snprintf(tmeo, sizeof tmeo, "0.%04d", 3 + 5 * static_cast<int>(i / 16));
    int tmec_units = -47 + 5 * static_cast<int>(i % 16);
    snprintf(tmec, sizeof tmec, "%s0.%04d", tmec_units < 0 ? "-" : "",
             tmec_units < 0 ? -tmec_units : tmec_units);
    EXPECT_EQ(four_decimals(point.tmeo), tmeo) << "point " << i;
    EXPECT_EQ(four_decimals(point.tmec), tmec) << "point " << i;
  }
  for (const StrategyParams &point : walk.points) {
    ASSERT_EQ(point.sl, 0.1);
    ASSERT_EQ(point.tp, 0.1);
    ASSERT_EQ(point.tcto, 3u);
    ASSERT_EQ(point.tctc, 3u);
    ASSERT_NE(point.tmec, 0.0);
  }
}

// The doubles carry the rounding of the repeated sums.
TEST(SweepGrid, ValuesAreRepeatedSums) {
  GridWalk walk = walk_grid();
  std::vector<double> t_small, tmec;
  for (const StrategyParams &pair : walk.pairs) {
    if (t_small.empty() || t_small.back() != pair.t_small) t_small.push_back(pair.t_small);
  }
  for (size_t i = 0; i < 16; ++i) tmec.push_back(walk.points[i].tmec);
  ASSERT_EQ(t_small.size(), 6u);
  EXPECT_EQ(t_small[0], 0.0002);
  EXPECT_EQ(t_small[2], 0.0007999999999999999);
  EXPECT_NE(t_small[2], 0.0008);
  EXPECT_EQ(tmec[0], -0.0047);
  EXPECT_EQ(tmec[9], -0.00020000000000000052);
  EXPECT_EQ(tmec[10], 0.0002999999999999995);
  EXPECT_EQ(walk.pairs[0].t_large, 0.0002 + 0.001);
  EXPECT_NE(walk.pairs[0].t_large, 0.0012);
  // The same tmec sequence under every pair.
  for (size_t i = 0; i < walk.points.size(); ++i) {
    ASSERT_EQ(walk.points[i].tmec, tmec[i % 16]);
  }
}

TEST(SweepGrid, FirstAndLastParameterLines) {
  GridWalk walk = walk_grid();
  EXPECT_EQ(param_line(walk.points.front()),
            "SL=0.1000 TP=0.1000 T=0.0002/0.0012 TCTO=3 TMEO=0.0003 TCTC=3 TMEC=-0.0047\n");
  EXPECT_EQ(param_line(walk.points.back()),
            "SL=0.1000 TP=0.1000 T=0.0017/0.0097 TCTO=3 TMEO=0.0098 TCTC=3 TMEC=0.0028\n");
  // The first point is the initial parameter record, bit for bit.
  for (const StrategyParams &initial : {initial_strategy_params()}) {
    const StrategyParams &first = walk.points.front();
    EXPECT_EQ(bits_of(initial.sl), bits_of(first.sl));
    EXPECT_EQ(bits_of(initial.tp), bits_of(first.tp));
    EXPECT_EQ(bits_of(initial.t_small), bits_of(first.t_small));
    EXPECT_EQ(bits_of(initial.t_large), bits_of(first.t_large));
    EXPECT_EQ(initial.tcto, first.tcto);
    EXPECT_EQ(bits_of(initial.tmeo), bits_of(first.tmeo));
    EXPECT_EQ(initial.tctc, first.tctc);
    EXPECT_EQ(bits_of(initial.tmec), bits_of(first.tmec));
  }

  // Every point prints a line of its own.
  std::set<std::string> lines;
  for (const StrategyParams &point : walk.points) lines.insert(param_line(point));
  EXPECT_EQ(lines.size(), 16320u);
}

TEST(SweepGrid, ParameterLinePrintsEveryFieldInItsPlace) {
  StrategyParams params = {0.1234, 0.5, 0.0001, 0.0123, 7, 0.0042, 4294967295u, -1.0};
  EXPECT_EQ(param_line(params),
            "SL=0.1234 TP=0.5000 T=0.0001/0.0123 TCTO=7 TMEO=0.0042 TCTC=4294967295 "
            "TMEC=-1.0000\n");
}

// The totals the progress line shows come from the loops themselves, also
// for grids whose t_large loop runs a different number of times per t_small
// and whose inner loops are empty or single.
TEST(SweepGrid, SizeIsWhatTheLoopsRun) {
  SweepGrid builtin;
  SweepGrid single_points;
  single_points.tmeo = {0.001, 0.001, 0.001};
  single_points.tmec = {-0.5, 1.0, -0.5};
  SweepGrid no_points;
  no_points.sl = {0.2, 0.1, 0.1};
  SweepGrid counts;
  counts.t_small = {0.001, 0.002, 0.0075};
  counts.t_large = {0.0, 0.0025, 0.01};
  counts.tcto = {1, 2, 9};
  counts.tctc = {4294967290u, 1, 4294967294u};
  for (const SweepGrid &grid : {builtin, single_points, no_points, counts}) {
    uint64_t pairs = 0, runs = 0;
    StrategyParams params = {};
    walk_sweep_grid(grid, &params, [&]() { ++pairs; }, [&]() { ++runs; });
    GridSize size = sweep_grid_size(grid);
    EXPECT_EQ(size.pairs, pairs);
    EXPECT_EQ(size.runs, runs);
  }
  EXPECT_EQ(sweep_grid_size(builtin).pairs, 51u);
  EXPECT_EQ(sweep_grid_size(builtin).runs, 16320u);
  EXPECT_EQ(sweep_grid_size(no_points).runs, 0u);
}

TEST(SweepResult, PrintedOnlyWhenMoreThanOneAboveTheStart) {
  struct {
    double result;
    bool printed;
  } cases[] = {{0.0, false},
               {1000.0, false},
               {1001.0, false},
               {std::nextafter(1001.0, 2000.0), true},
               {1001.5, true},
               {1652.05, true},
               {-5000.0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "result " << c.result);
    EXPECT_EQ(sweep_result_printed(c.result, AccountConstants()), c.printed);
  }
}

TEST(RunSweep, EmptyListsWriteNothingAtAll) {
  BarList empty = {nullptr, nullptr};
  FILE *out = tmpfile();
  ASSERT_NE(out, nullptr);
  SweepSetup setup;
  TextSweepOutput text = {out, &setup.constants, {}};
  SweepConsumer consumers[] = {text_sweep_output(&text)};
  run_sweep(empty, empty, setup, consumers);
  EXPECT_EQ(fflush(out), 0);
  EXPECT_EQ(ftell(out), 0L);
  fclose(out);
}

}  // namespace
