// The simulated trading run over a bar list.
//
// The account (AccountConstants) starts at start_balance and holds at most
// one position of position_size units, bought at the ask (close + spread) and
// sold at the bid (the close). At every bar the position is marked, equity and
// its extremes are tracked, and the run stops out when the free margin falls
// below stop_out_level. From the third bar on, the first context cell of the
// bar with at least tctc samples gives the signal; a bar without one neither
// exits nor enters. A run is reported when its net profit reaches
// min_net_profit, exceeds its largest drawdown and it made at least
// min_trades trades.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bars/bar_list.h"
#include "common/account_constants.h"
#include "common/strategy_params.h"
#include "stats/context_tables.h"
#include "stats/time_blocks.h"

// The account at the end of a run.
struct Account {
  double balance;
  double equity;
  double min_equity;
  double max_equity;
  double drawdown;
  double max_drawdown;
  double gross_profit;
  double gross_loss;    // a magnitude, never negative
  uint32_t trades;      // positions opened
  bool stopped_out;     // the walk ended at a stop-out
};

// The figures derived from a final account, each the IEEE result of its
// formula: net profit = gross profit - gross loss, profit factor = gross
// profit / gross loss, expected payoff = net profit / trades.
struct RunFigures {
  double net_profit;
  double profit_factor;
  double expected_payoff;
};

inline RunFigures run_figures(const Account &account) {
  double net_profit = account.gross_profit - account.gross_loss;
  return {net_profit, account.gross_profit / account.gross_loss,
          net_profit / static_cast<double>(account.trades)};
}

// What a walk may record beyond its final account, for the statistics of how
// a run's result came about: the equity after marking the last bar of each
// of PATH_BLOCKS blocks of the n traded bars (bar i belongs to block
// floor(i * PATH_BLOCKS / n); after a stop-out the equity stays at the stop
// bar's; an empty block repeats the block before it, the first the start
// balance), and the power sums of the per-bar returns r_t = E_t - E_{t-1}
// over all n bars (E_{-1} the start balance; r is 0 after a stop-out and
// while no position is open), each added in bar order.
constexpr size_t PATH_BLOCKS = 16;

struct RunPath {
  double block_equity[PATH_BLOCKS];
  double return_sum;    // sum of r
  double return_sum2;   // of r * r
  double return_sum3;   // of (r * r) * r
  double return_sum4;   // of (r * r) * (r * r)
};

// The path of a walk over `bars` bars whose equity_trace (of
// simulate_backtest) is `equity`.
RunPath walk_path(const std::vector<double> &equity, size_t bars, double start_balance);

// Books the result of a position closed at a floating result per unit: a
// positive one to the gross profit, anything else to the gross loss.
inline void book_result(Account *account, double floating, double size) {
  if (floating > 0.0) {
    account->gross_profit = account->gross_profit + floating * size;
  } else {
    account->gross_loss = account->gross_loss - floating * size;
  }
}

// Trades the list with the tables and parameters and returns the final
// account. When equity_trace is given, the equity of every marked bar is
// appended to it, in bar order (the stop-out bar is the last one marked).
Account simulate_backtest(const BarList &bars, const ContextTables &tables,
                          const StrategyParams &params, const AccountConstants &constants,
                          std::vector<double> *equity_trace = nullptr);

// The reporting rule: net profit >= min_net_profit, net profit > max
// drawdown, trades >= min_trades.
bool account_reported(const Account &account, const AccountConstants &constants);

// Appends the one-line account summary, which ends with a blank and no line
// feed: the sweep's parameter line completes it.
void append_run_summary(std::string *out, const Account &account);

// Whether two accounts' summary lines are the same: every number the line
// prints has the same bits in both (the same bits give the same text).
bool same_run_summary(const Account &a, const Account &b);

// Judges a finished run: when it is reported, appends its summary to *out
// and returns the final balance; otherwise returns 0.0 and appends nothing.
double append_reported_summary(std::string *out, const Account &account,
                               const AccountConstants &constants);

// One backtest: simulate_backtest, then append_reported_summary.
double run_backtest(const BarList &bars, const ContextTables &tables,
                    const StrategyParams &params, const AccountConstants &constants,
                    std::string *out);
