// The summary against a slow computation of its own from the reference
// backtests: every run's equity walked bar by bar, its block results and
// two-pass moments, the CSCV of that matrix and the Sharpe statistics.
#include "results/summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bars/bar_file.h"
#include "stats/context_tables.h"
#include "sweep/sweep.h"
#include "tests/test_support.h"

namespace {

SummaryCollector swept(const BarList &bars, const SweepSetup &setup) {
  SummaryCollector collector = summary_collector_for(1000.0);
  SweepConsumer consumers[] = {summary_collector(&collector)};
  run_sweep(bars, bars, setup, consumers);
  return collector;
}

ListPtr real_bars(size_t count) {
  std::string path = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  if (path.empty()) return nullptr;
  ScopedTimeZone utc("UTC");
  ListPtr loaded(load_bar_file(path.c_str()));
  ListPtr list(static_cast<BarList *>(calloc(1, sizeof(BarList))));
  size_t n = 0;
  for (const Bar *bar = loaded->first; bar != nullptr && n < count; bar = bar->next, ++n) {
    Bar *copy = static_cast<Bar *>(calloc(1, sizeof(Bar)));
    *copy = *bar;
    copy->next = nullptr;
    append_bar(list.get(), copy);
  }
  return list;
}

TEST(Summary, SameAsASlowComputationFromTheReferenceWalks) {
  ListPtr bars = real_bars(700);
  if (bars == nullptr) GTEST_SKIP() << "real data file absent";
  SweepSetup setup;
  setup.record_paths = true;
  SummaryCollector collector = swept(*bars, setup);
  uint64_t n = bar_count(*bars);
  OverfittingSummary summary = overfitting_summary(collector, n, 3);

  // The slow way: every point's walk, its block results and moments.
  std::vector<double> matrix;
  std::vector<double> sharpes;
  size_t best = 0;
  double best_sharpe = -INFINITY;
  ReturnMoments best_moments = {};
  StrategyParams params = initial_strategy_params();
  auto tables = std::make_unique<ContextTables>();
  size_t run = 0;
  walk_sweep_grid(
      setup.grid, &params, [&]() { build_stats(tables.get(), *bars, params); },
      [&]() {
        std::vector<double> equity;
        simulate_backtest(*bars, *tables, params, setup.constants, &equity);
        std::vector<double> blocks =
            block_results(equity.data(), equity.size(), n, 1000.0, PATH_BLOCKS);
        matrix.insert(matrix.end(), blocks.begin(), blocks.end());
        std::vector<double> returns = bar_returns(equity.data(), equity.size(), n, 1000.0);
        ReturnMoments moments = moments_of_returns(returns.data(), returns.size());
        if (moments.has_variance) {
          sharpes.push_back(moments.sharpe);
          if (moments.sharpe > best_sharpe) {
            best_sharpe = moments.sharpe;
            best = run;
            best_moments = moments;
          }
        }
        ++run;
      });
  BlockRows rows = block_rows(PATH_BLOCKS);
  for (size_t r = 0; r < run; ++r) add_block_row(&rows, matrix.data() + r * PATH_BLOCKS);
  CscvResult slow = cscv_of_rows(rows, 1);
  ASSERT_TRUE(summary.has_cscv);
  EXPECT_EQ(summary.cscv.combinations, 12870u);
  EXPECT_EQ(bits_of(summary.cscv.pbo), bits_of(slow.pbo));
  EXPECT_EQ(bits_of(summary.cscv.prob_oos_loss), bits_of(slow.prob_oos_loss));
  EXPECT_EQ(bits_of(summary.cscv.degradation_slope), bits_of(slow.degradation_slope));
  EXPECT_GT(slow.pbo, 0.0) << "the fixture should give a figure worth comparing";

  ASSERT_TRUE(summary.has_sharpe);
  EXPECT_EQ(summary.sharpe_trials, sharpes.size());
  EXPECT_EQ(summary.best, best);
  double variance = moments_of_returns(sharpes.data(), sharpes.size()).variance;
  EXPECT_NEAR(summary.sharpe_variance, variance, 1e-9 * variance);
  EXPECT_NEAR(summary.best_moments.sharpe, best_moments.sharpe, 1e-9 * best_sharpe);
  EXPECT_NEAR(summary.best_moments.skewness, best_moments.skewness, 1e-7);
  EXPECT_NEAR(summary.best_moments.kurtosis, best_moments.kurtosis, 1e-7);
  double trials = static_cast<double>(sharpes.size());
  EXPECT_NEAR(summary.best_dsr, deflated_sharpe(best_moments, variance, trials), 1e-7);
  EXPECT_NEAR(summary.best_psr, probabilistic_sharpe(best_moments, 0.0), 1e-7);

  nlohmann::ordered_json json = summary_json(summary, collector.runs);
  for (const char *key : {"runs", "blocks", "combinations", "pbo", "prob_oos_loss",
                          "degradation_slope", "sharpe_trials", "sharpe_variance",
                          "expected_max_sharpe", "best"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  EXPECT_FALSE(json.contains("note"));
  EXPECT_EQ(json["runs"], 16320);
  EXPECT_EQ(json["blocks"], 16);
  for (const char *key : {"t_small", "t_large", "sl", "tp", "tcto", "tmeo", "tctc", "tmec",
                          "sharpe", "skewness", "kurtosis", "psr", "dsr"}) {
    EXPECT_TRUE(json["best"].contains(key)) << key;
  }
}

TEST(Summary, TooFewBarsOrTrialsGiveNullsAndANote) {
  struct {
    size_t bars;
    bool cscv;
  } cases[] = {{0, false}, {3, false}, {31, false}, {32, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bars);
    ListPtr bars = real_bars(c.bars);
    if (bars == nullptr) GTEST_SKIP() << "real data file absent";
    SweepSetup setup;
    setup.record_paths = true;
    SummaryCollector collector = swept(*bars, setup);
    OverfittingSummary summary = overfitting_summary(collector, c.bars, 2);
    nlohmann::ordered_json json = summary_json(summary, collector.runs);
    EXPECT_EQ(json["pbo"].is_null(), !c.cscv);
    EXPECT_EQ(json["combinations"].is_null(), !c.cscv);
    EXPECT_EQ(json["runs"], 16320);
    if (!c.cscv) {
      ASSERT_TRUE(json.contains("note"));
      EXPECT_NE(json["note"].get<std::string>().find("fewer than 32 traded bars"),
                std::string::npos)
          << json["note"];
    }
    if (c.bars == 0) {
      // No run trades, so no returns vary: no trial, no best run.
      EXPECT_EQ(json["sharpe_trials"], 0);
      EXPECT_TRUE(json["expected_max_sharpe"].is_null());
      EXPECT_TRUE(json["best"].is_null());
      EXPECT_NE(json["note"].get<std::string>().find("no run's returns vary"), std::string::npos);
    }
  }
}

}  // namespace
