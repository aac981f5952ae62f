// The summary against a slow computation of its own from the reference
// backtests, which uses none of the statistics functions it checks.
#include "results/summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bars/bar_file.h"
#include "stats/context_tables.h"
#include "sweep/sweep.h"
#include "tests/test_support.h"

namespace {

// The same bars serve as both of run_sweep's lists, as the slow walk also builds its tables and
// simulates on one list. The start balance of 1000 is repeated in that walk and must stay equal to
// it.
SummaryCollector swept(const BarList &bars, const SweepSetup &setup) {
  SummaryCollector collector = summary_collector_for(1000.0, bar_count(bars));
  SweepConsumer consumers[] = {summary_collector(&collector)};
  run_sweep(bars, bars, setup, consumers);
  return collector;
}

// Copies the first `count` bars of the shared file into a list of their own, or returns null when
// the file is absent, on which the tests skip. A file with fewer bars gives a shorter list.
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
    // The struct copy brought along the link into the loaded list, which must be cut before the
    // bar joins the new one.
    copy->next = nullptr;
    append_bar(list.get(), copy);
  }
  return list;
}

// The statistics the straightforward way, written here without the library's
// functions: each run's equity walked bar by bar, its block results and
// two-pass moments, every split of the blocks judged over every run, the
// normal distribution from std::erfc and its inverse by bisection.
struct SlowMoments {
  double count, mean, variance, sharpe, skewness, kurtosis;
};

// The Sharpe ratio uses the sample variance (n - 1), while skewness and kurtosis use the
// population variance (n). Returns 1, 2, 3 have mean 2, sample variance 1 and Sharpe ratio 2; the
// population variance is 2/3, so the kurtosis is (2/3) / (4/9) = 1.5. Constant returns divide zero
// by zero, so callers check the variance before using the ratios.
SlowMoments slow_moments(const std::vector<double> &returns) {
  double n = static_cast<double>(returns.size());
  double sum = 0.0;
  for (double r : returns) sum += r;
  double mean = sum / n;
  double m2 = 0.0, m3 = 0.0, m4 = 0.0;
  for (double r : returns) {
    double d = r - mean;
    m2 += d * d;
    m3 += d * d * d;
    m4 += d * d * d * d;
  }
  double variance = m2 / (n - 1.0);
  double population2 = m2 / n;
  return {n,
          mean,
          variance,
          mean / std::sqrt(variance),
          (m3 / n) / std::pow(population2, 1.5),
          (m4 / n) / (population2 * population2)};
}

double slow_normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Bisection works because the distribution function rises with x. 200 halvings of an interval 80
// wide go past the resolution of a double, so the loop needs no stopping test.
double slow_normal_quantile(double p) {
  double low = -40.0, high = 40.0;
  for (int i = 0; i < 200; ++i) {
    double middle = 0.5 * (low + high);
    (slow_normal_cdf(middle) < p ? low : high) = middle;
  }
  return 0.5 * (low + high);
}

double slow_psr(const SlowMoments &m, double benchmark) {
  double sr = m.sharpe;
  return slow_normal_cdf((sr - benchmark) * std::sqrt(m.count - 1.0) /
                         std::sqrt(1.0 - m.skewness * sr + (m.kurtosis - 1.0) / 4.0 * sr * sr));
}

// E_b after the last bar of each block; a stopped run's equity stays at its
// last mark, an empty block repeats the one before it.
std::vector<double> slow_block_results(const std::vector<double> &equity, size_t bars,
                                       double start_balance) {
  // NaN marks a block that no bar falls in, to be filled in below.
  std::vector<double> end_equity(PATH_BLOCKS, NAN);
  for (size_t i = 0; i < bars; ++i) {
    double e = i < equity.size() ? equity[i] : (equity.empty() ? start_balance : equity.back());
    // Later bars overwrite earlier ones, leaving the block's last equity. With 700 bars and 16
    // blocks, bar 43 gives 688 / 700 = 0 and bar 44 gives 704 / 700 = 1, so block 0 ends at bar
    // 43. With 3 bars, blocks 0, 5 and 10 are filled and the rest stay empty.
    end_equity[i * PATH_BLOCKS / bars] = e;
  }
  std::vector<double> results(PATH_BLOCKS);
  double previous = start_balance;
  for (size_t b = 0; b < PATH_BLOCKS; ++b) {
    // Carrying the previous equity forward makes an empty block's result 0 and keeps NaN out of
    // the sums.
    if (std::isnan(end_equity[b])) end_equity[b] = previous;
    results[b] = end_equity[b] - previous;
    previous = end_equity[b];
  }
  return results;
}

struct SlowCscv {
  size_t combinations;
  double pbo, prob_oos_loss, degradation_slope;
};

