// The outcome of a walk-forward run, window by window, and its summary as
// JSON: the in-sample best run of each window's learn months, that run's net
// profit on the trade months after them, and the walk-forward efficiency
// (the out-of-sample net profits' sum over the in-sample ones').
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "common/strategy_params.h"

struct WalkForwardWindow {
  int number;
  std::string learn_from, learn_to, trade_from, trade_to;   // "YYYY.MM"
  uint64_t learn_bars, trade_bars;
  bool chosen;               // the learn bars gave a run
  StrategyParams params;     // the in-sample best
  double is_net_profit;
  double oos_net_profit;
};

// One window's entry: window, learn_from, learn_to, learn_bars, trade_from,
// trade_to, trade_bars, best, is_net_profit, oos_net_profit (the last three
// null when the window chose no run).
nlohmann::ordered_json walk_forward_window_json(const WalkForwardWindow &window);

// The summary's keys: walk_forward (the windows' entries), windows,
// total_is_net_profit, total_oos_net_profit, walk_forward_efficiency (null
// with a note when the in-sample net profits sum to zero or are not finite).
nlohmann::ordered_json walk_forward_summary_json(const std::vector<WalkForwardWindow> &windows);
