// The summary of a sweep as JSON: can its best run be trusted, or is it the
// luck of picking the best of many?
//
// From every run's path (its block equities and the power sums of its
// per-bar returns): the probability of backtest overfitting by CSCV over
// PATH_BLOCKS blocks of the traded bars, the probability that the
// in-sample best loses out of sample and the slope of its degradation; and
// the deflated Sharpe ratio of the run with the highest per-bar Sharpe
// ratio, against the best that as many unskilled trials would reach. Figures
// that cannot be computed (fewer than 2 * PATH_BLOCKS traded bars, fewer than
// two trials) are null, with a note that says why.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "sweep/sweep_consumer.h"
#include "stats/overfitting.h"

struct SummaryRun {
  StrategyParams params;
  double net_profit;
  RunPath path;
};

// A consumer that keeps what the summary needs of every run, and each run's
// block results (r_b = E_b - E_{b-1}, E_{-1} the start balance) as they
// come; the sweep must record paths.
struct SummaryCollector {
  double start_balance;
  std::vector<SummaryRun> runs;   // in sweep order
  BlockRows block_rows;           // of PATH_BLOCKS blocks
};

SummaryCollector summary_collector_for(double start_balance);
SweepConsumer summary_collector(SummaryCollector *collector);

struct OverfittingSummary {
  uint64_t runs;
  uint64_t traded_bars;
  bool has_cscv;               // enough traded bars
  CscvResult cscv;
  size_t sharpe_trials;        // runs whose returns vary
  bool has_sharpe;             // at least two trials
  double sharpe_variance;      // sample variance of the trials' Sharpe ratios
  double expected_max_sharpe;  // SR0
  bool has_best;               // at least one trial
  size_t best;                 // the trial of highest Sharpe ratio, first in sweep order
  ReturnMoments best_moments;
  double best_psr;             // against 0
  double best_dsr;             // against SR0
  std::vector<std::string> notes;
};

OverfittingSummary overfitting_summary(const SummaryCollector &collected, uint64_t traded_bars,
                                       unsigned threads);

// The eight parameters of a run, named as in the CSV header.
nlohmann::ordered_json parameters_json(const StrategyParams &params);

// The summary's keys: runs, blocks, combinations, pbo, prob_oos_loss,
// degradation_slope, sharpe_trials, sharpe_variance, expected_max_sharpe,
// best and, when anything could not be computed, note.
nlohmann::ordered_json summary_json(const OverfittingSummary &summary,
                            const std::vector<SummaryRun> &runs);