// Every half of the blocks as in-sample; the winner is the first run of the
// highest in-sample sum, judged by its out-of-sample rank among all runs.
SlowCscv slow_cscv(const std::vector<std::vector<double>> &all_rows) {
  // Runs with the same results are judged alike: each distinct row once, in
  // the order of its first run, with the number of runs it stands for.
  std::vector<std::vector<double>> rows;
  std::vector<double> weight;
  // Keyed by the values' bits, so rows merge only when identical to the last bit. A new row gets
  // the index rows.size(), and a repeated one finds the index already given.
  std::map<std::vector<uint64_t>, size_t> index_of;
  for (const std::vector<double> &row : all_rows) {
    std::vector<uint64_t> key;
    for (double v : row) key.push_back(bits_of(v));
    auto [at, added] = index_of.try_emplace(key, rows.size());
    if (added) {
      rows.push_back(row);
      weight.push_back(0.0);
    }
    weight[at->second] += 1.0;
  }
  size_t runs = rows.size();
  size_t combinations = 0, overfit = 0, losses = 0;
  std::vector<double> xs, ys;
  std::vector<double> in_sums(runs), out_sums(runs);
  // Bit b set puts block b in-sample. Of the 65536 masks, the 12870 with 8 of 16 bits set are
  // kept, so a split and its mirror image both count.
  for (uint32_t mask = 0; mask < (1u << PATH_BLOCKS); ++mask) {
    if (__builtin_popcount(mask) != PATH_BLOCKS / 2) continue;
    ++combinations;
    for (size_t r = 0; r < runs; ++r) {
      double in = 0.0, out = 0.0;
      for (size_t b = 0; b < PATH_BLOCKS; ++b) ((mask >> b) & 1 ? in : out) += rows[r][b];
      in_sums[r] = in;
      out_sums[r] = out;
    }
    // Rows stand in the order of their first runs, so the strict comparison gives a tie to the
    // earliest run.
    size_t winner = 0;
    for (size_t r = 1; r < runs; ++r) {
      if (in_sums[r] > in_sums[winner]) winner = r;
    }
    // Weights turn ranks among distinct rows back into ranks among runs. The winner's own row is
    // part of equal.
    double below = 0.0, equal = 0.0;
    for (size_t r = 0; r < runs; ++r) {
      if (out_sums[r] < out_sums[winner]) below += weight[r];
      if (out_sums[r] == out_sums[winner]) equal += weight[r];
    }
    // Ties share their average rank. With 9 runs, 4 below the winner and none tied with it, omega
    // is (4 + (1 + 1) / 2) / 10 = 0.5, which the next line counts as overfit.
    double omega = (below + (equal + 1.0) / 2.0) / (static_cast<double>(all_rows.size()) + 1.0);
    if (omega <= 0.5) ++overfit;
    if (out_sums[winner] < 0.0) ++losses;
    xs.push_back(in_sums[winner]);
    ys.push_back(out_sums[winner]);
  }
  // The slope is the least-squares fit of the winners' out-of-sample sums on their in-sample sums,
  // one point a split.
  double mx = 0.0, my = 0.0;
  for (size_t i = 0; i < xs.size(); ++i) mx += xs[i], my += ys[i];
  mx /= static_cast<double>(xs.size());
  my /= static_cast<double>(ys.size());
  double sxy = 0.0, sxx = 0.0;
  for (size_t i = 0; i < xs.size(); ++i) {
    sxy += (xs[i] - mx) * (ys[i] - my);
    sxx += (xs[i] - mx) * (xs[i] - mx);
  }
  double n = static_cast<double>(combinations);
  return {combinations, static_cast<double>(overfit) / n, static_cast<double>(losses) / n,
          sxy / sxx};
}

