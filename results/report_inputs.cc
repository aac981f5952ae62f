#include "results/report_inputs.h"

#include <memory>
#include <thread>
#include <vector>

#include "common/text_format.h"
#include "results/downsample.h"
#include "sweep/sweep_consumer.h"
#include "sim/backtest.h"
#include "stats/context_tables.h"

namespace {

// A bar's time as YYYYMMDDHHMM, the digits of its text.
int64_t bar_minute(const Bar &bar) {
  const struct tm &t = bar.time;
  return ((((t.tm_year + 1900) * 100LL + t.tm_mon + 1) * 100 + t.tm_mday) * 100 + t.tm_hour) *
             100 +
         t.tm_min;
}

std::string minute_text(int64_t m) {
  std::string text;
  append_format(&text, "%04lld.%02lld.%02lld %02lld:%02lld",
                static_cast<long long>(m / 100000000), static_cast<long long>(m / 1000000 % 100),
                static_cast<long long>(m / 10000 % 100), static_cast<long long>(m / 100 % 100),
                static_cast<long long>(m % 100));
  return text;
}

// The equity of every marked bar of the reference walk of the run learned
// on `learning` and traded on `trading`.
std::vector<double> walked_equity(const BarList &learning, const BarList &trading,
                                  const StrategyParams &params,
                                  const AccountConstants &constants) {
  auto tables = std::make_unique<ContextTables>();
  build_stats(tables.get(), learning, params);
  std::vector<double> equity;
  simulate_backtest(trading, *tables, params, constants, &equity);
  return equity;
}

}  // namespace

std::string bar_time_text(const Bar &bar) { return minute_text(bar_minute(bar)); }

ReportFile report_file(const std::string &path, const BarList &bars) {
  ReportFile file = {path, bar_count(bars), "", ""};
  if (bars.first != nullptr) {
    file.first_bar = bar_time_text(*bars.first);
    file.last_bar = bar_time_text(*bars.last);
  }
  return file;
}

EquityCurve equity_curve(const BarList &learning, const BarList &trading,
                         const StrategyParams &params, const AccountConstants &constants,
                         size_t max_points) {
  std::vector<double> equity = walked_equity(learning, trading, params, constants);
  EquityCurve curve;
  std::string line;
  append_param_line(&line, params);
  line.pop_back();
  curve.label = line;
  std::vector<size_t> kept = downsample_extremes(equity, max_points);
  // The running maximum starts where the account's does, at the start balance.
  double peak = constants.start_balance;
  size_t next = 0;
  size_t index = 0;
  for (const Bar *bar = trading.first; bar != nullptr && next < kept.size();
       bar = bar->next, ++index) {
    if (equity[index] > peak) peak = equity[index];
    if (kept[next] != index) continue;
    curve.points.push_back({bar_time_text(*bar), equity[index], peak});
    ++next;
  }
  return curve;
}

std::vector<EquityCurve> equity_curves(const BarList &learning, const BarList &trading,
                                       const std::vector<StrategyParams> &runs,
                                       const AccountConstants &constants, size_t max_points) {
  std::vector<EquityCurve> curves(runs.size());
  std::vector<std::thread> walks;
  for (size_t i = 0; i < runs.size(); ++i) {
    walks.emplace_back([&, i]() {
      curves[i] = equity_curve(learning, trading, runs[i], constants, max_points);
    });
  }
  for (std::thread &walk : walks) walk.join();
  return curves;
}

void append_joined_walk(JoinedEquity *joined, const BarList &learning, const BarList &trading,
                        const StrategyParams &params, const AccountConstants &constants) {
  std::vector<double> equity = walked_equity(learning, trading, params, constants);
  double carry = joined->equity.empty() ? joined->start_balance : joined->equity.back();
  size_t index = 0;
  double last = constants.start_balance;
  for (const Bar *bar = trading.first; bar != nullptr; bar = bar->next, ++index) {
    if (index < equity.size()) last = equity[index];
    joined->equity.push_back(carry + (last - constants.start_balance));
    joined->minutes.push_back(bar_minute(*bar));
  }
}

std::vector<EquityPoint> joined_points(const JoinedEquity &joined, size_t max_points) {
  std::vector<EquityPoint> points;
  std::vector<size_t> kept = downsample_extremes(joined.equity, max_points);
  double peak = joined.start_balance;
  size_t next = 0;
  for (size_t i = 0; i < joined.equity.size() && next < kept.size(); ++i) {
    if (joined.equity[i] > peak) peak = joined.equity[i];
    if (kept[next] != i) continue;
    points.push_back({minute_text(joined.minutes[i]), joined.equity[i], peak});
    ++next;
  }
  return points;
}
