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
#include <future>
#include <string>
#include <vector>

#include "sweep/sweep_consumer.h"
#include "stats/overfitting.h"

// A consumer that keeps what the summary needs of the runs as they come,
// and no record of each: the Sharpe ratio of each trial (the sample
// variance of them all needs each), the best trial so far, and each run's
// block results (r_b = E_b - E_{b-1}, E_{-1} the start balance), of which a
// row shared by many runs is kept once. The sweep must record paths.
struct SummaryCollector {
  double start_balance;
  // How many traded bars the runs' returns are over: read once, when the
  // first run comes, so that it may be counted while the sweep begins.
  std::shared_future<uint64_t> traded_bars_source;
  bool has_traded_bars;
  uint64_t traded_bars;
  uint64_t runs;
  std::vector<double> sharpes;    // of the trials, in sweep order
  bool has_best;                  // a trial has come
  uint64_t best;                  // the run of the first highest Sharpe ratio
  size_t best_trial;              // its place in sharpes
  StrategyParams best_params;
  RunPath best_path;              // its power sums
  BlockRows block_rows;           // of PATH_BLOCKS blocks
};

// A collector whose runs' returns are over `traded_bars` bars, given now or
// by the time the first run comes.
SummaryCollector summary_collector_for(double start_balance,
                                       std::shared_future<uint64_t> traded_bars);
SummaryCollector summary_collector_for(double start_balance, uint64_t traded_bars);
SweepConsumer summary_collector(SummaryCollector *collector);

// Room for `runs` trials from the start, so that the list of Sharpe ratios
// is never copied as it grows; these bytes a run.
constexpr uint64_t SUMMARY_BYTES_PER_RUN = sizeof(double);
void reserve_summary_runs(SummaryCollector *collector, uint64_t runs);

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
  size_t best;                 // the run of the trial of highest Sharpe ratio, first in sweep order
  StrategyParams best_params;  // its parameters
  ReturnMoments best_moments;
  double best_psr;             // against 0
  double best_dsr;             // against SR0
  std::vector<std::string> notes;
};

// The statistics of the collected runs, over the collector's traded bars
// (waited for when no run has come).
OverfittingSummary overfitting_summary(const SummaryCollector &collected, unsigned threads);

// The eight parameters of a run, named as in the CSV header.
nlohmann::ordered_json parameters_json(const StrategyParams &params);

// The summary's keys: runs, blocks, combinations, pbo, prob_oos_loss,
// degradation_slope, sharpe_trials, sharpe_variance, expected_max_sharpe,
// best and, when anything could not be computed, note.
nlohmann::ordered_json summary_json(const OverfittingSummary &summary);
