#include "results/report_walk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bars/bar_file.h"
#include "tests/test_support.h"

namespace {

std::string example_path() { return std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv"; }

// The reference: build_stats over the learning list, simulate_backtest over
// the trading list.
Account reference_walk(const BarList &learning, const BarList &trading,
                       const StrategyParams &params, const AccountConstants &constants,
                       std::vector<double> *equity) {
  auto tables = std::make_unique<ContextTables>();
  build_stats(tables.get(), learning, params);
  return simulate_backtest(trading, *tables, params, constants, equity);
}

void expect_same_account(const Account &expected, const Account &actual) {
  EXPECT_EQ(bits_of(actual.balance), bits_of(expected.balance));
  EXPECT_EQ(bits_of(actual.equity), bits_of(expected.equity));
  EXPECT_EQ(bits_of(actual.min_equity), bits_of(expected.min_equity));
  EXPECT_EQ(bits_of(actual.max_equity), bits_of(expected.max_equity));
  EXPECT_EQ(bits_of(actual.drawdown), bits_of(expected.drawdown));
  EXPECT_EQ(bits_of(actual.max_drawdown), bits_of(expected.max_drawdown));
  EXPECT_EQ(bits_of(actual.gross_profit), bits_of(expected.gross_profit));
  EXPECT_EQ(bits_of(actual.gross_loss), bits_of(expected.gross_loss));
  EXPECT_EQ(actual.trades, expected.trades);
  EXPECT_EQ(actual.stopped_out, expected.stopped_out);
}

// Every run of `runs` walked from one series made for all of them (as the
// report's curves are), against the reference: the account and every mark
// of the trace, bit for bit. Returns how many of the runs stopped out.
size_t expect_walks_match(const BarList &learning, const BarList &trading,
                          const std::vector<StrategyParams> &runs,
                          const AccountConstants &constants) {
  WalkSeries series;
  make_walk_series(&series, learning, trading, runs, 3);
  size_t stopped = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    std::vector<double> expected_trace, trace;
    Account expected = reference_walk(learning, trading, runs[r], constants, &expected_trace);
    auto tables = std::make_unique<ContextTables>();
    build_walk_tables(tables.get(), series, runs[r].t_small, runs[r].t_large);
    Account actual = walk_run(series, *tables, runs[r], constants, &trace);
    expect_same_account(expected, actual);
    EXPECT_GT(expected.trades, 0u) << "the case should trade";
    EXPECT_EQ(trace.size(), expected_trace.size());
    for (size_t i = 0; i < trace.size() && i < expected_trace.size(); ++i) {
      if (bits_of(trace[i]) != bits_of(expected_trace[i])) {
        ADD_FAILURE() << "mark " << i << ": " << describe_double(trace[i]) << " against "
                      << describe_double(expected_trace[i]);
        break;
      }
    }
    // The marking walk hands on the same marks.
    std::vector<double> marked;
    Account again = walk_run_marking(series, *tables, runs[r], constants,
                                     [&](double equity) { marked.push_back(equity); });
    expect_same_account(expected, again);
    EXPECT_EQ(marked, trace);
    stopped += expected.stopped_out;
  }
  return stopped;
}

// Runs that enter, exit by signal, by stop-loss and by take-profit, long and
// short, with cells of few and many samples, over several threshold pairs.
std::vector<StrategyParams> varied_runs() {
  const StrategyParams base = {0.1, 0.1, 0.0002, 0.0012, 3, 0.0003, 3, -0.0007};
  std::vector<StrategyParams> runs;
  const struct {
    double sl, tp, t_small, t_large;
    uint32_t tcto;
    double tmeo;
    uint32_t tctc;
    double tmec;
  } changes[] = {
      {0.1, 0.1, 0.0002, 0.0012, 3, 0.0003, 3, -0.0007},
      {0.002, 0.003, 0.0002, 0.0012, 3, 0.0003, 3, -0.0007},    // stops and targets
      {0.1, 0.1, 0.0005, 0.0025, 1, 0.0001, 1, 0.0},            // any cell gives a signal
      {0.1, 0.1, 0.0008, 0.0031, 10, 0.0002, 20, 0.0011},       // rarer cells, later exits
      {0.005, 0.1, 0.0011, 0.0051, 3, 0.0002, 20, -0.0047},
      {0.1, 0.001, 0.0002, 0.0092, 5, 0.0, 5, 0.003},           // every signal opens
  };
  for (const auto &c : changes) {
    StrategyParams params = base;
    params.sl = c.sl;
    params.tp = c.tp;
    params.t_small = c.t_small;
    params.t_large = c.t_large;
    params.tcto = c.tcto;
    params.tmeo = c.tmeo;
    params.tctc = c.tctc;
    params.tmec = c.tmec;
    runs.push_back(params);
  }
  return runs;
}

TEST(WalkRun, TheReferenceTablesAndWalkBitForBit) {
  ScopedTimeZone utc("UTC");
  ListPtr bars(load_bar_file(example_path().c_str()));
  ASSERT_NE(bars, nullptr);
  const AccountConstants constants;
  expect_walks_match(*bars, *bars, varied_runs(), constants);

  // A stop-out ends the walk and its trace at the stop bar.
  AccountConstants tight = constants;
  tight.stop_out_level = 989.0;
  EXPECT_GT(expect_walks_match(*bars, *bars, varied_runs(), tight), 0u);
}

// Learned on one list and traded on another: each gets a series of its own.
TEST(WalkRun, LearnedOnOneListTradedOnAnother) {
  ScopedTimeZone utc("UTC");
  std::string all = read_file(example_path());
  size_t half = all.find('\n', all.size() / 2) + 1;
  ListPtr first(load_bar_file(write_temp_file("walk_first.csv", all.substr(0, half)).c_str()));
  ListPtr second(load_bar_file(write_temp_file("walk_second.csv", all.substr(half)).c_str()));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  expect_walks_match(*first, *second, varied_runs(), AccountConstants());
}

TEST(WalkRun, RealDataBitForBit) {
  for (const char *name : {"eurusd_h1_2000_2007.csv", "eurusd_m5_2006_2007_from_ticks.csv"}) {
    SCOPED_TRACE(name);
    std::string path = shared_data_file(name);
    if (path.empty()) GTEST_SKIP() << "real data file absent";
    ScopedTimeZone berlin("Europe/Berlin");
    ListPtr bars(load_bar_file(path.c_str()));
    ASSERT_NE(bars, nullptr);
    expect_walks_match(*bars, *bars, varied_runs(), AccountConstants());
  }
}

}  // namespace
