// The lane backtests against simulate_backtest: for every lane the final
// account, every field as a bit pattern, must be the account that the
// straightforward walk gives with the same bars, tables and parameters.
#include "sim/lane_backtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/simd_level.h"
#include "sim/backtest.h"
#include "sim/lane_internal.h"
#include "sim/lane_kernel.h"
#include "stats/bar_class.h"
#include "stats/context_tables.h"
#include "stats/test_bars.h"
#include "stats/trading_series.h"
#include "tests/test_support.h"

namespace {

using namespace bar_class;

const AccountConstants BUILTIN_ACCOUNT;

// ---------------------------------------------------------------------------
// Bars, tables and accounts

ListPtr make_list(const std::vector<BarInput> &inputs) { return ListPtr(new_bar_list(inputs)); }

// Every SIMD level this processor runs.
std::vector<SimdLevel> runnable_levels() {
  std::vector<SimdLevel> levels;
  for (SimdLevel level : SIMD_LEVELS) {
    if (simd_level_supported(level)) levels.push_back(level);
  }
  return levels;
}

// "" when the accounts agree bit for bit, else the fields that differ.
std::string account_difference(const Account &expected, const Account &actual) {
  std::ostringstream out;
  auto field = [&](const char *name, double e, double a) {
    if (bits_of(e) != bits_of(a)) {
      char text[160];
      snprintf(text, sizeof text, "%s expected %a (%.17g) got %a (%.17g); ", name, e, e, a, a);
      out << text;
    }
  };
  field("balance", expected.balance, actual.balance);
  field("equity", expected.equity, actual.equity);
  field("min_equity", expected.min_equity, actual.min_equity);
  field("max_equity", expected.max_equity, actual.max_equity);
  field("drawdown", expected.drawdown, actual.drawdown);
  field("max_drawdown", expected.max_drawdown, actual.max_drawdown);
  field("gross_profit", expected.gross_profit, actual.gross_profit);
  field("gross_loss", expected.gross_loss, actual.gross_loss);
  if (expected.trades != actual.trades) {
    out << "trades expected " << expected.trades << " got " << actual.trades << "; ";
  }
  if (expected.stopped_out != actual.stopped_out) {
    out << "stopped_out expected " << expected.stopped_out << " got " << actual.stopped_out
        << "; ";
  }
  return out.str();
}

std::string describe(const LaneParams &lane, uint32_t tctc) {
  char text[200];
  snprintf(text, sizeof text, "sl %a tp %a tmeo %a tmec %a tcto %u tctc %u", lane.sl, lane.tp,
           lane.tmeo, lane.tmec, lane.tcto, tctc);
  return text;
}

StrategyParams strategy_for(const LaneParams &lane, double t_small, double t_large,
                            uint32_t tctc) {
  StrategyParams params;
  params.sl = lane.sl;
  params.tp = lane.tp;
  params.t_small = t_small;
  params.t_large = t_large;
  params.tcto = lane.tcto;
  params.tmeo = lane.tmeo;
  params.tctc = tctc;
  params.tmec = lane.tmec;
  return params;
}

// One set of inputs for the lanes and the reference alike.
struct LaneRun {
  ListPtr trading;
  std::unique_ptr<ContextTables> tables;
  double t_small;
  double t_large;
  uint32_t tctc;
  std::vector<LaneParams> lanes;
  // More class thresholds for the series to rank the bodies among, as the
  // sweep ranks them among all of its own.
  std::vector<double> extra_thresholds;
  AccountConstants constants;
};

TradingSeries series_of(const LaneRun &run) {
  std::vector<double> thresholds = run.extra_thresholds;
  thresholds.push_back(run.t_small);
  thresholds.push_back(run.t_large);
  return make_trading_series(*run.trading, thresholds);
}

std::vector<Account> reference_accounts(const LaneRun &run) {
  std::vector<Account> accounts;
  for (const LaneParams &lane : run.lanes) {
    accounts.push_back(simulate_backtest(*run.trading, *run.tables,
                                         strategy_for(lane, run.t_small, run.t_large, run.tctc),
                                         run.constants));
  }
  return accounts;
}

// The lanes through run_lane_backtests with the SIMD level forced to `level`.
std::vector<Account> lane_accounts(const LaneRun &run, SimdLevel level) {
  TradingSeries series = series_of(run);
  auto signals = std::make_unique<SignalTable>();
  build_signal_table(*run.tables, run.tctc, signals.get());
  std::vector<Account> accounts(run.lanes.size());
  SimdLevel before = force_simd_level(level);
  run_lane_backtests(series, *signals, run.t_small, run.t_large, run.lanes.data(),
                     run.lanes.size(), run.constants, accounts.data());
  force_simd_level(before);
  return accounts;
}

// Compares every lane with the reference at every level; returns the
// reference accounts.
std::vector<Account> expect_lanes_match(const LaneRun &run, const std::string &label) {
  std::vector<Account> expected = reference_accounts(run);
  for (SimdLevel level : runnable_levels()) {
    std::vector<Account> actual = lane_accounts(run, level);
    for (size_t lane = 0; lane < run.lanes.size(); ++lane) {
      EXPECT_EQ(account_difference(expected[lane], actual[lane]), "")
          << label << ", lane " << lane << " of " << run.lanes.size() << " ("
          << describe(run.lanes[lane], run.tctc) << "), level " << simd_level_name(level);
    }
  }
  return expected;
}

// ---------------------------------------------------------------------------
// Hand-made contexts

constexpr double T_SMALL = 0.0005;
constexpr double T_LARGE = 0.002;

// Tables in which every bar at (weekday, hour) has the signal `mean` with
// `count` samples, whatever the classes: the cells of by_day_hour_1. The
// cells of by_day_hour_3 stay empty, so a tctc of 1 or more falls through
// to them.
void set_signal(ContextTables *tables, int weekday, int hour, double mean, uint32_t count) {
  for (StatCell &cell : tables->by_day_hour_1[weekday - 1][hour]) {
    cell = {};
    cell.count = count;
    if (mean > 0.0) {
      cell.up_sum = mean * count;
      cell.up_count = count;
    } else {
      cell.down_sum = -mean * count;
      cell.down_count = count;
    }
  }
}

// A run over hand-made bars with tables that hold no sample yet.
LaneRun hand_run(const std::vector<BarInput> &bars, uint32_t tctc) {
  LaneRun run;
  run.trading = make_list(bars);
  run.tables = std::make_unique<ContextTables>();
  memset(run.tables.get(), 0, sizeof *run.tables);
  run.t_small = T_SMALL;
  run.t_large = T_LARGE;
  run.tctc = tctc;
  return run;
}

// Lanes around one point: the point itself and variants that must not enter
// or that close at once, so that lanes of one vector part ways.
std::vector<LaneParams> lanes_around(const LaneParams &point) {
  std::vector<LaneParams> lanes = {point};
  LaneParams never = point;
  never.tmeo = 1.0;
  lanes.push_back(never);
  LaneParams eager = point;
  eager.tmeo = 0.0;
  eager.tcto = 0;
  lanes.push_back(eager);
  LaneParams tight = point;
  tight.sl = 0.0;
  tight.tp = 0.0;
  lanes.push_back(tight);
  LaneParams counted = point;
  counted.tcto = 11;
  lanes.push_back(counted);
  return lanes;
}

TEST(LaneBacktest, EmptyList) {
  LaneRun run = hand_run({}, 3);
  for (size_t count : {1, 3, 4, 5, 37}) {
    run.lanes.assign(count, LaneParams{0.01, 0.01, 0.0, -0.001, 0});
    std::vector<Account> expected = expect_lanes_match(run, "empty list");
    EXPECT_EQ(expected[0].balance, BUILTIN_ACCOUNT.start_balance);
    EXPECT_EQ(expected[0].trades, 0u);
  }
  // No lanes at all over an empty and a short list write nothing.
  run.lanes.clear();
  EXPECT_TRUE(lane_accounts(run, simd_level()).empty());
  run.trading = make_list({{1.2, 1.2, 1, 0}});
  EXPECT_TRUE(lane_accounts(run, simd_level()).empty());
}

TEST(LaneBacktest, PositionOpenedOnLastBar) {
  // Bars 1 and 2 cannot trade; bar 3, the last, opens LONG on a rising
  // signal (classes UP, DOWN, FLAT) and is dropped unmarked.
  LaneRun run =
      hand_run({{1.2000, 1.2010, 1, 0}, {1.2010, 1.2000, 1, 1}, {1.2000, 1.2000, 1, 2}}, 1);
  set_signal(run.tables.get(), 1, 2, 0.001, 10);
  run.lanes = lanes_around({0.01, 0.01, 0.0005, -0.001, 3});
  std::vector<Account> expected = expect_lanes_match(run, "opened on the last bar");
  EXPECT_EQ(expected[0].trades, 1u);
  EXPECT_EQ(expected[0].balance, BUILTIN_ACCOUNT.start_balance);
  EXPECT_EQ(expected[0].gross_profit, 0.0);
  EXPECT_EQ(expected[0].gross_loss, 0.0);
  EXPECT_EQ(expected[1].trades, 0u);
}

TEST(LaneBacktest, PositionClosedAndReplacedOnLastBar) {
  // Bar 3 opens LONG; bar 4, the last, closes it and opens again, once by
  // take-profit with the signal still rising and once by the signal turning.
  std::vector<BarInput> bars = {{1.2000, 1.2010, 1, 0},
                               {1.2010, 1.2000, 1, 1},
                               {1.2000, 1.2000, 1, 2},
                               {1.2000, 1.2050, 1, 3}};
  for (double last_mean : {0.001, -0.001}) {
    LaneRun run = hand_run(bars, 1);
    set_signal(run.tables.get(), 1, 2, 0.001, 10);
    set_signal(run.tables.get(), 1, 3, last_mean, 10);
    run.lanes = lanes_around({0.01, 0.003, 0.0005, 0.0, 3});
    std::string label = "closed and replaced, last mean " + std::to_string(last_mean);
    std::vector<Account> expected = expect_lanes_match(run, label);
    EXPECT_EQ(expected[0].trades, 2u) << label;
    EXPECT_GT(expected[0].gross_profit, 4.0) << label;
    EXPECT_EQ(expected[0].gross_loss, 0.0) << label;
    EXPECT_EQ(expected[0].balance, expected[0].equity) << label;
  }
}

TEST(LaneBacktest, StopOutOnLastBarAndBefore) {
  // Near 100, as USDJPY: the margin of a position opened at bar 3 leaves no
  // free margin at bar 4, which stops the run whether or not bars follow.
  std::vector<BarInput> bars = {{100.00, 100.10, 2, 9},
                               {100.10, 100.00, 2, 10},
                               {100.00, 100.00, 2, 11},
                               {100.00, 99.98, 2, 12}};
  std::vector<BarInput> longer = bars;
  longer.push_back({99.98, 101.00, 2, 13});
  longer.push_back({101.00, 99.00, 2, 14});
  std::vector<Account> results[2];
  int index = 0;
  for (const auto &inputs : {bars, longer}) {
    LaneRun run = hand_run(inputs, 1);
    for (int hour = 9; hour <= 14; ++hour) set_signal(run.tables.get(), 2, hour, 0.001, 10);
    run.lanes = lanes_around({0.5, 0.5, 0.0005, -0.01, 3});
    results[index++] = expect_lanes_match(run, std::to_string(inputs.size()) + " bars");
  }
  EXPECT_EQ(results[0][0].trades, 1u);
  EXPECT_LT(results[0][0].balance, BUILTIN_ACCOUNT.start_balance);
  EXPECT_GT(results[0][0].gross_profit + results[0][0].gross_loss, 0.0);
  EXPECT_EQ(account_difference(results[0][0], results[1][0]), "");

  // EURUSD with a fall of 0.25 under a LONG position: equity 750 stops out
  // in the middle of the list. Under a falling signal the position is SHORT
  // instead, gains and stays open to the end.
  std::vector<BarInput> fall = {{1.2000, 1.2010, 3, 0}, {1.2010, 1.2000, 3, 1},
                               {1.2000, 1.2000, 3, 2}, {1.2000, 0.9500, 3, 3},
                               {0.9500, 0.9600, 3, 4}, {0.9600, 0.9700, 3, 5}};
  for (double mean : {0.001, -0.001}) {
    LaneRun run = hand_run(fall, 1);
    set_signal(run.tables.get(), 3, 2, mean, 10);
    for (int hour = 3; hour <= 5; ++hour) set_signal(run.tables.get(), 3, hour, 0.0001, 10);
    run.lanes = lanes_around({0.5, 0.5, 0.0005, -0.01, 3});
    std::vector<Account> expected =
        expect_lanes_match(run, "fall of 0.25, mean " + std::to_string(mean));
    if (mean > 0.0) {
      EXPECT_LT(expected[0].balance, 800.0);
    } else {
      EXPECT_GT(expected[0].balance, 1200.0);
    }
  }
}

// The close of bar 4 at which a SHORT position entered at `entry` leaves a
// free margin of exactly 800.0, computed as the backtest computes it; 0.0
// when no double nearby gives exactly that.
double close_for_free_margin_800(double entry) {
  double ask_target = (200.0 + 1000.0 * entry) / 1010.0;
  double close = ask_target - BUILTIN_ACCOUNT.spread;
  for (int i = 0; i < 4000; ++i) close = nextafter(close, 0.0);
  for (int i = 0; i < 8000; ++i, close = nextafter(close, 10.0)) {
    double ask = close + BUILTIN_ACCOUNT.spread;
    double floating = entry - ask;
    double equity = floating * BUILTIN_ACCOUNT.position_size + BUILTIN_ACCOUNT.start_balance;
    double margin = ask * BUILTIN_ACCOUNT.position_size / BUILTIN_ACCOUNT.margin_divisor;
    if (equity - margin == BUILTIN_ACCOUNT.stop_out_level) return close;
  }
  return 0.0;
}

TEST(LaneBacktest, FreeMarginOfExactly800Continues) {
  double entry = 0.0, close = 0.0;
  for (double candidate : {1.01, 1.0, 1.25, 0.99, 1.1, 1.3}) {
    close = close_for_free_margin_800(candidate);
    if (close != 0.0) {
      entry = candidate;
      break;
    }
  }
  ASSERT_NE(close, 0.0) << "no close gives a free margin of exactly 800";
  // Bar 3 opens SHORT at `entry`; bar 4 has no signal, so it only marks;
  // bar 5 comes back. With the close one step higher, bar 4 stops out.
  for (double bar4 : {close, nextafter(close, 10.0)}) {
    std::vector<BarInput> inputs = {{entry + 0.001, entry, 4, 0},
                                  {entry, entry + 0.001, 4, 1},
                                  {entry, entry, 4, 2},
                                  {bar4, bar4, 4, 3},
                                  {entry, entry - 0.01, 4, 4}};
    LaneRun run = hand_run(inputs, 1);
    set_signal(run.tables.get(), 4, 2, -0.001, 10);
    set_signal(run.tables.get(), 4, 4, -0.001, 10);
    run.lanes = lanes_around({1.0, 1.0, 0.0005, 0.01, 3});
    std::vector<Account> expected = expect_lanes_match(run, "free margin near 800");
    if (bar4 == close) {
      // Bar 5 closes the position with a profit and opens SHORT again.
      EXPECT_EQ(expected[0].trades, 2u) << "the run should have gone on to bar 5";
      EXPECT_GT(expected[0].balance, 1000.0);
    } else {
      EXPECT_EQ(expected[0].trades, 1u) << "the run should have stopped at bar 4";
      EXPECT_LT(expected[0].balance, 900.0);
    }
  }
}

// ---------------------------------------------------------------------------
// Random runs

// The bodies of the bars that are above zero, once each.
std::vector<double> positive_bodies(const std::vector<BarInput> &bars) {
  std::vector<double> bodies;
  for (const BarInput &bar : bars) {
    double body = bar.close - bar.open;
    if (body > 0.0 && std::find(bodies.begin(), bodies.end(), body) == bodies.end()) {
      bodies.push_back(body);
    }
  }
  return bodies;
}

size_t random_length(std::mt19937_64 &rng) {
  switch (rng() % 8) {
    case 0:
      return rng() % 6;   // 0 to 5 bars
    case 1: {
      const size_t around_chunks[] = {255, 256, 257, 511, 512, 513};
      return around_chunks[rng() % 6];
    }
    case 2:
      return 250 + rng() % 600;
    default:
      return 6 + rng() % 200;
  }
}

// Per-unit results that positions of this walk can reach, computed as the
// backtest computes them, so that sl and tp can be hit exactly.
std::vector<double> reachable_floatings(const std::vector<BarInput> &bars, std::mt19937_64 &rng) {
  std::vector<double> values;
  if (bars.size() < 2) return values;
  for (int k = 0; k < 40; ++k) {
    size_t i = rng() % (bars.size() - 1);
    size_t j = i + 1 + rng() % std::min<size_t>(bars.size() - 1 - i, 8);
    values.push_back(bars[j].close - (bars[i].close + BUILTIN_ACCOUNT.spread));   // LONG
    values.push_back(bars[i].close - (bars[j].close + BUILTIN_ACCOUNT.spread));   // SHORT
  }
  return values;
}

// Signal means that the tables give, so that tmeo and tmec can be met exactly.
std::vector<double> present_means(const SignalTable &signals) {
  std::vector<double> means;
  for (const SignalEntry &entry : signals.entries) {
    if (entry.present && means.size() < 400) means.push_back(entry.mean);
  }
  return means;
}

double pick(std::mt19937_64 &rng, const std::vector<double> &values, double otherwise) {
  return values.empty() ? otherwise : values[rng() % values.size()];
}

LaneParams random_lane(std::mt19937_64 &rng, const std::vector<double> &floatings,
                       const std::vector<double> &means, uint32_t tctc) {
  LaneParams lane;
  auto distance = [&]() -> double {
    switch (rng() % 9) {
      case 0:
        return 0.0;
      case 1:
        return unit(rng) * 0.0005;
      case 2:
        return 0.1;
      case 3:
        return std::numeric_limits<double>::infinity();
      case 4:
        return -unit(rng) * 0.001;
      case 5:
      case 6:
        return fabs(pick(rng, floatings, 0.001));   // an exact hit
      default:
        return unit(rng) * 0.01;
    }
  };
  lane.sl = distance();
  lane.tp = distance();
  switch (rng() % 7) {
    case 0:
      lane.tmeo = 0.0;
      break;
    case 1:
      lane.tmeo = -0.001;
      break;
    case 2:
    case 3:
      lane.tmeo = fabs(pick(rng, means, 0.0005));   // |mean| exactly at the threshold
      break;
    case 4:
      lane.tmeo = 0.05;
      break;
    default:
      lane.tmeo = unit(rng) * 0.002;
  }
  switch (rng() % 6) {
    case 0:
      lane.tmec = 0.0;
      break;
    case 1:
      lane.tmec = pick(rng, means, 0.0);            // LONG mean exactly at tmec
      break;
    case 2:
      lane.tmec = -pick(rng, means, 0.0);           // SHORT mean exactly at -tmec
      break;
    default:
      lane.tmec = (unit(rng) - 0.5) * 0.01;
  }
  switch (rng() % 6) {
    case 0:
      lane.tcto = 0;
      break;
    case 1:
      lane.tcto = tctc;
      break;
    case 2:
      lane.tcto = rng() % 2 == 0 ? 1000 : UINT32_MAX;
      break;
    default:
      lane.tcto = static_cast<uint32_t>(rng() % 12);
  }
  return lane;
}

// The inputs of one random run; the learning list is the trading list or a
// walk of its own at the same prices.
LaneRun random_run(std::mt19937_64 &rng, size_t lane_count) {
  LaneRun run;
  const double bases[] = {1.2, 0.9, 1.35, 119.0, 157.0};
  double base = bases[rng() % 5];
  double tick = base > 10.0 ? 0.01 : 0.0001;
  std::vector<BarInput> trading = random_bars(rng, random_length(rng), base, tick);
  run.trading = make_list(trading);
  run.t_small = 0.00005 + unit(rng) * 0.002;
  run.t_large = run.t_small + 0.0001 + unit(rng) * 0.008;
  std::vector<double> bodies = positive_bodies(trading);
  if (!bodies.empty() && rng() % 4 == 0) {
    // Thresholds that some bodies equal exactly.
    double a = bodies[rng() % bodies.size()];
    double b = bodies[rng() % bodies.size()];
    if (a != b) {
      run.t_small = std::min(a, b);
      run.t_large = std::max(a, b);
    }
  }
  switch (rng() % 4) {
    case 0:
      run.extra_thresholds = sweep_thresholds();
      break;
    case 1:
      for (int i = 0; i < 20; ++i) run.extra_thresholds.push_back(unit(rng) * 0.01);
      for (size_t i = 0; i < bodies.size() && i < 20; ++i) {
        run.extra_thresholds.push_back(bodies[i]);
      }
      run.extra_thresholds.push_back(0.0);
      break;
  }
  const uint32_t tctcs[] = {0, 1, 2, 3, 3, 5, 10, 40};
  run.tctc = tctcs[rng() % 8];
  run.tables = std::make_unique<ContextTables>();
  StrategyParams thresholds = initial_strategy_params();
  thresholds.t_small = run.t_small;
  thresholds.t_large = run.t_large;
  if (rng() % 3 == 0) {
    build_stats(run.tables.get(), *run.trading, thresholds);
  } else {
    ListPtr learning = make_list(random_bars(rng, 50 + rng() % 3000, base, tick));
    build_stats(run.tables.get(), *learning, thresholds);
  }
  auto signals = std::make_unique<SignalTable>();
  build_signal_table(*run.tables, run.tctc, signals.get());
  std::vector<double> floatings = reachable_floatings(trading, rng);
  std::vector<double> means = present_means(*signals);
  for (size_t i = 0; i < lane_count; ++i) {
    run.lanes.push_back(random_lane(rng, floatings, means, run.tctc));
  }
  return run;
}

// What the random runs went through, so that a generator that stopped
// producing trades, stop-outs or exact hits would show.
struct Coverage {
  size_t lanes = 0, traded = 0, won = 0, lost = 0, low_equity = 0, high_price_traded = 0,
         long_lists = 0;
};

void count_coverage(const LaneRun &run, const std::vector<Account> &accounts, Coverage *coverage) {
  // Near 100 every position stops out at the bar after its entry.
  bool high_price = run.trading->first != nullptr && run.trading->first->close > 10.0;
  for (const Account &account : accounts) {
    ++coverage->lanes;
    coverage->traded += account.trades > 0;
    coverage->won += account.gross_profit > 0.0;
    coverage->lost += account.gross_loss > 0.0;
    coverage->low_equity += account.equity < BUILTIN_ACCOUNT.stop_out_level;
    coverage->high_price_traded += high_price && account.trades > 0;
  }
  coverage->long_lists += bar_count(*run.trading) > 256;
}

TEST(LaneBacktest, RandomRunsMatchReference) {
  std::mt19937_64 rng(424242);
  const size_t lane_counts[] = {1, 3, 4, 5, 8, 37};
  Coverage coverage;
  for (int r = 0; r < 2500; ++r) {
    size_t lane_count = r % 7 == 6 ? 1 + rng() % 64 : lane_counts[r % 6];
    LaneRun run = random_run(rng, lane_count);
    std::vector<Account> expected = reference_accounts(run);
    for (SimdLevel level : runnable_levels()) {
      std::vector<Account> actual = lane_accounts(run, level);
      for (size_t lane = 0; lane < lane_count; ++lane) {
        ASSERT_EQ(account_difference(expected[lane], actual[lane]), "")
            << "run " << r << ", " << bar_count(*run.trading) << " bars, t " << run.t_small
            << "/" << run.t_large << ", lane " << lane << " of " << lane_count << " ("
            << describe(run.lanes[lane], run.tctc) << "), level " << simd_level_name(level);
      }
    }
    count_coverage(run, expected, &coverage);
  }
  EXPECT_GT(coverage.traded, coverage.lanes / 4);
  EXPECT_GT(coverage.won, 100u);
  EXPECT_GT(coverage.lost, 100u);
  EXPECT_GT(coverage.low_equity, 20u);
  EXPECT_GT(coverage.high_price_traded, 20u);
  EXPECT_GT(coverage.long_lists, 20u);
}

TEST(LaneBacktest, BarsOutsideTheTablesHaveNoSignal) {
  // The loader keeps no such bars, but a series may hold them: weekdays 0
  // and 6 and hours past 23 have no context on either path.
  std::mt19937_64 rng(99);
  for (int r = 0; r < 60; ++r) {
    LaneRun run = random_run(rng, 5 + r % 7);
    std::vector<BarInput> inputs;
    for (const Bar *bar = run.trading->first; bar != nullptr; bar = bar->next) {
      BarInput input{bar->open, bar->close, bar->time.tm_wday, bar->time.tm_hour};
      if (rng() % 5 == 0) input.weekday = rng() % 2 == 0 ? 0 : 6;
      if (rng() % 9 == 0) input.hour = 24 + static_cast<int>(rng() % 3);
      inputs.push_back(input);
    }
    run.trading = make_list(inputs);
    expect_lanes_match(run, "run " + std::to_string(r) + " with bars outside the tables");
  }
}

// ---------------------------------------------------------------------------
// The kernels one by one

// The lanes through the kernel of one level, chunk by chunk: lets chunks of
// any length be tried.
std::vector<Account> kernel_accounts(SimdLevel level, const LaneRun &run, size_t chunk_bars,
                                     std::vector<RunPath> *paths = nullptr) {
  TradingSeries series = series_of(run);
  auto signals = std::make_unique<SignalTable>();
  build_signal_table(*run.tables, run.tctc, signals.get());
  std::vector<Account> accounts(run.lanes.size());
  if (paths != nullptr) paths->resize(run.lanes.size());
  run_lane_backtests_on(lane_chunk_function(level), chunk_bars, series, *signals, run.t_small,
                        run.t_large, run.lanes.data(), run.lanes.size(), run.constants,
                        accounts.data(), paths != nullptr ? paths->data() : nullptr);
  return accounts;
}

// What differs between two paths, or "".
std::string path_difference(const RunPath &expected, const RunPath &actual) {
  std::string out;
  for (size_t b = 0; b < PATH_BLOCKS; ++b) {
    if (bits_of(expected.block_equity[b]) != bits_of(actual.block_equity[b])) {
      out += "block " + std::to_string(b) + "; ";
    }
  }
  const double e[] = {expected.return_sum, expected.return_sum2, expected.return_sum3,
                      expected.return_sum4};
  const double a[] = {actual.return_sum, actual.return_sum2, actual.return_sum3,
                      actual.return_sum4};
  for (size_t k = 0; k < 4; ++k) {
    if (bits_of(e[k]) != bits_of(a[k])) out += "return sum " + std::to_string(k + 1) + "; ";
  }
  return out;
}

TEST(LaneKernel, EachKernelMatchesReferenceInChunksOfAnyLength) {
  bool has_avx2 = simd_level_supported(SimdLevel::AVX2);
  RecordProperty("simd_level_in_use", simd_level_name(simd_level()));
  printf("SIMD level in use: %s; AVX2 copy %s\n", simd_level_name(simd_level()),
         has_avx2 ? "checked too" : "not checked (no AVX2 on this processor)");

  std::mt19937_64 rng(1234567);
  for (int r = 0; r < 400; ++r) {
    LaneRun run = random_run(rng, 1 + rng() % 40);
    std::vector<Account> expected = reference_accounts(run);
    // Every other run records its path too, which cuts the chunks at the
    // blocks' ends: the same accounts, and the reference walk's path.
    bool record = r % 2 == 1;
    std::vector<RunPath> expected_paths;
    for (const LaneParams &lane : run.lanes) {
      if (!record) break;
      std::vector<double> equity;
      simulate_backtest(*run.trading, *run.tables,
                        strategy_for(lane, run.t_small, run.t_large, run.tctc), run.constants,
                        &equity);
      expected_paths.push_back(
          walk_path(equity, bar_count(*run.trading), run.constants.start_balance));
    }
    for (SimdLevel level : runnable_levels()) {
      for (size_t chunk_bars : {size_t{1}, size_t{3}, size_t{256}}) {
        std::vector<RunPath> paths;
        std::vector<Account> actual =
            kernel_accounts(level, run, chunk_bars, record ? &paths : nullptr);
        for (size_t lane = 0; lane < run.lanes.size(); ++lane) {
          ASSERT_EQ(account_difference(expected[lane], actual[lane]), "")
              << "level " << simd_level_name(level) << ", chunks of " << chunk_bars << ", run "
              << r << ", " << bar_count(*run.trading) << " bars, lane " << lane << " ("
              << describe(run.lanes[lane], run.tctc) << ")";
          if (record) {
            ASSERT_EQ(path_difference(expected_paths[lane], paths[lane]), "")
                << "level " << simd_level_name(level) << ", chunks of " << chunk_bars
                << ", run " << r << ", " << bar_count(*run.trading) << " bars, lane " << lane;
          }
        }
      }
    }
  }
}


// Bars without a context but at a few places: the lanes wait flat for
// hundreds of bars, then open just before, at and just after chunk
// boundaries. The signals alternate in sign, so that each one opens, closes
// or turns the lanes around; a signal at the last bar opens positions that
// are never marked.
TEST(LaneKernel, EntriesAfterLongFlatStretchesAndAtChunkBoundaries) {
  const std::vector<std::vector<size_t>> signal_bar_sets = {
      {255}, {256}, {257}, {254, 255, 256, 257}, {3, 700}, {511, 512, 1023, 1024, 1025},
      {2, 1198}, {900, 1199}};
  const size_t BARS = 1200;
  const double bodies[] = {0.001, -0.001, 0.0};   // UP, DOWN, FLAT: never three alike
  for (const std::vector<size_t> &signal_bars : signal_bar_sets) {
    std::vector<BarInput> inputs;
    for (size_t i = 0; i < BARS; ++i) {
      double open = 1.2 + static_cast<double>(i % 7) * 0.001;
      inputs.push_back({open, open + bodies[i % 3], 6, 0});   // a Saturday: no context
    }
    LaneRun run = hand_run(inputs, 1);
    for (size_t k = 0; k < signal_bars.size(); ++k) {
      int weekday = 1 + static_cast<int>(k % 5);
      int hour = static_cast<int>(k / 5);
      inputs[signal_bars[k]].weekday = weekday;
      inputs[signal_bars[k]].hour = hour;
      double mean = (k % 2 == 0 ? 0.001 : -0.001) * static_cast<double>(k + 1);
      set_signal(run.tables.get(), weekday, hour, mean, 10);
    }
    run.trading = make_list(inputs);
    for (double tmec : {-0.0005, 0.01, -1.0}) {
      std::vector<LaneParams> around = lanes_around({0.5, 0.5, 0.0005, tmec, 3});
      run.lanes.insert(run.lanes.end(), around.begin(), around.end());
    }
    std::ostringstream label;
    label << "signals at";
    for (size_t bar : signal_bars) label << " " << bar;
    std::vector<Account> expected = reference_accounts(run);
    EXPECT_GT(expected[0].trades, 0u) << label.str();
    for (SimdLevel level : runnable_levels()) {
      for (size_t chunk_bars : {1, 3, 7, 255, 256, 257, 1024}) {
        std::vector<Account> actual = kernel_accounts(level, run, chunk_bars);
        for (size_t lane = 0; lane < run.lanes.size(); ++lane) {
          ASSERT_EQ(account_difference(expected[lane], actual[lane]), "")
              << label.str() << ", chunks of " << chunk_bars << ", lane " << lane << " ("
              << describe(run.lanes[lane], run.tctc) << "), level "
              << simd_level_name(level);
        }
      }
    }
  }
}

// The reference walk's path of every lane.
std::vector<RunPath> reference_paths(const LaneRun &run) {
  std::vector<RunPath> paths;
  for (const LaneParams &lane : run.lanes) {
    std::vector<double> equity;
    simulate_backtest(*run.trading, *run.tables,
                      strategy_for(lane, run.t_small, run.t_large, run.tctc), run.constants,
                      &equity);
    paths.push_back(walk_path(equity, bar_count(*run.trading), run.constants.start_balance));
  }
  return paths;
}

// Within a screened range a lane of a marked vector closes, and the side's
// last lane, of a vector that passed, moves into its seat; a lane then opens
// in the last seat, so freed, and is marked for the rest of the range: it
// closes there, and opens again in a later range. The close stays put, so
// that the lanes that hold are quiet.
TEST(LaneKernel, LaneOpenedInASeatFreedWithinARangeIsMarked) {
  const double bodies[] = {0.001, -0.001, 0.0};   // UP, DOWN, FLAT: never three alike
  std::vector<BarInput> inputs;
  for (size_t i = 0; i < 4 * RANGE_BARS; ++i) inputs.push_back({1.2 - bodies[i % 3], 1.2, 6, 0});
  LaneRun run = hand_run(inputs, 1);
  const std::pair<size_t, double> signals[] = {{2, 0.003},
                                               {RANGE_BARS + 2, 0.0001},
                                               {RANGE_BARS + 4, 0.001},
                                               {RANGE_BARS + 6, 0.0001},
                                               {2 * RANGE_BARS + 8, 0.001}};
  for (size_t k = 0; k < std::size(signals); ++k) {
    BarInput &bar = inputs[signals[k].first];
    bar.weekday = 1 + static_cast<int>(k);
    bar.hour = 0;
    set_signal(run.tables.get(), bar.weekday, bar.hour, signals[k].second, 10);
  }
  run.trading = make_list(inputs);
  // Lanes 0 to 3 open first and fill a vector; lane 4, of a higher tmeo,
  // opens after them. Only lane 0 ever closes.
  run.lanes = {{0.5, 0.5, 0.0005, 0.0003, 3},
               {0.5, 0.5, 0.0005, -1.0, 3},
               {0.5, 0.5, 0.0005, -1.0, 3},
               {0.5, 0.5, 0.0005, -1.0, 3},
               {0.5, 0.5, 0.0015, -1.0, 3}};
  std::vector<Account> expected = reference_accounts(run);
  ASSERT_EQ(expected[0].trades, 3u);
  ASSERT_EQ(expected[4].trades, 1u);
  for (SimdLevel level : runnable_levels()) {
    for (size_t chunk_bars : {size_t{1}, RANGE_BARS, size_t{256}}) {
      std::vector<Account> actual = kernel_accounts(level, run, chunk_bars);
      for (size_t lane = 0; lane < run.lanes.size(); ++lane) {
        EXPECT_EQ(account_difference(expected[lane], actual[lane]), "")
            << "chunks of " << chunk_bars << ", lane " << lane << ", level "
            << simd_level_name(level);
      }
    }
  }
}

// A margin divisor below 1 makes the free margin of a long position fall as
// the bid rises: one bar of a range, not its first, rises far enough to stop
// the lane out, while its equity grows less than an earlier dip took.
TEST(LaneKernel, StopOutByTheMarginAtARangesHighestPrice) {
  const double bodies[] = {0.001, -0.001, 0.0};
  std::vector<BarInput> inputs;
  for (size_t i = 0; i < 3 * RANGE_BARS; ++i) {
    double close = i == RANGE_BARS + 5 ? 1.21 : i == 5 ? 1.18 : 1.2;
    inputs.push_back({close - bodies[i % 3], close, 6, 0});
  }
  LaneRun run = hand_run(inputs, 1);
  inputs[2].weekday = 1;
  set_signal(run.tables.get(), 1, 0, 0.003, 10);
  run.trading = make_list(inputs);
  run.constants.start_balance = 5000.0;
  run.constants.margin_divisor = 0.5;
  // Free margin 3799.8 - 1000 * bid: 2619.8 at 1.18, 2599.8 at 1.2, 2589.8
  // at 1.21.
  run.constants.stop_out_level = 2595.0;
  run.lanes = {{0.5, 0.5, 0.0005, -1.0, 3}};
  std::vector<Account> expected = reference_accounts(run);
  ASSERT_TRUE(expected[0].stopped_out);
  for (SimdLevel level : runnable_levels()) {
    for (size_t chunk_bars : {size_t{1}, RANGE_BARS, size_t{256}}) {
      EXPECT_EQ(account_difference(expected[0], kernel_accounts(level, run, chunk_bars)[0]), "")
          << "chunks of " << chunk_bars << ", level " << simd_level_name(level);
    }
  }
}

// Whether a path's power sums are all finite. Where a return is not, the
// reference's sums can differ from the walk's, which takes a flat lane's
// returns after its first flat mark as 0.0 (for an infinite equity the
// reference finds NaN), so such paths are left out.
bool finite_sums(const RunPath &path) {
  return std::isfinite(path.return_sum) && std::isfinite(path.return_sum2) &&
         std::isfinite(path.return_sum3) && std::isfinite(path.return_sum4);
}

// The account with every NaN as the one positive quiet NaN: the walk's
// vector copies and the reference may give a NaN different signs.
Account with_plain_nans(Account account) {
  for (double *field : {&account.balance, &account.equity, &account.min_equity,
                        &account.max_equity, &account.drawdown, &account.max_drawdown,
                        &account.gross_profit, &account.gross_loss}) {
    if (std::isnan(*field)) *field = std::numeric_limits<double>::quiet_NaN();
  }
  return account;
}

// Every kernel, with and without paths, in chunks around the screened
// ranges' length and past a span's, against the reference's accounts (left in *expected) and
// paths. With odd closes, NaNs are compared without their signs and paths
// whose sums are not finite are left out.
void expect_walks_match_reference(const LaneRun &run, int r, bool odd_closes,
                                  std::vector<Account> *reference) {
  std::vector<Account> &expected = *reference;
  expected = reference_accounts(run);
  std::vector<RunPath> expected_paths = reference_paths(run);
  auto comparable = [odd_closes](const Account &account) {
    return odd_closes ? with_plain_nans(account) : account;
  };
  for (SimdLevel level : runnable_levels()) {
    for (size_t chunk_bars : {size_t{1}, RANGE_BARS - 1, RANGE_BARS, RANGE_BARS + 1,
                              SPAN_RANGES * RANGE_BARS + 5, size_t{256}}) {
      for (bool record : {false, true}) {
        std::vector<RunPath> paths;
        std::vector<Account> actual =
            kernel_accounts(level, run, chunk_bars, record ? &paths : nullptr);
        for (size_t lane = 0; lane < run.lanes.size(); ++lane) {
          ASSERT_EQ(account_difference(comparable(expected[lane]), comparable(actual[lane])), "")
              << "run " << r << ", chunks of " << chunk_bars << ", lane " << lane << " ("
              << describe(run.lanes[lane], run.tctc) << "), level " << simd_level_name(level);
          if (record && (!odd_closes || finite_sums(expected_paths[lane]))) {
            ASSERT_EQ(path_difference(expected_paths[lane], paths[lane]), "")
                << "run " << r << ", chunks of " << chunk_bars << ", lane " << lane;
          }
        }
      }
    }
  }
}

// Runs like the sweep's: small moves against distant sl and tp, many lanes
// of a few tmeo and many tmec. Most ranges screen most vectors out of the
// marks, while lanes close, move into other seats and open within them.
// Each kernel, with and without paths, in chunks around the ranges' length.
TEST(LaneKernel, SweepLikeRunsMatchReferenceThroughScreenedRanges) {
  std::mt19937_64 rng(9001);
  size_t trades = 0;
  for (int r = 0; r < 40; ++r) {
    LaneRun run = random_run(rng, 0);
    run.trading = make_list(random_bars(rng, 300 + rng() % 1500, 1.2, 0.0001));
    auto signals = std::make_unique<SignalTable>();
    build_signal_table(*run.tables, run.tctc, signals.get());
    std::vector<double> means = present_means(*signals);
    double tmeos[3];
    for (double &tmeo : tmeos) tmeo = fabs(pick(rng, means, 0.0005));
    size_t lanes = 8 + rng() % 80;
    for (size_t i = 0; i < lanes; ++i) {
      double tmec = rng() % 4 == 0 ? pick(rng, means, 0.0) : (unit(rng) - 0.5) * 0.01;
      run.lanes.push_back({0.1, rng() % 8 == 0 ? 0.002 : 0.1, tmeos[rng() % 3], tmec, 3});
    }
    std::vector<Account> expected;
    expect_walks_match_reference(run, r, false, &expected);
    ASSERT_FALSE(HasFatalFailure());
    for (const Account &account : expected) trades += account.trades;
  }
  EXPECT_GT(trades, 5000u);
}

// Random runs whose closes are now and then NaN, infinite, zero or so far
// out that a floating result overflows: ranges holding such a bar tell
// nothing, and their lanes are marked bar by bar. Each kernel, with and
// without paths, in chunks around the screened ranges' length; NaNs are
// compared without their signs.
TEST(LaneKernel, RangesWithNonFiniteOrExtremeClosesMatchReference) {
  const double odd_closes[] = {NAN, INFINITY, -INFINITY, 0.0, 1e308, -1e308};
  std::mt19937_64 rng(424242);
  size_t odd_bars = 0, traded = 0;
  for (int r = 0; r < 150; ++r) {
    LaneRun run = random_run(rng, 1 + rng() % 40);
    size_t rate = 20 + rng() % 200;
    for (Bar *bar = run.trading->first; bar != nullptr; bar = bar->next) {
      if (rng() % rate != 0) continue;
      bar->close = odd_closes[rng() % 6];
      ++odd_bars;
    }
    std::vector<Account> expected;
    expect_walks_match_reference(run, r, true, &expected);
    ASSERT_FALSE(HasFatalFailure());
    for (const Account &account : expected) traded += account.trades > 0;
  }
  EXPECT_GT(odd_bars, 100u);
  EXPECT_GT(traded, 300u);
}

// Account constants far from the built-in ones. A start balance below the
// stop-out level stops every lane at the first bar; a negative margin lets a
// position run below that level, so that the lane closing it stops out,
// flat, at the next bar; a start balance of -0.0 is not what a flat mark
// gives back; positions of no size, of negative size or of infinite size.
AccountConstants random_constants(std::mt19937_64 &rng) {
  AccountConstants constants;
  switch (rng() % 9) {
    case 0:
      constants.stop_out_level = constants.start_balance + unit(rng) * 100.0;
      break;
    case 1:
      constants.start_balance = rng() % 2 == 0 ? 0.0 : -0.0;
      constants.stop_out_level = rng() % 2 == 0 ? -1.0 : 0.0;
      break;
    case 2:
      constants.margin_divisor = -(1.0 + unit(rng) * 100.0);
      constants.stop_out_level = constants.start_balance - unit(rng) * 20.0;
      break;
    case 3:
      constants.position_size = rng() % 2 == 0 ? 0.0 : -constants.position_size;
      break;
    case 4:
      constants.position_size = INFINITY;
      break;
    case 5:
      constants.stop_out_level = constants.start_balance - unit(rng) * 15.0;
      constants.spread = unit(rng) * 0.002;
      break;
    case 6:
      constants.start_balance = unit(rng) * 50.0;
      constants.stop_out_level = unit(rng) * 50.0;
      constants.margin_divisor = 1.0 + unit(rng) * 10.0;
      break;
    default:
      break;
  }
  return constants;
}

TEST(LaneBacktest, RandomAccountConstantsMatchReference) {
  std::mt19937_64 rng(777);
  size_t stopped = 0, stopped_at_start = 0, traded = 0;
  for (int r = 0; r < 1200; ++r) {
    LaneRun run = random_run(rng, 1 + rng() % 24);
    run.constants = random_constants(rng);
    std::vector<Account> expected = reference_accounts(run);
    for (SimdLevel level : runnable_levels()) {
      std::vector<Account> actual = lane_accounts(run, level);
      for (size_t lane = 0; lane < run.lanes.size(); ++lane) {
        ASSERT_EQ(account_difference(expected[lane], actual[lane]), "")
            << "run " << r << ", " << bar_count(*run.trading) << " bars, lane " << lane << " ("
            << describe(run.lanes[lane], run.tctc) << "), start balance "
            << run.constants.start_balance << ", stop-out " << run.constants.stop_out_level
            << ", size " << run.constants.position_size << ", margin divisor "
            << run.constants.margin_divisor << ", level " << simd_level_name(level);
      }
    }
    for (size_t lane = 0; lane < run.lanes.size(); ++lane) {
      stopped += expected[lane].stopped_out;
      stopped_at_start += expected[lane].stopped_out && expected[lane].trades == 0;
      traded += expected[lane].trades > 0;
    }
  }
  EXPECT_GT(stopped, 200u);
  EXPECT_GT(stopped_at_start, 100u);
  EXPECT_GT(traded, 1000u);
}

// Lanes of a few entry classes, each with many lanes that differ only in
// their exit rules, drawn from a few values each, NaN among them: the lanes
// of a class start as groups (more than one where a class has more lanes
// than a group may hold), which part wherever the exit rule holds for some
// of their lanes and not for the others, and stop out whole. Each kernel,
// with and without paths, in chunks around the ranges' length, with the
// built-in account and with random ones.
TEST(LaneKernel, LanesOfAClassWalkInGroupsThatPart) {
  std::mt19937_64 rng(5150);
  size_t parted = 0, together = 0, stopped = 0;
  for (int r = 0; r < 80; ++r) {
    LaneRun run = random_run(rng, 0);
    std::vector<BarInput> trading = random_bars(rng, 200 + rng() % 1200, 1.2, 0.0001);
    run.trading = make_list(trading);
    // Accounts where a flat lane's exit rule changes its balance or its
    // losses: a start balance of -0.0, and positions of infinite size.
    const bool odd_account = r % 2 == 1;
    if (odd_account) run.constants = random_constants(rng);
    if (r % 8 == 1) run.constants = {-0.0, 1000.0, 0.0002, 100.0, -1.0};
    if (r % 8 == 3) run.constants.position_size = INFINITY;
    auto signals = std::make_unique<SignalTable>();
    build_signal_table(*run.tables, run.tctc, signals.get());
    std::vector<double> means = present_means(*signals);
    std::vector<double> floatings = reachable_floatings(trading, rng);
    const double tmeos[2] = {fabs(pick(rng, means, 0.0005)), fabs(pick(rng, means, 0.0002))};
    const uint32_t tctos[2] = {0, run.tctc};
    const double sls[] = {0.1, fabs(pick(rng, floatings, 0.001)), 0.0, INFINITY, NAN};
    const double tps[] = {0.1, fabs(pick(rng, floatings, 0.002)), 0.002, INFINITY, NAN};
    const double tmecs[] = {pick(rng, means, 0.0), -pick(rng, means, 0.0), 0.0,
                            (unit(rng) - 0.5) * 0.01, NAN};
    const size_t lanes = 40 + rng() % 60;
    for (size_t i = 0; i < lanes; ++i) {
      run.lanes.push_back({sls[rng() % 5], tps[rng() % 5], tmeos[rng() % 2], tmecs[rng() % 5],
                           tctos[rng() % 2]});
    }
    std::vector<Account> expected;
    expect_walks_match_reference(run, r, odd_account, &expected);
    ASSERT_FALSE(HasFatalFailure());
    // Pairs of lanes of one class: walked alike to the end, or parted.
    for (size_t a = 0; a < lanes; ++a) {
      stopped += expected[a].stopped_out;
      for (size_t b = a + 1; b < lanes; ++b) {
        if (run.lanes[a].tmeo != run.lanes[b].tmeo || run.lanes[a].tcto != run.lanes[b].tcto) {
          continue;
        }
        bool alike = account_difference(expected[a], expected[b]).empty();
        together += alike && expected[a].trades > 0;
        parted += !alike;
      }
    }
  }
  EXPECT_GT(parted, 10000u);
  EXPECT_GT(together, 1500u);
  EXPECT_GT(stopped, 200u);
}

}  // namespace
