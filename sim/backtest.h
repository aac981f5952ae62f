// The simulated trading run over a bar list.
//
// The account starts at START_BALANCE and holds at most one position of
// POSITION_SIZE units, bought at the ask (close + SPREAD) and sold at the bid
// (the close). At every bar the position is marked, equity and its extremes
// are tracked, and the run stops out when the free margin falls below
// STOP_OUT_LEVEL. From the third bar on, the first context cell of the bar
// with at least tctc samples gives the signal; a bar without one neither exits
// nor enters. A run is reported when its net profit reaches MIN_NET_PROFIT,
// exceeds its largest drawdown and it made at least MIN_TRADES trades.
#pragma once

#include <cstdint>
#include <string>

#include "bars/bar_list.h"
#include "driver/strategy_params.h"
#include "stats/context_tables.h"

constexpr double START_BALANCE = 1000.0;
constexpr double POSITION_SIZE = 1000.0;
constexpr double SPREAD = 0.0002;
constexpr double MARGIN_DIVISOR = 100.0;
constexpr double STOP_OUT_LEVEL = 800.0;
constexpr double MIN_NET_PROFIT = 10.0;
constexpr uint32_t MIN_TRADES = 20;

enum Direction : int { NONE = 0, LONG = 1, SHORT = 2 };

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
};

// Trades the list with the tables and parameters and returns the final account.
Account simulate_backtest(const BarList &bars, const ContextTables &tables,
                          const StrategyParams &params);

// The reporting rule: net profit >= MIN_NET_PROFIT, net profit > max drawdown,
// trades >= MIN_TRADES.
bool account_reported(const Account &account);

// Appends the one-line account summary, which ends with a blank and no line
// feed: the sweep's parameter line completes it.
void append_summary(const Account &account, std::string *out);

// Judges a finished run: when it is reported, appends its summary to *out
// and returns the final balance; otherwise returns 0.0 and appends nothing.
double report_backtest(const Account &account, std::string *out);

// One backtest: simulate_backtest, then report_backtest.
double run_backtest(const BarList &bars, const ContextTables &tables,
                    const StrategyParams &params, std::string *out);
