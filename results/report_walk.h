// The reference backtest of a few chosen runs walked again, for the pages'
// equity curves: the same tables and the same walk as build_stats and
// simulate_backtest, from the flat series the sweep reads instead of the
// list: the lists are read once for all the runs, and the walks then read a
// few bytes a bar where the list holds a whole broken-down time.
//
// Contract: walk_run gives the account and the equity trace that
// simulate_backtest gives, with the tables build_stats gives, bit for bit
// (tested against them).
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "bars/bar_columns.h"
#include "bars/bar_list.h"
#include "common/account_constants.h"
#include "common/strategy_params.h"
#include "sim/backtest.h"
#include "stats/context_tables.h"
#include "stats/trading_series.h"

// The series of the learning and the trading bars under the thresholds of
// a set of runs, and the learning bars' moves. When the two lists are one,
// the trading series is the learning one.
struct WalkSeries {
  TradingSeries learning;
  SeriesMoves learning_moves;
  TradingSeries trading_own;           // empty when the lists are one
  const TradingSeries *trading;        // &learning or &trading_own
  WalkSeries() = default;
  WalkSeries(const WalkSeries &) = delete;   // trading may point into the record
  WalkSeries &operator=(const WalkSeries &) = delete;
};

// The series for the runs, each list read on up to `threads` threads; or
// from columns, which give the same series.
void make_walk_series(WalkSeries *series, const BarList &learning, const BarList &trading,
                      const std::vector<StrategyParams> &runs, unsigned threads);
void make_walk_series(WalkSeries *series, const BarColumns &learning, const BarColumns &trading,
                      const std::vector<StrategyParams> &runs, unsigned threads);

// The tables build_stats gives from the learning bars with the thresholds,
// which must be those of one of the runs the series was made for.
void build_walk_tables(ContextTables *tables, const WalkSeries &series, double t_small,
                       double t_large);

// simulate_backtest of the run over the trading bars with the tables (of the
// run's thresholds), its equity trace appended to *equity.
Account walk_run(const WalkSeries &series, const ContextTables &tables,
                 const StrategyParams &params, const AccountConstants &constants,
                 std::vector<double> *equity);

// The same walk handing each marked bar's equity to mark(equity), in bar
// order, instead of keeping the trace.
template <typename Mark>
Account walk_run_marking(const WalkSeries &series, const ContextTables &tables,
                         const StrategyParams &params, const AccountConstants &constants,
                         Mark &&mark);

// The walk itself, kept here so that the mark is inlined at every bar.
namespace report_walk_detail {
enum class Direction { NONE, LONG, SHORT };
}  // namespace report_walk_detail

// simulate_backtest's walk, statement for statement, with the bar's close,
// hour of the week and class from the series and its signal from the
// resolved table (find_signal of every context).
template <typename Mark>
Account walk_run_marking(const WalkSeries &series, const ContextTables &tables,
                         const StrategyParams &params, const AccountConstants &constants,
                         Mark &&mark) {
  using report_walk_detail::Direction;
  const TradingSeries &bars = *series.trading;
  auto signals = std::make_unique<SignalTable>();
  build_signal_table(tables, params.tctc, signals.get());
  SeriesClassifier classifier = make_series_classifier(bars, params.t_small, params.t_large);

  Account account = {};
  account.balance = constants.start_balance;
  account.equity = constants.start_balance;
  account.min_equity = constants.start_balance;
  account.max_equity = constants.start_balance;
  Direction direction = Direction::NONE;
  double entry_price = 0.0;
  double size = 0.0;
  int prev2_class = -1, prev_class = -1, last_class = -1;

  bool marked = false;
  double floating = 0.0;
  bool marked_position_open = false;
  const size_t count = bars.close.size();
  // In locals, so that what mark writes is not read back at every bar.
  const double spread = constants.spread, margin_divisor = constants.margin_divisor;
  const double stop_out_level = constants.stop_out_level, position_size = constants.position_size;
  const double sl = params.sl, tp = params.tp, tmeo = params.tmeo, tmec = params.tmec;
  const uint32_t tcto = params.tcto;
  const double *closes = bars.close.data();
  const uint8_t *week_hours = bars.week_hour.data();

  for (size_t i = 0; i < count; ++i) {
    double bid = closes[i];
    double ask = closes[i] + spread;

    floating = 0.0;
    double margin = 0.0;
    if (direction == Direction::LONG) {
      margin = bid * size / margin_divisor;
      floating = bid - entry_price;
    } else if (direction == Direction::SHORT) {
      margin = ask * size / margin_divisor;
      floating = entry_price - ask;
    }
    marked = true;
    marked_position_open = direction != Direction::NONE;

    account.equity = floating * size + account.balance;
    double free_margin = account.equity - margin;
    if (account.equity > account.max_equity) account.max_equity = account.equity;
    if (account.equity < account.min_equity) account.min_equity = account.equity;
    account.drawdown = account.max_equity - account.equity;
    if (account.drawdown > account.max_drawdown) account.max_drawdown = account.drawdown;

    mark(account.equity);

    if (free_margin < stop_out_level) {
      account.stopped_out = true;
      break;
    }

    prev2_class = prev_class;
    prev_class = last_class;
    last_class = classify_series_bar(bars, i, classifier);
    if (prev2_class == -1) continue;

    uint8_t hour = week_hours[i];
    if (hour == NO_WEEK_HOUR) continue;
    const SignalEntry &signal =
        signals->entries[signal_index(hour, prev2_class, prev_class, last_class)];
    if (!signal.present) continue;

    bool exit = (direction == Direction::LONG && signal.mean < tmec) ||
                (direction == Direction::SHORT && signal.mean > -tmec) ||
                floating <= -sl || floating >= tp;
    if (exit) {
      account.balance = account.equity;
      if (direction != Direction::NONE) marked_position_open = false;
      direction = Direction::NONE;
      book_result(&account, floating, size);
    }

    if (direction == Direction::NONE) {
      bool three_equal = last_class == prev_class && prev_class == prev2_class;
      if (!three_equal && signal.count >= tcto && fabs(signal.mean) >= tmeo) {
        if (signal.mean > 0.0) {
          direction = Direction::LONG;
          entry_price = ask;
        } else {
          direction = Direction::SHORT;
          entry_price = bid;
        }
        size = position_size;
        account.trades += 1;
      }
    }
  }

  if (marked) {
    account.balance = account.equity;
    if (marked_position_open) book_result(&account, floating, size);
  }
  return account;
}
