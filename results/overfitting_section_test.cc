#include "results/overfitting_section.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

OverfittingSummary summary_of(double sharpe, double expected_max, bool with_cscv) {
  OverfittingSummary summary = {};
  summary.runs = 3;
  summary.has_cscv = with_cscv;
  if (with_cscv) {
    summary.cscv.combinations = 2;
    summary.cscv.pbo = 0.5;
    summary.cscv.prob_oos_loss = 0.5;
    summary.cscv.degradation_slope = -0.25;
    summary.cscv.splits = {{1, 0, 10.0, -2.0, -0.4, true}, {2, 1, 8.0, 3.0, 0.4, false}};
  }
  summary.sharpe_trials = 2;
  summary.has_sharpe = true;
  summary.has_best = true;
  summary.best = 1;
  summary.best_moments = {100.0, 0.1, 1.0, sharpe, 0.0, 3.0, true};
  summary.expected_max_sharpe = expected_max;
  summary.best_psr = 0.9;
  summary.best_dsr = 0.4;
  if (!with_cscv) summary.notes.push_back("fewer than 32 traded bars <here>");
  return summary;
}

TEST(OverfittingSection, ReadsTheDeflatedSharpeRatioAndDrawsTheSplits) {
  std::vector<SummaryRun> runs(3);
  runs[1].params = initial_strategy_params();
  struct {
    double sharpe, expected_max;
    bool with_cscv;
    const char *reading;
  } cases[] = {
      {0.2, 0.1, true, "The best run's Sharpe ratio is above what the best of 2 unskilled "
                       "trials would reach."},
      {0.05, 0.1, true, "The best run's Sharpe ratio is below what the best of 2 unskilled "
                        "trials would reach."},
      {0.05, 0.1, false, "The best run's Sharpe ratio is below what the best of 2 unskilled "
                         "trials would reach."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reading);
    std::string page;
    append_overfitting_section(&page, summary_of(c.sharpe, c.expected_max, c.with_cscv), runs);
    EXPECT_EQ(page.rfind("<section id=\"overfitting\">", 0), 0u);
    EXPECT_NE(page.find(c.reading), std::string::npos);
    EXPECT_NE(page.find("SL=0.1000 TP=0.1000 T=0.0002/0.0012"), std::string::npos);
    EXPECT_EQ(page.find("id=\"logits\"") != std::string::npos, c.with_cscv);
    EXPECT_EQ(page.find("id=\"degradation\"") != std::string::npos, c.with_cscv);
    if (c.with_cscv) {
      EXPECT_NE(page.find("<b>50.0%</b>"), std::string::npos);
      EXPECT_NE(page.find("class=\"fit\""), std::string::npos) << "the fitted line";
    } else {
      EXPECT_NE(page.find("fewer than 32 traded bars &lt;here&gt;."), std::string::npos);
    }
  }
}

}  // namespace
