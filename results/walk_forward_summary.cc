/*
 * Turns the windows of a walk-forward run into ordered JSON: one entry for each window, then the
 * totals and their ratio. walk_forward_summary_json calls walk_forward_window_json in the order
 * given, and the ordered type keeps the keys as inserted. In both, the chosen flag decides whether
 * a window's profits count.
 */
#include "results/walk_forward_summary.h"

#include <cmath>

#include "results/summary.h"

nlohmann::ordered_json walk_forward_window_json(const WalkForwardWindow &window) {
  nlohmann::ordered_json entry = {{"window", window.number},
                                  {"learn_from", window.learn_from},
                                  {"learn_to", window.learn_to},
                                  {"learn_bars", window.learn_bars},
                                  {"trade_from", window.trade_from},
                                  {"trade_to", window.trade_to},
                                  {"trade_bars", window.trade_bars}};
  if (window.chosen) {
    entry["best"] = parameters_json(window.params);
    entry["is_net_profit"] = window.is_net_profit;
    entry["oos_net_profit"] = window.oos_net_profit;
  } else {
    // The keys stay present with null, so every entry has the same ten keys whether or not a run
    // was chosen.
    entry["best"] = nullptr;
    entry["is_net_profit"] = nullptr;
    entry["oos_net_profit"] = nullptr;
  }
  return entry;
}

nlohmann::ordered_json walk_forward_summary_json(const std::vector<WalkForwardWindow> &windows) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  // The totals add the windows' net profits in window order.
  double total_is = 0.0, total_oos = 0.0;
  for (const WalkForwardWindow &window : windows) {
    entries.push_back(walk_forward_window_json(window));
    if (window.chosen) {
      total_is += window.is_net_profit;
      total_oos += window.oos_net_profit;
    }
  }
  // The windows key counts all entries, also those without a chosen run.
  nlohmann::ordered_json summary = {{"walk_forward", entries},
                                    {"windows", entries.size()},
                                    {"total_is_net_profit", total_is},
                                    {"total_oos_net_profit", total_oos}};
  // JSON has no NaN or infinity, so 0/0 and 25/0 are both stored as null and get the note below.
  double efficiency = total_oos / total_is;
  summary["walk_forward_efficiency"] = std::isfinite(efficiency)
                                           ? nlohmann::ordered_json(efficiency)
                                           : nlohmann::ordered_json(nullptr);
  if (!std::isfinite(efficiency)) {
    summary["note"] = "the in-sample net profits sum to zero: no walk-forward efficiency";
  }
  return summary;
}