TEST(Summary, SameAsASlowComputationFromTheReferenceWalks) {
  ListPtr bars = real_bars(700);
  if (bars == nullptr) GTEST_SKIP() << "real data file absent";
  SweepSetup setup;
  setup.record_paths = true;
  SummaryCollector collector = swept(*bars, setup);
  uint64_t n = bar_count(*bars);
  OverfittingSummary summary = overfitting_summary(collector, 3);

  // The slow way: every point's walk, its block results and moments.
  std::vector<std::vector<double>> rows;
  std::vector<double> sharpes;
  std::vector<SlowMoments> trials;
  // best indexes trials, whereas best_run counts grid points; the two part when a run without
  // variance is passed over.
  size_t best = 0, best_run = 0, run = 0;
  StrategyParams best_params = {};
  StrategyParams params = initial_strategy_params();
  auto tables = std::make_unique<ContextTables>();
  // The walk changes params in place, and both callbacks read it by reference: the first rebuilds
  // the tables, the second simulates a point with them. Points must come in the sweep's order,
  // because best_run is compared with summary.best and ties go to the first.
  walk_sweep_grid(
      setup.grid, &params, [&]() { build_stats(tables.get(), *bars, params); },
      [&]() {
        std::vector<double> equity;
        simulate_backtest(*bars, *tables, params, setup.constants, &equity);
        rows.push_back(slow_block_results(equity, n, 1000.0));
        // Sized to the full bar count, so the bars after a stopped run's end count as zero returns
        // and the moments are over the same n as the collector's.
        std::vector<double> returns(n, 0.0);
        double previous = 1000.0;
        for (size_t i = 0; i < equity.size(); ++i) {
          returns[i] = equity[i] - previous;
          previous = equity[i];
        }
        SlowMoments moments = slow_moments(returns);
        if (moments.variance > 0.0) {
          if (trials.empty() || moments.sharpe > trials[best].sharpe) {
            best = trials.size();
            best_run = run;
            best_params = params;
          }
          trials.push_back(moments);
          sharpes.push_back(moments.sharpe);
        }
        // Counted outside the variance check, as the collector counts runs, so that run indices
        // agree.
        ++run;
      });
  SlowCscv slow = slow_cscv(rows);
  ASSERT_TRUE(summary.has_cscv);
  EXPECT_EQ(summary.cscv.combinations, 12870u);
  EXPECT_EQ(slow.combinations, 12870u);
  // Exact equality is fair here, since both shares are whole counts over the same number of
  // splits. The slope comes from rounded sums and gets a tolerance.
  EXPECT_EQ(summary.cscv.pbo, slow.pbo);
  EXPECT_EQ(summary.cscv.prob_oos_loss, slow.prob_oos_loss);
  EXPECT_NEAR(summary.cscv.degradation_slope, slow.degradation_slope,
              1e-9 * std::fabs(slow.degradation_slope));
  EXPECT_GT(slow.pbo, 0.0) << "the fixture should give a figure worth comparing";

  ASSERT_TRUE(summary.has_sharpe);
  EXPECT_EQ(summary.sharpe_trials, trials.size());
  EXPECT_EQ(summary.best, best_run);
  EXPECT_EQ(parameters_json(summary.best_params), parameters_json(best_params));
  const SlowMoments &best_moments = trials[best];
  // The trials' ratios are themselves the sample here, so the same function gives their variance.
  double variance = slow_moments(sharpes).variance;
  EXPECT_NEAR(summary.sharpe_variance, variance, 1e-9 * variance);
  EXPECT_NEAR(summary.best_moments.sharpe, best_moments.sharpe, 1e-9 * best_moments.sharpe);
  EXPECT_NEAR(summary.best_moments.skewness, best_moments.skewness, 1e-7);
  EXPECT_NEAR(summary.best_moments.kurtosis, best_moments.kurtosis, 1e-7);
  double count = static_cast<double>(trials.size());
  double gamma = 0.5772156649015329;
  // The expected best of `count` unskilled trials: two normal quantiles weighted by gamma, scaled
  // by the standard deviation of the ratios.
  double expected_max = std::sqrt(variance) *
                        ((1.0 - gamma) * slow_normal_quantile(1.0 - 1.0 / count) +
                         gamma * slow_normal_quantile(1.0 - 1.0 / (count * std::exp(1.0))));
  EXPECT_NEAR(summary.expected_max_sharpe, expected_max, 1e-7 * expected_max);
  EXPECT_NEAR(summary.best_dsr, slow_psr(best_moments, expected_max), 1e-7);
  EXPECT_NEAR(summary.best_psr, slow_psr(best_moments, 0.0), 1e-7);

  nlohmann::ordered_json json = summary_json(summary);
  for (const char *key : {"runs", "blocks", "combinations", "pbo", "prob_oos_loss",
                          "degradation_slope", "sharpe_trials", "sharpe_variance",
                          "expected_max_sharpe", "best"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  // With 700 bars and at least two trials nothing is left uncomputed, so the key must be absent,
  // not empty.
  EXPECT_FALSE(json.contains("note"));
  EXPECT_EQ(json["runs"], 16320);
  EXPECT_EQ(json["blocks"], 16);
  for (const char *key : {"t_small", "t_large", "sl", "tp", "tcto", "tmeo", "tctc", "tmec",
                          "sharpe", "skewness", "kurtosis", "psr", "dsr"}) {
    EXPECT_TRUE(json["best"].contains(key)) << key;
  }
}

// 31 and 32 bars stand on either side of the limit of two bars for each of 16 blocks; 0 bars also
// leaves the Sharpe part without a trial.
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
    // Makes sure the file held enough bars; a shorter list would test another case than the one
    // named.
    ASSERT_EQ(bar_count(*bars), c.bars);
    OverfittingSummary summary = overfitting_summary(collector, 2);
    nlohmann::ordered_json json = summary_json(summary);
    EXPECT_EQ(json["pbo"].is_null(), !c.cscv);
    EXPECT_EQ(json["combinations"].is_null(), !c.cscv);
    // Runs are counted even when there are no bars to trade, so the grid's size shows in each
    // case.
    EXPECT_EQ(json["runs"], 16320);
    if (!c.cscv) {
      ASSERT_TRUE(json.contains("note"));
      // Searched as a substring because the note can join several reasons; with 0 bars it also
      // holds the one about returns.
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
