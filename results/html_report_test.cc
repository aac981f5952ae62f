#include "results/html_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "results/report_test_fixtures.h"
#include "sweep/sweep_grid.h"

namespace {

// A sweep over the built-in grid, its figures as long as real ones get: every
// net profit 17 significant digits, every run stopped out, some reported;
// with five equity curves of 800 points and a pair of many notable contexts.
struct BuiltInSweep {
  std::vector<RunRecord> runs;
  std::vector<PairRecord> pairs;
  std::vector<EquityCurve> curves;
};

BuiltInSweep built_in_sweep() {
  BuiltInSweep sweep;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> money(0.0, 400.0);
  StrategyParams params{};
  walk_sweep_grid(
      SweepGrid{}, &params,
      [&]() {
        sweep.pairs.push_back({params.t_small, params.t_large, {}, sweep.runs.size(), 0});
      },
      [&]() {
        RunRecord run{};
        run.params = params;
        run.account.gross_profit = money(rng) + 1.0 / 3.0;
        run.account.gross_loss = money(rng) + 0.1;
        run.account.max_drawdown = money(rng) + 0.7;
        run.account.trades = 1000 + static_cast<uint32_t>(rng() % 9000);
        run.account.stopped_out = true;
        run.reported = rng() % 80 == 0;
        sweep.runs.push_back(run);
        ++sweep.pairs.back().run_count;
      });
  StatCell cell = {0.0123456, 0.0045678, 12345, 7000, 5000};
  for (int i = 0; i < 200; ++i) {
    sweep.pairs[0].notable.push_back({1 + i % 5, i % 24, 0, 1, 2, cell, cell_mean(cell)});
  }
  for (int c = 0; c < 5; ++c) {
    EquityCurve curve{"SL=0.1000 TP=0.1000 T=0.0002/0.0012 TCTO=3 TMEO=0.0003 TCTC=3 TMEC=-0.0047",
                      {}};
    double peak = 0;
    for (int i = 0; i < 800; ++i) {
      double equity = 1000.0 + money(rng) / 3.0;
      peak = std::max(peak, equity);
      curve.points.push_back({"2007.01.02 10:00", equity, peak});
    }
    sweep.curves.push_back(curve);
  }
  return sweep;
}

TEST(RenderHtmlReport, TheBuiltInGridFitsInFourMegabytesAndFetchesNothing) {
  BuiltInSweep sweep = built_in_sweep();
  ASSERT_EQ(sweep.runs.size(), 16320u);
  ASSERT_EQ(sweep.pairs.size(), 51u);
  ReportInput input = input_for(&sweep.runs, &sweep.pairs);
  input.files.push_back({"/data/eurusd_h1_2008.csv", 6200, "2008.01.02 00:00", "2008.12.31 23:00"});
  input.best_curves = sweep.curves;
  std::string page = render_html_report(input);
  EXPECT_LT(page.size(), 4000000u);
  EXPECT_EQ(occurrences(page, "data-pair="), 51u);
  EXPECT_EQ(occurrences(page, " data-net="), 16320u);
  EXPECT_EQ(page.find("http"), std::string::npos);
  EXPECT_EQ(page.find("//"), std::string::npos);
  for (const std::string &target : attribute_values(page, "href")) {
    EXPECT_EQ(target.substr(0, 1), "#") << target;
  }
  EXPECT_EQ(page.find(" src="), std::string::npos);
}

}  // namespace
