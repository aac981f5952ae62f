#include "sim/backtest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "stats/bar_class.h"
#include "stats/context_tables.h"

namespace {

using namespace bar_class;

const AccountConstants BUILTIN_ACCOUNT;

// Thresholds chosen so that every price and mean below is exact in binary.
// t_small 0.1 and t_large 0.5 give each bar the class of its body: 1.0, 0.25,
// 0.0, -0.25 or -1.0.
StrategyParams base_params() {
  StrategyParams params = initial_strategy_params();
  params.sl = 1.0;
  params.tp = 1.0;
  params.t_small = 0.1;
  params.t_large = 0.5;
  params.tcto = 3;
  params.tmeo = 0.25;
  params.tctc = 3;
  params.tmec = -0.125;
  return params;
}

double above(double x) { return std::nextafter(x, std::numeric_limits<double>::infinity()); }
double below(double x) { return std::nextafter(x, -std::numeric_limits<double>::infinity()); }

// The close whose ask (close + BUILTIN_ACCOUNT.spread) is exactly `ask`.
double close_with_ask(double ask) {
  double close = ask - BUILTIN_ACCOUNT.spread;
  EXPECT_EQ(close + BUILTIN_ACCOUNT.spread, ask) << "fixture price " << ask << " is not exact";
  return close;
}

double body_of(BarClass bar_class) {
  const double bodies[] = {1.0, 0.25, 0.0, -0.25, -1.0};
  return bodies[bar_class];
}

// One bar of a scenario: its close, its class and the signal of its context
// (count 0: no cell of the context has a sample).
struct Step {
  double close;
  BarClass bar_class;
  uint32_t count;
  double mean;
};

Step quiet(double close, BarClass bar_class) { return {close, bar_class, 0, 0.0}; }

Step signal(double close, BarClass bar_class, double mean, uint32_t count = 4) {
  return {close, bar_class, count, mean};
}

// A cell whose mean (up_sum - down_sum) / count is exactly `mean`.
StatCell cell_with(uint32_t count, double mean) {
  StatCell cell = {};
  cell.count = count;
  cell.up_sum = mean > 0.0 ? mean * count : 0.0;
  cell.down_sum = mean < 0.0 ? -mean * count : 0.0;
  EXPECT_EQ((cell.up_sum - cell.down_sum) / count, mean) << "fixture mean is not exact";
  return cell;
}

struct Scenario {
  std::vector<Bar> bars;
  BarList list = {nullptr, nullptr};
  std::unique_ptr<ContextTables> tables = std::make_unique<ContextTables>();
};

// Bar i falls on weekday 1 + i / 24 at hour i % 24, so that every bar has a
// context of its own; a bar's signal is put into by_day_hour_1 under its
// weekday, hour and class (by_day_hour_3 stays empty and is passed over).
Scenario make_scenario(const std::vector<Step> &steps) {
  Scenario s;
  EXPECT_LE(steps.size(), 120u);
  s.bars.resize(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    Bar &bar = s.bars[i];
    bar = {};
    bar.time.tm_wday = 1 + static_cast<int>(i / 24);
    bar.time.tm_hour = static_cast<int>(i % 24);
    bar.close = steps[i].close;
    bar.open = steps[i].close - body_of(steps[i].bar_class);
    if (steps[i].count > 0) {
      s.tables->by_day_hour_1[i / 24][i % 24][steps[i].bar_class] =
          cell_with(steps[i].count, steps[i].mean);
    }
  }
  for (Bar &bar : s.bars) append_bar(&s.list, &bar);
  return s;
}

Account simulate(const Scenario &s, const StrategyParams &params) {
  return simulate_backtest(s.list, *s.tables, params, BUILTIN_ACCOUNT);
}

Account account(double balance, double min_equity, double max_equity, double drawdown,
                double max_drawdown, double gross_profit, double gross_loss, uint32_t trades,
                bool stopped_out = false) {
  // At the end the balance is the equity of the last marked bar.
  return {balance, balance, min_equity, max_equity, drawdown, max_drawdown, gross_profit,
          gross_loss, trades, stopped_out};
}

void expect_account(const Account &actual, const Account &expected) {
  EXPECT_EQ(actual.balance, expected.balance);
  EXPECT_EQ(actual.equity, expected.equity);
  EXPECT_EQ(actual.min_equity, expected.min_equity);
  EXPECT_EQ(actual.max_equity, expected.max_equity);
  EXPECT_EQ(actual.drawdown, expected.drawdown);
  EXPECT_EQ(actual.max_drawdown, expected.max_drawdown);
  EXPECT_EQ(actual.gross_profit, expected.gross_profit);
  EXPECT_EQ(actual.gross_loss, expected.gross_loss);
  EXPECT_EQ(actual.trades, expected.trades);
  EXPECT_EQ(actual.stopped_out, expected.stopped_out);
}

const BarClass F = FLAT;
const BarClass U = UP;
const BarClass D = DOWN;

TEST(Backtest, LongOpenedBySignalAndClosedByItsMean) {
  // Bar 2 buys at the ask 2.0; bar 3 marks it at 2.5 and its mean -0.1875
  // (below tmec -0.125, too small to open) closes it with 0.5 * 1000.
  Scenario s = make_scenario({quiet(2.0, F), quiet(2.0, U), signal(close_with_ask(2.0), F, 0.25),
                              signal(2.5, U, -0.1875), quiet(2.5, F)});
  expect_account(simulate(s, base_params()), account(1500.0, 1000.0, 1500.0, 0.0, 0.0, 500.0,
                                                     0.0, 1));
}

// A position entered at 2.0 on bar 2, a probe bar 3 at which it may close,
// and a last bar 4 with no signal at which an open position is booked.
TEST(Backtest, ExitConditionsAndTheirBoundaries) {
  const double tmec = base_params().tmec;
  // The unit-off probes leave inexact marks on bar 3.
  const double long_near_sl = (above(1.875) - 2.0) * 1000.0 + 1000.0;
  const double long_near_tp = (below(2.5) - 2.0) * 1000.0 + 1000.0;
  struct {
    const char *name;
    bool short_position;
    double sl, tp;
    double probe_close, probe_mean;
    double last_close;
    Account expected;
  } cases[] = {
      {"long, mean exactly tmec stays", false, 1.0, 1.0, 2.5, tmec, 2.25,
       account(1250.0, 1000.0, 1500.0, 250.0, 250.0, 250.0, 0.0, 1)},
      {"long, mean just below tmec closes", false, 1.0, 1.0, 2.5, below(tmec), 2.25,
       account(1500.0, 1000.0, 1500.0, 0.0, 0.0, 500.0, 0.0, 1)},
      {"long, floating exactly -sl closes", false, 0.125, 1.0, 1.875, 0.0, 1.9375,
       account(875.0, 875.0, 1000.0, 125.0, 125.0, 0.0, 125.0, 1)},
      {"long, floating just above -sl stays", false, 0.125, 1.0, above(1.875), 0.0, 1.9375,
       account(937.5, long_near_sl, 1000.0, 62.5, 1000.0 - long_near_sl, 0.0, 62.5, 1)},
      {"long, floating exactly tp closes", false, 1.0, 0.5, 2.5, 0.0, 2.25,
       account(1500.0, 1000.0, 1500.0, 0.0, 0.0, 500.0, 0.0, 1)},
      {"long, floating just below tp stays", false, 1.0, 0.5, below(2.5), 0.0, 2.25,
       account(1250.0, 1000.0, long_near_tp, long_near_tp - 1250.0, long_near_tp - 1250.0,
               250.0, 0.0, 1)},
      {"short, mean exactly -tmec stays", true, 1.0, 1.0, close_with_ask(1.5), -tmec,
       close_with_ask(1.75), account(1250.0, 1000.0, 1500.0, 250.0, 250.0, 250.0, 0.0, 1)},
      {"short, mean just above -tmec closes", true, 1.0, 1.0, close_with_ask(1.5), above(-tmec),
       close_with_ask(1.75), account(1500.0, 1000.0, 1500.0, 0.0, 0.0, 500.0, 0.0, 1)},
      {"short, falling mean stays", true, 1.0, 1.0, close_with_ask(1.5), -0.1875,
       close_with_ask(1.75), account(1250.0, 1000.0, 1500.0, 250.0, 250.0, 250.0, 0.0, 1)},
      {"short, floating exactly -sl closes", true, 0.125, 1.0, close_with_ask(2.125), 0.0,
       close_with_ask(2.25), account(875.0, 875.0, 1000.0, 125.0, 125.0, 0.0, 125.0, 1)},
      {"short, floating exactly tp closes", true, 1.0, 0.5, close_with_ask(1.5), 0.0,
       close_with_ask(1.75), account(1500.0, 1000.0, 1500.0, 0.0, 0.0, 500.0, 0.0, 1)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A long is bought at the ask 2.0, a short sold at the bid 2.0.
    Step entry = c.short_position ? signal(2.0, F, -0.25) : signal(close_with_ask(2.0), F, 0.25);
    Scenario s = make_scenario({quiet(2.0, F), quiet(2.0, U), entry,
                                signal(c.probe_close, U, c.probe_mean), quiet(c.last_close, F)});
    StrategyParams params = base_params();
    params.sl = c.sl;
    params.tp = c.tp;
    expect_account(simulate(s, params), c.expected);
  }
}

TEST(Backtest, EntryNeedsCountAndMeanAndSidesWithTheMean) {
  enum Side { NO_ENTRY, BUY, SELL };
  struct {
    const char *name;
    uint32_t count, tctc, tcto;
    double mean, tmeo;
    Side side;
  } cases[] = {
      {"mean exactly tmeo buys", 4, 3, 3, 0.25, 0.25, BUY},
      {"mean exactly -tmeo sells", 4, 3, 3, -0.25, 0.25, SELL},
      {"mean just below tmeo", 4, 3, 3, below(0.25), 0.25, NO_ENTRY},
      {"mean just above -tmeo", 4, 3, 3, above(-0.25), 0.25, NO_ENTRY},
      {"mean 0 with tmeo 0 sells", 4, 3, 3, 0.0, 0.0, SELL},
      {"mean 0 with a negative tmeo sells", 4, 3, 3, 0.0, -1.0, SELL},
      {"count exactly tcto", 3, 3, 3, 0.25, 0.25, BUY},
      {"signal count below tcto", 2, 2, 3, 0.25, 0.25, NO_ENTRY},
      {"count below tctc: no signal", 2, 3, 2, 0.25, 0.25, NO_ENTRY},
      {"count above both", 9, 3, 3, -0.5, 0.25, SELL},
  };
  const double entry_close = close_with_ask(2.0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = make_scenario({quiet(2.0, F), quiet(2.0, U),
                                signal(entry_close, F, c.mean, c.count), quiet(2.0625, U)});
    StrategyParams params = base_params();
    params.tctc = c.tctc;
    params.tcto = c.tcto;
    params.tmeo = c.tmeo;
    Account result = simulate(s, params);
    if (c.side == NO_ENTRY) {
      expect_account(result, account(1000.0, 1000.0, 1000.0, 0.0, 0.0, 0.0, 0.0, 0));
    } else if (c.side == BUY) {
      // Bought at the ask 2.0, booked at the bid 2.0625 of the last bar.
      expect_account(result, account(1062.5, 1000.0, 1062.5, 0.0, 0.0, 62.5, 0.0, 1));
    } else {
      // Sold at the bid 1.9998, booked at the ask 2.0627 of the last bar.
      double floating = entry_close - (2.0625 + BUILTIN_ACCOUNT.spread);
      double equity = floating * 1000.0 + 1000.0;
      expect_account(result, account(equity, equity, 1000.0, 1000.0 - equity,
                                     1000.0 - equity, 0.0, 0.0 - floating * 1000.0, 1));
    }
  }
}

TEST(Backtest, PositionReplacedOnTheSameBar) {
  {
    SCOPED_TRACE("long closed by a falling mean and replaced by a short");
    // Bar 3: the long gains 0.5, mean -0.5 closes it and sells at the bid 2.5;
    // the short gains 0.25 to the ask 2.25 of the last bar.
    Scenario s = make_scenario({quiet(2.0, F), quiet(2.0, U), signal(close_with_ask(2.0), F, 0.25),
                                signal(2.5, U, -0.5), quiet(close_with_ask(2.25), F)});
    expect_account(simulate(s, base_params()),
                   account(1750.0, 1000.0, 1750.0, 0.0, 0.0, 750.0, 0.0, 2));
  }
  {
    SCOPED_TRACE("long closed at take-profit and replaced by a long");
    // Bar 3 closes the long at the bid 2.2498 (floating above tp 0.125) and
    // buys again at the ask 2.25; the last bar books 0.25 of the new one.
    StrategyParams params = base_params();
    params.tp = 0.125;
    double bid = close_with_ask(2.25);
    Scenario s = make_scenario({quiet(2.0, F), quiet(2.0, U), signal(close_with_ask(2.0), F, 0.25),
                                signal(bid, U, 0.25), quiet(2.5, F)});
    double first = (bid - 2.0) * 1000.0;
    double balance_after_first = first + 1000.0;
    double final_balance = 0.25 * 1000.0 + balance_after_first;
    expect_account(simulate(s, params),
                   account(final_balance, 1000.0, final_balance, 0.0, 0.0,
                           (0.0 + first) + 250.0, 0.0, 2));
  }
}

TEST(Backtest, ThreeEqualClassesBlockEntryButNotExit) {
  // Bar 2's signal buys at 1.75 unless its classes and the two before are
  // all equal; then bar 3 buys at 2.0. Either way the last bar books at 2.5.
  struct {
    BarClass first, second, third;
    bool blocked;
  } firsts[] = {{F, F, F, true}, {D, D, D, true}, {U, F, F, false}, {F, F, U, false},
                {F, U, F, false}};
  for (const auto &c : firsts) {
    SCOPED_TRACE(testing::Message() << "classes " << c.first << " " << c.second << " "
                                    << c.third);
    Scenario s = make_scenario({quiet(2.0, c.first), quiet(2.0, c.second),
                                signal(close_with_ask(1.75), c.third, 0.25),
                                signal(close_with_ask(2.0), U, 0.25), quiet(2.5, F)});
    Account expected = c.blocked ? account(1500.0, 1000.0, 1500.0, 0.0, 0.0, 500.0, 0.0, 1)
                                 : account(1750.0, 1000.0, 1750.0, 0.0, 0.0, 750.0, 0.0, 1);
    expect_account(simulate(s, base_params()), expected);
  }
  for (BarClass third : {F, U}) {
    SCOPED_TRACE(third == F ? "three FLAT bars close the long and do not sell"
                            : "FLAT, FLAT, UP close the long and sell");
    Scenario s = make_scenario({quiet(2.0, F), quiet(2.0, U), signal(close_with_ask(2.0), F, 0.25),
                                signal(2.25, F, 0.0), signal(2.5, third, -0.5),
                                quiet(close_with_ask(2.25), U)});
    Account expected = third == F ? account(1500.0, 1000.0, 1500.0, 0.0, 0.0, 500.0, 0.0, 1)
                                  : account(1750.0, 1000.0, 1750.0, 0.0, 0.0, 750.0, 0.0, 2);
    expect_account(simulate(s, base_params()), expected);
  }
}

TEST(Backtest, BarWithoutSignalNeitherExitsNorEnters) {
  {
    SCOPED_TRACE("beyond the stop-loss");
    // sl 0.0625: bar 3 is 0.125 below the entry but has no signal; bar 4
    // recovers to +0.25 and the position is booked at the end.
    StrategyParams params = base_params();
    params.sl = 0.0625;
    Scenario s = make_scenario({quiet(2.0, F), quiet(2.0, U), signal(close_with_ask(2.0), F, 0.25),
                                quiet(1.875, U), signal(2.25, F, 0.0)});
    expect_account(simulate(s, params),
                   account(1250.0, 875.0, 1250.0, 0.0, 125.0, 250.0, 0.0, 1));
  }
  {
    SCOPED_TRACE("beyond the take-profit");
    StrategyParams params = base_params();
    params.tp = 0.125;
    Scenario s = make_scenario({quiet(2.0, F), quiet(2.0, U), signal(close_with_ask(2.0), F, 0.25),
                                quiet(2.25, U), signal(2.0625, F, 0.0)});
    expect_account(simulate(s, params),
                   account(1062.5, 1000.0, 1250.0, 187.5, 187.5, 62.5, 0.0, 1));
  }
  {
    SCOPED_TRACE("a falling mean on a bar whose cells are too thin");
    // Bar 3's cell holds 2 samples, below tctc 3: no exit, no short.
    Scenario s = make_scenario({quiet(2.0, F), quiet(2.0, U), signal(close_with_ask(2.0), F, 0.25),
                                signal(2.5, U, -0.5, 2), quiet(2.25, F)});
    expect_account(simulate(s, base_params()),
                   account(1250.0, 1000.0, 1500.0, 250.0, 250.0, 250.0, 0.0, 1));
  }
}

// At 20.0 a position's margin is 20.0 * 1000 / 100 = 200, so at break-even
// the free margin is 1000 - 200 = 800 exactly.
TEST(Backtest, StopOutBelowAFreeMarginOf800) {
  {
    SCOPED_TRACE("long at exactly 800 goes on");
    Scenario s = make_scenario({quiet(20.0, F), quiet(20.0, U),
                                signal(close_with_ask(20.0), F, 0.25), quiet(20.0, U),
                                quiet(20.5, F)});
    expect_account(simulate(s, base_params()),
                   account(1500.0, 1000.0, 1500.0, 0.0, 0.0, 500.0, 0.0, 1));
  }
  {
    SCOPED_TRACE("short at exactly 800 goes on");
    Scenario s = make_scenario({quiet(20.0, F), quiet(20.0, U), signal(20.0, F, -0.25),
                                quiet(close_with_ask(20.0), U), quiet(close_with_ask(19.5), F)});
    expect_account(simulate(s, base_params()),
                   account(1500.0, 1000.0, 1500.0, 0.0, 0.0, 500.0, 0.0, 1));
  }
  struct {
    const char *name;
    bool short_position;
    double stop_bid;  // one unit of price against the position
  } stops[] = {{"long just below 800 stops", false, below(20.0)},
               {"short just below 800 stops", true, close_with_ask(above(20.0))}};
  for (const auto &c : stops) {
    SCOPED_TRACE(c.name);
    // The stop bar carries a signal that would close and replace the
    // position, and a later bar one that would trade again: neither is used.
    Step entry = c.short_position ? signal(20.0, F, -0.25) : signal(close_with_ask(20.0), F, 0.25);
    double stop_mean = c.short_position ? 0.5 : -0.5;
    Scenario s = make_scenario({quiet(20.0, F), quiet(20.0, U), entry,
                                signal(c.stop_bid, U, stop_mean), signal(20.5, F, 0.5),
                                quiet(21.0, U)});
    double floating = c.short_position ? 20.0 - (c.stop_bid + BUILTIN_ACCOUNT.spread) : c.stop_bid - 20.0;
    double margin = (c.short_position ? c.stop_bid + BUILTIN_ACCOUNT.spread : c.stop_bid) * 1000.0 / 100.0;
    double equity = floating * 1000.0 + 1000.0;
    ASSERT_LT(equity - margin, 800.0) << "fixture";
    expect_account(simulate(s, base_params()),
                   account(equity, equity, 1000.0, 1000.0 - equity, 1000.0 - equity, 0.0,
                           0.0 - floating * 1000.0, 1, true));
  }
}

// Bars 2, 3, ... alternate: a bar with the ask 2.0 buys (and closes a short
// sold at 2.25 with 0.25 gained), a bar with the bid 2.25 sells (and closes
// the long bought at 2.0 with 0.25 gained). Bar i opens trade i - 1 and, from
// bar 3 on, closes trade i - 2.
std::vector<Step> zigzag(size_t last_bar) {
  std::vector<Step> steps = {quiet(2.0, F), quiet(2.0, U)};
  for (size_t i = 2; i <= last_bar; ++i) {
    BarClass bar_class = i % 2 == 0 ? F : U;
    steps.push_back(i % 2 == 0 ? signal(close_with_ask(2.0), bar_class, 0.5)
                               : signal(2.25, bar_class, -0.5));
  }
  return steps;
}

TEST(Backtest, TradeOpenedOnTheLastBarCountsAndBooksNothing) {
  {
    SCOPED_TRACE("three bars, bought on the last");
    Scenario s = make_scenario(zigzag(2));
    expect_account(simulate(s, base_params()),
                   account(1000.0, 1000.0, 1000.0, 0.0, 0.0, 0.0, 0.0, 1));
  }
  {
    SCOPED_TRACE("closed and replaced on the last bar");
    // Bar 21 closes trade 19 (booked once) and opens trade 20 (dropped).
    Scenario s = make_scenario(zigzag(21));
    expect_account(simulate(s, base_params()),
                   account(5750.0, 1000.0, 5750.0, 0.0, 0.0, 4750.0, 0.0, 20));
  }
}

TEST(Backtest, ReportedWithTwentyTradesNotWithNineteen) {
  {
    SCOPED_TRACE("20 trades, none lost: infinite profit factor");
    Scenario s = make_scenario(zigzag(21));
    std::string out;
    EXPECT_EQ(run_backtest(s.list, *s.tables, base_params(), BUILTIN_ACCOUNT, &out), 5750.0);
    EXPECT_EQ(out,
              "balance = 5750.00 (min 1000.00, max 5750.00); drawdown = 0.00; trades = 20 "
              "gross p/l = 4750.00/0.00; profit factor = inf; expected payoff = 237.50 ");
  }
  {
    SCOPED_TRACE("19 trades");
    Scenario s = make_scenario(zigzag(20));
    expect_account(simulate(s, base_params()),
                   account(5500.0, 1000.0, 5500.0, 0.0, 0.0, 4500.0, 0.0, 19));
    std::string out = "kept";
    EXPECT_EQ(run_backtest(s.list, *s.tables, base_params(), BUILTIN_ACCOUNT, &out), 0.0);
    EXPECT_EQ(out, "kept");
  }
}

TEST(Backtest, RunThatStopsOutCanStillBeReported) {
  // Trades 1-19 as in the zigzag; bar 21 closes trade 19 with a mean that
  // does not open. Bar 22 buys at the ask of 600.0, whose margin of 6000
  // stops the run at bar 23, booked with the loss of the spread. Bar 24
  // would lose everything if it were reached.
  std::vector<Step> steps = zigzag(20);
  steps.push_back(signal(2.25, U, -0.1875));
  steps.push_back(signal(600.0, F, 0.5));
  steps.push_back(quiet(600.0, U));
  steps.push_back(signal(1.0, F, -0.5));
  Scenario s = make_scenario(steps);

  double floating = 600.0 - (600.0 + BUILTIN_ACCOUNT.spread);
  double equity = floating * 1000.0 + 5750.0;
  ASSERT_LT(equity - 600.0 * 1000.0 / 100.0, 800.0) << "fixture";
  Account expected =
      account(equity, 1000.0, 5750.0, 5750.0 - equity, 5750.0 - equity, 4750.0,
              0.0 - floating * 1000.0, 20, true);
  expect_account(simulate(s, base_params()), expected);

  std::string out;
  EXPECT_EQ(run_backtest(s.list, *s.tables, base_params(), BUILTIN_ACCOUNT, &out), equity);
  // Loss about 0.2: profit factor 4750 / 0.2 and payoff 4749.8 / 20.
  EXPECT_EQ(out,
            "balance = 5749.80 (min 1000.00, max 5750.00); drawdown = 0.20; trades = 20 "
            "gross p/l = 4750.00/0.20; profit factor = 23750.00; expected payoff = 237.49 ");
}

// The cells are those of the current bar's weekday and hour with the classes
// of the bar two before, the bar before and the bar itself, first to last
// table. Bar 3 (Wednesday 14:00, classes UP, FLAT, DOWN behind it) is the
// only bar whose context holds a buy signal; decoys that would sell sit at
// the keys a confused lookup would use.
TEST(Backtest, SignalComesFromTheCurrentBarsOwnContext) {
  const int W = 2;  // Wednesday's weekday index
  struct {
    const char *name;
    int table;       // where the buy signal sits
    bool thin_first;  // a selling by_day_hour_3 cell below tctc
  } cases[] = {{"by_day_hour_3", 0, false}, {"by_day_hour_1", 1, false}, {"by_hour_2", 2, false},
               {"by_day_2", 3, false},      {"by_pattern_3", 4, false},  {"by_day_hour_1", 1, true},
               {"by_pattern_3", 4, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << (c.thin_first ? " behind a thin cell" : ""));
    Scenario s = make_scenario({quiet(2.0, STRONG_UP), quiet(2.0, U), quiet(2.0, F),
                                quiet(close_with_ask(2.0), D), quiet(2.25, STRONG_UP)});
    s.bars[0].time.tm_wday = 1;
    s.bars[0].time.tm_hour = 3;
    s.bars[1].time.tm_wday = 1;
    s.bars[1].time.tm_hour = 4;
    s.bars[2].time.tm_wday = 2;
    s.bars[2].time.tm_hour = 13;
    s.bars[3].time.tm_wday = 3;
    s.bars[3].time.tm_hour = 14;
    s.bars[4].time.tm_wday = 5;
    s.bars[4].time.tm_hour = 20;
    ContextTables &t = *s.tables;
    const StatCell buy = cell_with(4, 0.25);
    const StatCell sell = cell_with(4, -0.25);
    t.by_day_hour_3[W][14][STRONG_UP][U][F] = sell;  // classes one bar earlier
    t.by_day_hour_3[W][14][D][F][U] = sell;          // classes reversed
    t.by_day_hour_3[W][13][U][F][D] = sell;          // the previous bar's hour
    t.by_day_hour_3[W + 1][14][U][F][D] = sell;      // tm_wday taken as the index
    t.by_day_hour_3[W - 1][14][U][F][D] = sell;
    t.by_day_hour_1[W][14][F] = sell;
    t.by_day_hour_1[W][14][U] = sell;
    t.by_day_hour_1[W + 1][14][D] = sell;
    t.by_hour_2[14][U][F] = sell;
    t.by_hour_2[14][D][F] = sell;
    t.by_hour_2[13][F][D] = sell;
    t.by_day_2[W + 1][F][D] = sell;
    t.by_day_2[W][U][F] = sell;
    t.by_day_2[W][D][F] = sell;
    t.by_pattern_3[D][F][U] = sell;
    StatCell *cells[] = {&t.by_day_hour_3[W][14][U][F][D], &t.by_day_hour_1[W][14][D],
                         &t.by_hour_2[14][F][D], &t.by_day_2[W][F][D], &t.by_pattern_3[U][F][D]};
    *cells[c.table] = buy;
    if (c.thin_first) *cells[0] = cell_with(2, -0.25);
    // Bought at the ask 2.0 on bar 3 and booked at 2.25 on bar 4.
    expect_account(simulate(s, base_params()),
                   account(1250.0, 1000.0, 1250.0, 0.0, 0.0, 250.0, 0.0, 1));
  }
}

TEST(Backtest, ListsTooShortToTradeGiveTheStartingAccount) {
  for (size_t length = 0; length <= 2; ++length) {
    SCOPED_TRACE(testing::Message() << length << " bars");
    std::vector<Step> steps;
    for (size_t i = 0; i < length; ++i) steps.push_back(signal(2.0, i % 2 ? U : F, 0.5));
    Scenario s = make_scenario(steps);
    // Every cell of every table a buy signal.
    StatCell *cells = reinterpret_cast<StatCell *>(s.tables.get());
    for (size_t i = 0; i < sizeof(ContextTables) / sizeof(StatCell); ++i) {
      cells[i] = cell_with(8, 0.5);
    }
    expect_account(simulate(s, base_params()),
                   account(1000.0, 1000.0, 1000.0, 0.0, 0.0, 0.0, 0.0, 0));
    std::string out;
    EXPECT_EQ(run_backtest(s.list, *s.tables, base_params(), BUILTIN_ACCOUNT, &out), 0.0);
    EXPECT_EQ(out, "");
  }
}

TEST(Backtest, ReportingRule) {
  // net = gross_profit - gross_loss; the balance plays no part.
  const Account base = {1010.0, 1010.0, 995.0, 1012.0, 2.0, 5.0, 30.0, 20.0, 20, false};
  struct {
    const char *name;
    double gross_profit, max_drawdown;
    uint32_t trades;
    bool reported;
  } cases[] = {
      {"net exactly 10", 30.0, 5.0, 20, true},
      {"net just below 10", below(30.0), 5.0, 20, false},
      {"net equal to the largest drawdown", 30.0, 10.0, 20, false},
      {"net just above the largest drawdown", 30.0, below(10.0), 20, true},
      {"19 trades", 30.0, 5.0, 19, false},
      {"many trades", 30.0, 5.0, 4000000000u, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Account a = base;
    a.gross_profit = c.gross_profit;
    a.max_drawdown = c.max_drawdown;
    a.trades = c.trades;
    EXPECT_EQ(account_reported(a, BUILTIN_ACCOUNT), c.reported);
    std::string out;
    EXPECT_EQ(append_reported_summary(&out, a, BUILTIN_ACCOUNT), c.reported ? 1010.0 : 0.0);
    EXPECT_EQ(out.empty(), !c.reported);
  }
}

TEST(Backtest, SummaryLine) {
  // The drawdown printed is the largest one (5.25), not the last (2.0);
  // profit factor 100 / 30 and payoff 70 / 20, both from the gross totals
  // (the balance is made to disagree with them here).
  Account a = {1060.0, 1060.0, 990.5, 1075.25, 2.0, 5.25, 100.0, 30.0, 20, false};
  std::string out = "> ";
  append_run_summary(&out, a);
  EXPECT_EQ(out,
            "> balance = 1060.00 (min 990.50, max 1075.25); drawdown = 5.25; trades = 20 gross "
            "p/l = 100.00/30.00; profit factor = 3.33; expected payoff = 3.50 ");
}

}  // namespace

namespace {

// Two accounts give the same summary line exactly when same_run_summary
// says so: a number the line prints with other bits (-0.0 for 0.0 too), or
// other trades, makes another line; fields the line does not print do not.
TEST(RunSummary, SameSummaryExactlyWhenTheLinesAreTheSame) {
  Account base = {1010.5, 1010.5, 990.25, 1020.0, 0.0, 12.5, 40.0, 29.5, 7, false};
  struct {
    const char *name;
    void (*change)(Account *);
    bool same;
  } cases[] = {
      {"nothing", [](Account *) {}, true},
      {"equity", [](Account *a) { a->equity = 1.0; }, true},
      {"drawdown", [](Account *a) { a->drawdown = 3.0; }, true},
      {"stopped out", [](Account *a) { a->stopped_out = true; }, true},
      {"balance", [](Account *a) { a->balance = 1010.25; }, false},
      {"min equity", [](Account *a) { a->min_equity = 990.0; }, false},
      {"max equity", [](Account *a) { a->max_equity = 1021.0; }, false},
      {"max drawdown", [](Account *a) { a->max_drawdown = 12.0; }, false},
      {"gross profit", [](Account *a) { a->gross_profit = 41.0; }, false},
      {"gross loss", [](Account *a) { a->gross_loss = 29.0; }, false},
      {"trades", [](Account *a) { a->trades = 8; }, false},
  };
  for (const auto &c : cases) {
    Account changed = base;
    c.change(&changed);
    EXPECT_EQ(same_run_summary(base, changed), c.same) << c.name;
    if (c.same) {
      std::string a, b;
      append_run_summary(&a, base);
      append_run_summary(&b, changed);
      EXPECT_EQ(a, b) << c.name;
    }
  }
  Account zero = base;
  zero.max_drawdown = 0.0;
  Account negative_zero = base;
  negative_zero.max_drawdown = -0.0;
  EXPECT_FALSE(same_run_summary(zero, negative_zero));
}

}  // namespace
