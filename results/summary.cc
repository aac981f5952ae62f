/*
 * Reduces a sweep's runs to overfitting statistics and renders them as JSON. The sweep drives
 * collect_run through the consumer made by summary_collector, folding one run at a time into a
 * SummaryCollector. Once the sweep is over, overfitting_summary reads that state, and summary_json
 * turns the result into keys. NaN marks a figure that could not be computed, on the way from
 * overfitting_summary to the JSON, where it becomes null.
 */
#include "results/summary.h"

#include <cmath>

namespace {

void collect_pair(void *, const SweepPair &) {}

// With no run collected the count was not cached, so this reads the future, blocking until it is
// set. A shared_future can be read again, so repeated calls are fine.
uint64_t traded_bars_of(const SummaryCollector &collector) {
  return collector.has_traded_bars ? collector.traded_bars
                                   : collector.traded_bars_source.get();
}

void collect_run(void *context, const SweepRun &run) {
  auto *collector = static_cast<SummaryCollector *>(context);
  // The first run may block here until the count is ready; later runs use the cached value.
  if (!collector->has_traded_bars) {
    collector->traded_bars = collector->traded_bars_source.get();
    collector->has_traded_bars = true;
  }
  const RunPath &path = *run.path;
  ++collector->runs;
  // Each run whose returns vary is a trial of the Sharpe ratio.
  ReturnMoments moments = sharpe_of_sums(static_cast<double>(collector->traded_bars),
                                         path.return_sum, path.return_sum2);
  if (moments.has_variance) {
    collector->sharpes.push_back(moments.sharpe);
    // The new ratio is already in the list, so without has_best the first trial would be compared
    // with itself and lose. The strict comparison keeps the earlier of equal trials.
    if (!collector->has_best || moments.sharpe > collector->sharpes[collector->best_trial]) {
      collector->has_best = true;
      // The two indices differ once a run without variance is skipped: if run 0 has none and run 1
      // is the first trial, best is 1 and best_trial is 0.
      collector->best = collector->runs - 1;
      collector->best_trial = collector->sharpes.size() - 1;
      collector->best_params = *run.params;
      collector->best_path = path;
    }
  }
  // Block equities are levels, so differences give the results: from 1000, equities 1010 and 1005
  // give 10 and -5.
  double results[PATH_BLOCKS];
  double previous = collector->start_balance;
  for (size_t b = 0; b < PATH_BLOCKS; ++b) {
    results[b] = path.block_equity[b] - previous;
    previous = path.block_equity[b];
  }
  // Runs without variance are added too, so CSCV covers more runs than the Sharpe trials do.
  add_block_row(&collector->block_rows, results);
}

void collect_end(void *) {}

// A double, or null where it is not a number (JSON has no NaN or infinity).
nlohmann::ordered_json number(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The consumer holds this raw pointer, so the collector must outlive the sweep and not move during
// it.
SweepConsumer summary_collector(SummaryCollector *collector) {
  return {collector, collect_pair, collect_run, collect_end};
}

SummaryCollector summary_collector_for(double start_balance,
                                       std::shared_future<uint64_t> traded_bars) {
  SummaryCollector collector = {};
  collector.start_balance = start_balance;
  collector.traded_bars_source = std::move(traded_bars);
  collector.block_rows = block_rows(PATH_BLOCKS);
  return collector;
}

SummaryCollector summary_collector_for(double start_balance, uint64_t traded_bars) {
  // The value is set beforehand, so reading the future does not wait; its shared state outlives
  // this promise.
  std::promise<uint64_t> count;
  count.set_value(traded_bars);
  return summary_collector_for(start_balance, count.get_future().share());
}

void reserve_summary_runs(SummaryCollector *collector, uint64_t runs) {
  collector->sharpes.reserve(runs);
}

OverfittingSummary overfitting_summary(const SummaryCollector &collected, unsigned threads) {
  uint64_t traded_bars = traded_bars_of(collected);
  OverfittingSummary summary = {};
  summary.runs = collected.runs;
  summary.traded_bars = traded_bars;
  // The early returns below leave these as they are, and number() writes them as null.
  summary.sharpe_variance = NAN;
  summary.expected_max_sharpe = NAN;
  summary.best_psr = NAN;
  summary.best_dsr = NAN;
  summary.cscv.pbo = summary.cscv.prob_oos_loss = summary.cscv.degradation_slope = NAN;

  if (collected.runs == 0) {
    summary.notes.push_back("the grid has no runs");
    return summary;
  }
  // No return here: the Sharpe figures are still worked out, and a second note may follow.
  if (traded_bars < 2 * PATH_BLOCKS) {
    summary.notes.push_back("fewer than " + std::to_string(2 * PATH_BLOCKS) +
                            " traded bars: too few for " + std::to_string(PATH_BLOCKS) +
                            " blocks of at least two bars, so no pbo");
  } else {
    summary.cscv = cscv_of_rows(collected.block_rows, threads);
    summary.has_cscv = true;
  }

  const std::vector<double> &sharpes = collected.sharpes;
  if (collected.has_best) {
    const RunPath &p = collected.best_path;
    summary.has_best = true;
    summary.best = collected.best;
    summary.best_params = collected.best_params;
    summary.best_moments = moments_of_sums(static_cast<double>(traded_bars), p.return_sum,
                                           p.return_sum2, p.return_sum3, p.return_sum4);
  }
  summary.sharpe_trials = sharpes.size();
  // Set before the two-trial check, because one trial is enough for a PSR against 0 though not for
  // a DSR.
  if (summary.has_best) summary.best_psr = probabilistic_sharpe(summary.best_moments, 0.0);
  if (sharpes.size() < 2) {
    summary.notes.push_back(sharpes.size() == 0
                                ? "no run's returns vary: there is no Sharpe ratio to deflate"
                                : "only one run's returns vary: one trial has no variance of "
                                  "Sharpe ratios to deflate by");
    return summary;
  }
  summary.has_sharpe = true;
  summary.sharpe_variance = moments_of_returns(sharpes.data(), sharpes.size()).variance;
  double trials = static_cast<double>(sharpes.size());
  summary.expected_max_sharpe = expected_max_sharpe(summary.sharpe_variance, trials);
  summary.best_dsr = deflated_sharpe(summary.best_moments, summary.sharpe_variance, trials);
  return summary;
}

nlohmann::ordered_json parameters_json(const StrategyParams &params) {
  return {{"t_small", params.t_small}, {"t_large", params.t_large}, {"sl", params.sl},
          {"tp", params.tp},           {"tcto", params.tcto},       {"tmeo", params.tmeo},
          {"tctc", params.tctc},       {"tmec", params.tmec}};
}

nlohmann::ordered_json summary_json(const OverfittingSummary &summary) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["runs"] = summary.runs;
  json["blocks"] = PATH_BLOCKS;
  json["combinations"] = summary.has_cscv ? nlohmann::ordered_json(summary.cscv.combinations)
                                          : nlohmann::ordered_json(nullptr);
  json["pbo"] = summary.has_cscv ? number(summary.cscv.pbo) : nullptr;
  json["prob_oos_loss"] = summary.has_cscv ? number(summary.cscv.prob_oos_loss) : nullptr;
  json["degradation_slope"] =
      summary.has_cscv ? number(summary.cscv.degradation_slope) : nullptr;
  json["sharpe_trials"] = summary.sharpe_trials;
  json["sharpe_variance"] = number(summary.sharpe_variance);
  json["expected_max_sharpe"] = number(summary.expected_max_sharpe);
  if (summary.has_best) {
    nlohmann::ordered_json best = parameters_json(summary.best_params);
    best["sharpe"] = number(summary.best_moments.sharpe);
    best["skewness"] = number(summary.best_moments.skewness);
    best["kurtosis"] = number(summary.best_moments.kurtosis);
    best["psr"] = number(summary.best_psr);
    best["dsr"] = number(summary.best_dsr);
    json["best"] = best;
  } else {
    json["best"] = nullptr;
  }
  if (!summary.notes.empty()) {
    std::string note;
    // The separator goes in only once note has text, so two parts read "a; b".
    for (const std::string &part : summary.notes) note += (note.empty() ? "" : "; ") + part;
    json["note"] = note;
  }
  return json;
}
