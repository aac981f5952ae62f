// Small sweeps and page probes shared by the tests of the sweep page's
// modules (html_report, heatmaps, report_sections, report_data,
// overfitting_section): runs with chosen figures, their pairs, a page's
// input for them, a way to hand them to a consumer, overfitting statistics,
// and ways to pick attributes and parts out of the page's text. For tests
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/strategy_params.h"
#include "results/html_report.h"
#include "results/run_record.h"
#include "results/summary.h"
#include "sweep/sweep_consumer.h"

inline const double INF = std::numeric_limits<double>::infinity();
inline const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

inline RunRecord run_with(double t_small, double t_large, double tmeo, double tmec,
                          double gross_profit, double gross_loss, bool reported) {
  RunRecord run{};
  run.params = {0.1, 0.1, t_small, t_large, 3, tmeo, 3, tmec};
  run.account.gross_profit = gross_profit;
  run.account.gross_loss = gross_loss;
  run.account.balance = 1000.0 + gross_profit - gross_loss;
  run.account.trades = 25;
  run.reported = reported;
  return run;
}

// A run of net profit `net` (gross loss 10), reported or not.
inline RunRecord net_run(double net, bool reported) {
  return run_with(0.0002, 0.0012, 0.0003, -0.0047, net + 10.0, 10.0, reported);
}

// Cuts the runs into pairs by their thresholds, in order.
inline std::vector<PairRecord> pairs_of(const std::vector<RunRecord> &runs) {
  std::vector<PairRecord> pairs;
  for (size_t i = 0; i < runs.size(); ++i) {
    const StrategyParams &p = runs[i].params;
    if (pairs.empty() || pairs.back().t_small != p.t_small || pairs.back().t_large != p.t_large) {
      pairs.push_back({p.t_small, p.t_large, {}, i, 0});
    }
    ++pairs.back().run_count;
  }
  return pairs;
}

inline ReportInput input_for(const std::vector<RunRecord> *runs,
                             const std::vector<PairRecord> *pairs) {
  return {{{"/data/eurusd_h1.csv", 3, "2007.01.02 10:00", "2007.01.02 12:00"}},
          "UTC",
          1.5,
          "1.0.0",
          runs,
          pairs,
          {}};
}

// Text between the first `from` at or after `at` and the following `to`.
inline std::string between(const std::string &text, const std::string &from, const std::string &to,
                           size_t at = 0) {
  size_t begin = text.find(from, at);
  if (begin == std::string::npos) return "";
  begin += from.size();
  return text.substr(begin, text.find(to, begin) - begin);
}

inline size_t occurrences(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The values of an attribute, quoted or not, in order.
inline std::vector<std::string> attribute_values(const std::string &text, const std::string &name) {
  std::vector<std::string> values;
  const std::string key = " " + name + "=";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t begin = at + key.size();
    bool quoted = text[begin] == '"';
    if (quoted) ++begin;
    size_t end = quoted ? text.find('"', begin) : text.find_first_of(" >", begin);
    values.push_back(text.substr(begin, end - begin));
  }
  return values;
}

// The markup of the heatmap of one pair.
inline std::string heatmap_of(const std::string &page, const std::string &pair) {
  size_t at = page.find("data-pair=\"" + pair + "\"");
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</figure>", at) - at);
}

// Two pairs of 3 x 2 points; their net profits are awkward doubles, written
// in their shortest round-trip form.
struct SmallSweep {
  std::vector<RunRecord> runs;
  std::vector<PairRecord> pairs;
  std::map<std::string, std::vector<std::string>> nets;  // expected data-net, by pair
};

inline SmallSweep small_sweep() {
  struct {
    double gross_profit;
    double gross_loss;
    const char *net;
  } figures[] = {
      {0.1, -0.2, "0.30000000000000004"},
      {0.0, 1e-05, "-1e-05"},
      {INF, 1.0, "inf"},
      {1.0, INF, "-inf"},
      {NOT_A_NUMBER, 1.0, "nan"},
      {1300.0, 65.5, "1234.5"},
      {20.0, 20.0, "0"},
      {95.5, 10.0, "85.5"},
      {0.7, 0.1, "0.6"},
      {10.0, 200.0, "-190"},
      {80.2, 0.1, "80.10000000000001"},
      {3.0, 5.0, "-2"},
  };
  const double tmeos[] = {0.0003, 0.0008, 0.0013};
  const double tmecs[] = {-0.0047, -0.0042};
  SmallSweep sweep;
  size_t k = 0;
  for (double t_small : {0.0002, 0.0005}) {
    std::string pair = t_small == 0.0002 ? "0.0002/0.0012" : "0.0005/0.0015";
    for (double tmeo : tmeos) {
      for (double tmec : tmecs) {
        sweep.runs.push_back(run_with(t_small, t_small + 0.001, tmeo, tmec, figures[k].gross_profit,
                                      figures[k].gross_loss, k == 5 || k == 7));
        sweep.nets[pair].push_back(figures[k].net);
        ++k;
      }
    }
  }
  sweep.pairs = pairs_of(sweep.runs);
  return sweep;
}

// Hands the runs, pair by pair, to a consumer as the sweep would.
inline void feed_sweep(const SweepConsumer &consumer, const std::vector<RunRecord> &runs,
                       const std::vector<PairRecord> &pairs) {
  uint64_t index = 0;
  for (size_t p = 0; p < pairs.size(); ++p) {
    const PairRecord &pair = pairs[p];
    consumer.begin_pair(consumer.context, {p, pair.t_small, pair.t_large, pair.notable, ""});
    for (size_t i = pair.first_run; i < pair.first_run + pair.run_count; ++i) {
      const RunRecord &run = runs[i];
      consumer.end_run(consumer.context,
                       {index++, &run.params, &run.account, run.reported, nullptr});
    }
  }
  consumer.end_sweep(consumer.context);
}

// Overfitting statistics of three runs whose best is run 1: a best Sharpe
// ratio of `sharpe` against `expected_max`; with CSCV over two splits (PBO
// `pbo`) or, without, a note that says why.
inline OverfittingSummary summary_of(double sharpe, double expected_max, bool with_cscv,
                                     double pbo = 0.5) {
  OverfittingSummary summary = {};
  summary.runs = 3;
  summary.has_cscv = with_cscv;
  if (with_cscv) {
    summary.cscv.combinations = 2;
    summary.cscv.pbo = pbo;
    summary.cscv.prob_oos_loss = 0.5;
    summary.cscv.degradation_slope = -0.25;
    summary.cscv.splits = {{1, 0, 10.0, -2.0, -0.4, true}, {2, 1, 8.0, 3.0, 0.4, false}};
  }
  summary.sharpe_trials = 2;
  summary.has_sharpe = true;
  summary.has_best = true;
  summary.best = 1;
  summary.best_params = initial_strategy_params();
  summary.best_moments = {100.0, 0.1, 1.0, sharpe, 0.0, 3.0, true};
  summary.expected_max_sharpe = expected_max;
  summary.best_psr = 0.9;
  summary.best_dsr = 0.4;
  if (!with_cscv) summary.notes.push_back("fewer than 32 traded bars <here>");
  return summary;
}

