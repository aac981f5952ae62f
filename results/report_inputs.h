// What the HTML pages show beyond the sweep's own results: the loaded
// files, and the equity curves of the best runs and of walk-forward
// windows, walked again (report_walk.h: the reference backtest's tables and
// walk, from the flat series) so that every bar's equity is known.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bars/bar_columns.h"
#include "bars/bar_list.h"
#include "common/account_constants.h"
#include "common/strategy_params.h"
#include "results/charts.h"
#include "results/page_frame.h"

// A bar's time as "YYYY.MM.DD HH:MM".
std::string bar_time_text(const Bar &bar);

// The bars a page reads of a file: its list, or its columns with their times
// (LoadForm::COLUMNS_AND_TIMES), which give the same page.
struct ReportBars {
  const BarList *list;         // or null
  const BarColumns *columns;   // with minute, when list is null
};

inline ReportBars report_bars(const BarList &list) { return {&list, nullptr}; }

// The path, the number of bars and the first and last bar's time.
ReportFile report_file(const std::string &path, const ReportBars &bars);
inline ReportFile report_file(const std::string &path, const BarList &bars) {
  return report_file(path, report_bars(bars));
}

// The run with these parameters, learned on `learning` and traded on
// `trading`: its equity at every marked bar with the running maximum,
// downsampled to at most max_points without losing an extreme.
EquityCurve equity_curve(const BarList &learning, const BarList &trading,
                         const StrategyParams &params, const AccountConstants &constants,
                         size_t max_points);

// equity_curve of each run: the bars are read once for all of them on up to
// `threads` threads, the tables of each threshold pair among the runs are
// built once, and each run is walked on a thread of its own. The learning
// and the trading bars are of one kind, lists or columns.
std::vector<EquityCurve> equity_curves(const ReportBars &learning, const ReportBars &trading,
                                       const std::vector<StrategyParams> &runs,
                                       const AccountConstants &constants, size_t max_points,
                                       unsigned threads = 1);
std::vector<EquityCurve> equity_curves(const BarList &learning, const BarList &trading,
                                       const std::vector<StrategyParams> &runs,
                                       const AccountConstants &constants, size_t max_points,
                                       unsigned threads = 1);

// The out-of-sample equity of walk-forward windows joined in time: each
// window's walk over its trade bars continues where the window before
// ended, adding its equity changes (after a stop-out the equity stays).
struct JoinedEquity {
  double start_balance;
  std::vector<double> equity;      // every trade bar of every window, in order
  std::vector<int64_t> minutes;    // their times as YYYYMMDDHHMM
};

void append_joined_walk(JoinedEquity *joined, const BarList &learning, const BarList &trading,
                        const StrategyParams &params, const AccountConstants &constants);

// The joined equity with its running peak, downsampled to at most max_points.
std::vector<EquityPoint> joined_points(const JoinedEquity &joined, size_t max_points);
