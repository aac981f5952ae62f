/*
 * Checks the page's inputs against the example file and, where present, a larger real one. The
 * curves are held against three references: their own full form, a trace made directly with
 * build_stats and simulate_backtest, and the same bars loaded as columns instead of a list. The
 * joined walk is compared with the separate curves of its two windows. Most tests set the time
 * zone before loading, and use TRADING_RUN so that the equity really moves.
 */
#include "results/report_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bars/bar_file.h"
#include "bars/parallel_load.h"
#include "results/downsample.h"
#include "sim/backtest.h"
#include "stats/context_tables.h"
#include "tests/test_support.h"

namespace {

// A run that trades the example file often (112 trades learned on itself).
const StrategyParams TRADING_RUN = {0.1, 0.1, 0.0002, 0.0012, 3, 0.0003, 3, -0.0007};
// A cap no number of bars reaches, so every mark is kept.
const size_t ALL_POINTS = SIZE_MAX;

std::string example_path() { return std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv"; }

// Lines [from, to) of the example file, loaded as a file of their own.
ListPtr example_lines(const std::string &name, size_t from, size_t to) {
  // Cuts the text at its newlines and leaves each with its line, so the part is a well-formed file
  // again. A last line without a newline runs to the end of the text.
  std::string all = read_file(example_path()), part;
  size_t line = 0;
  for (size_t at = 0; at < all.size(); ++line) {
    size_t end = all.find('\n', at);
    end = end == std::string::npos ? all.size() : end + 1;
    if (line >= from && line < to) part.append(all, at, end - at);
    at = end;
  }
  return ListPtr(load_bar_file(write_temp_file(name, part).c_str()));
}

TEST(ReportFile, PathBarCountAndTheFirstAndLastBarsTimes) {
  // Set before the file is loaded, so that the times expected below do not depend on the machine's
  // zone.
  ScopedTimeZone utc("UTC");
  ListPtr bars(load_bar_file(example_path().c_str()));
  ASSERT_NE(bars, nullptr);
  ReportFile file = report_file("examples/eurusd_h1_example.csv", *bars);
  EXPECT_EQ(file.path, "examples/eurusd_h1_example.csv");
  EXPECT_EQ(file.bars, 2064u);
  EXPECT_EQ(file.first_bar, "2006.01.02 00:00");
  EXPECT_EQ(file.last_bar, "2006.05.01 23:00");

  // With both ends null there is no bar to read a time from, so the texts must stay empty.
  BarList empty = {nullptr, nullptr};
  file = report_file("empty.csv", empty);
  EXPECT_EQ(file.bars, 0u);
  EXPECT_EQ(file.first_bar, "");
  EXPECT_EQ(file.last_bar, "");
}

// The curve names its run and holds every traded bar's equity with its
// running peak from the start balance; downsampled, it keeps points of the
// full curve, the ends and both extremes among them.
TEST(EquityCurve, EveryBarsEquityAndPeakOrAFewWithTheExtremes) {
  ScopedTimeZone utc("UTC");
  ListPtr bars(load_bar_file(example_path().c_str()));
  ASSERT_NE(bars, nullptr);
  const AccountConstants constants;
  // Learned and traded on the same list, so this also takes the path where one file serves as
  // both.
  EquityCurve full = equity_curve(*bars, *bars, TRADING_RUN, constants, ALL_POINTS);
  EXPECT_EQ(full.label, "SL=0.1000 TP=0.1000 T=0.0002/0.0012 TCTO=3 TMEO=0.0003 TCTC=3 TMEC=-0.0007");
  ASSERT_EQ(full.points.size(), 2064u) << "the run should not stop out";
  EXPECT_EQ(full.points.front().time, "2006.01.02 00:00");
  EXPECT_EQ(full.points.back().time, "2006.05.01 23:00");
  // The peak starts at the start balance, not at the first equity: a run that loses from its first
  // bar still has the start balance as its peak.
  double peak = constants.start_balance;
  bool moved = false;
  for (const EquityPoint &point : full.points) {
    peak = std::max(peak, point.equity);
    EXPECT_EQ(point.peak, peak) << point.time;
    moved |= point.equity != constants.start_balance;
  }
  // A run that never traded would have a flat equity, and the peak check above would then prove
  // nothing.
  EXPECT_TRUE(moved);

  EquityCurve few = equity_curve(*bars, *bars, TRADING_RUN, constants, 50);
  EXPECT_EQ(few.label, full.label);
  ASSERT_LE(few.points.size(), 50u);
  ASSERT_GE(few.points.size(), 2u);
  auto same = [](const EquityPoint &a, const EquityPoint &b) {
    return a.time == b.time && a.equity == b.equity && a.peak == b.peak;
  };
  // The position only moves forward through the full curve, so the loop checks the order of the
  // few points as well as their presence.
  size_t at = 0;   // few is a subsequence of full
  for (const EquityPoint &point : few.points) {
    while (at < full.points.size() && !same(full.points[at], point)) ++at;
    ASSERT_LT(at, full.points.size()) << point.time << " is not a point of the full curve";
  }
  // The extremes are compared by equity alone, since several bars may share the lowest or highest
  // value and either may be kept.
  auto by_equity = [](const EquityPoint &a, const EquityPoint &b) { return a.equity < b.equity; };
  EXPECT_TRUE(same(few.points.front(), full.points.front()));
  EXPECT_TRUE(same(few.points.back(), full.points.back()));
  EXPECT_EQ(std::min_element(few.points.begin(), few.points.end(), by_equity)->equity,
            std::min_element(full.points.begin(), full.points.end(), by_equity)->equity);
  EXPECT_EQ(std::max_element(few.points.begin(), few.points.end(), by_equity)->equity,
            std::max_element(full.points.begin(), full.points.end(), by_equity)->equity);
}

// The points are those of the reference walk's trace (build_stats and
// simulate_backtest over the lists) that downsample_extremes keeps, each
// with the trace's running maximum from the start balance; also when a
// stop-out ends the trace early.
TEST(EquityCurve, TheReferenceTracesKeptPoints) {
  ScopedTimeZone utc("UTC");
  ListPtr bars(load_bar_file(example_path().c_str()));
  ASSERT_NE(bars, nullptr);
  // Gives the bar of a trace index directly, so the expected times do not rest on the index lookup
  // being tested.
  std::vector<const Bar *> by_index;
  for (const Bar *bar = bars->first; bar != nullptr; bar = bar->next) by_index.push_back(bar);
  AccountConstants tight;
  // A level close enough to the start balance for this run to fall to it; the check of stopped_out
  // below confirms that it does, so the second case covers the cutting of buckets from a shorter
  // trace.
  tight.stop_out_level = 989.0;
  const struct {
    AccountConstants constants;
    bool stops_out;
  } cases[] = {{AccountConstants(), false}, {tight, true}};
  for (const auto &c : cases) {
    const AccountConstants &constants = c.constants;
    auto tables = std::make_unique<ContextTables>();
    // The expected trace comes from the list-based functions, not from the flat series that
    // equity_curve walks, so the two ways must agree.
    build_stats(tables.get(), *bars, TRADING_RUN);
    std::vector<double> trace;
    Account account = simulate_backtest(*bars, *tables, TRADING_RUN, constants, &trace);
    EXPECT_EQ(account.stopped_out, c.stops_out);
    // The caps run from two points to no limit; the same trace serves them all.
    for (size_t max_points : {size_t{2}, size_t{3}, size_t{50}, size_t{601}, ALL_POINTS}) {
      SCOPED_TRACE("at most " + std::to_string(max_points) + " points, stop-out level " +
                   std::to_string(constants.stop_out_level));
      std::vector<size_t> kept = downsample_extremes(trace, max_points);
      EquityCurve curve = equity_curve(*bars, *bars, TRADING_RUN, constants, max_points);
      ASSERT_EQ(curve.points.size(), kept.size());
      double peak = constants.start_balance;
      size_t next = 0;
      // The peak takes in each traced value, while a point is compared only at a kept index. With
      // kept {0, 5}, bars 1 to 4 raise the peak but use no point.
      for (size_t i = 0; i < trace.size() && next < kept.size(); ++i) {
        peak = std::max(peak, trace[i]);
        if (kept[next] != i) continue;
        const EquityPoint &point = curve.points[next++];
        EXPECT_EQ(point.time, bar_time_text(*by_index[i]));
        // Compared by bits, which tells apart even values that == treats as equal, such as 0.0 and
        // -0.0.
        EXPECT_EQ(bits_of(point.equity), bits_of(trace[i]));
        EXPECT_EQ(bits_of(point.peak), bits_of(peak));
      }
    }
  }
}

// Each run's curve, in the runs' order, as equity_curve draws it alone.
TEST(EquityCurves, EachRunsCurveInOrder) {
  ScopedTimeZone utc("UTC");
  ListPtr bars(load_bar_file(example_path().c_str()));
  ASSERT_NE(bars, nullptr);
  const AccountConstants constants;
  // Runs 0 and 2 share the thresholds 0.0002/0.0012 while run 1 has its own, so two sets of tables
  // serve three runs. Run 2 differs from run 0 in tmeo alone, and must still get a walk of its
  // own.
  std::vector<StrategyParams> runs(3, TRADING_RUN);
  runs[1].t_large = 0.0022;
  runs[2].tmeo = 0.0008;
  std::vector<EquityCurve> curves = equity_curves(*bars, *bars, runs, constants, 100);
  ASSERT_EQ(curves.size(), runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    EquityCurve alone = equity_curve(*bars, *bars, runs[i], constants, 100);
    EXPECT_EQ(curves[i].label, alone.label);
    ASSERT_EQ(curves[i].points.size(), alone.points.size());
    for (size_t k = 0; k < alone.points.size(); ++k) {
      EXPECT_EQ(curves[i].points[k].time, alone.points[k].time);
      EXPECT_EQ(bits_of(curves[i].points[k].equity), bits_of(alone.points[k].equity));
    }
  }
  // Differing labels show that the runs were not mixed up or drawn from one set of parameters.
  EXPECT_NE(curves[0].label, curves[1].label);
  EXPECT_TRUE(equity_curves(*bars, *bars, {}, constants, 100).empty());
}

// The columns with their times give the page what the lists give: the file
// rows and every curve's points, one file and two, on real files.
TEST(ReportBars, ColumnsWithTimesGiveWhatTheListsGive) {
  std::string ticks = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  if (ticks.empty()) GTEST_SKIP() << "real data file absent";
  // This zone changes its clocks within the months covered, so both forms must turn such times
  // into the same text.
  ScopedTimeZone zone("Europe/Berlin");
  struct Loaded {
    LoadedBars list, columns;
  };
  // Loads the file twice, once in each form, into an object on the heap that stays put while the
  // views below point into it.
  auto load = [](const std::string &path) {
    auto loaded = std::make_unique<Loaded>();
    EXPECT_TRUE(load_bars_parallel(path.c_str(), LoadForm::LIST, &loaded->list));
    EXPECT_TRUE(load_bars_parallel(path.c_str(), LoadForm::COLUMNS_AND_TIMES, &loaded->columns));
    return loaded;
  };
  std::unique_ptr<Loaded> example = load(example_path()), traded = load(ticks);
  // These take ownership of the lists and free them at the end of the test; the columns belong to
  // Loaded. The two files are loaded apart, so no list has two owners.
  ListPtr example_list(example->list.list), traded_list(traded->list.list);
  const AccountConstants constants;
  std::vector<StrategyParams> runs(3, TRADING_RUN);
  runs[1].t_large = 0.0022;
  runs[2].tmeo = 0.0008;
  // In the first pass the learning and trading views hold equal pointers, which equity_curves
  // takes as one file. In the second the example is learned and the other file traded.
  for (const Loaded *trading : {example.get(), traded.get()}) {
    SCOPED_TRACE(trading == example.get() ? "one file" : "two files");
    ReportBars lists[2] = {report_bars(*example->list.list), report_bars(*trading->list.list)};
    // A null list is what makes report_file and equity_curves read the columns.
    ReportBars columns[2] = {{nullptr, &example->columns.columns},
                             {nullptr, &trading->columns.columns}};
    ReportFile by_list = report_file("f", lists[1]), by_columns = report_file("f", columns[1]);
    EXPECT_EQ(by_columns.bars, by_list.bars);
    EXPECT_EQ(by_columns.first_bar, by_list.first_bar);
    EXPECT_EQ(by_columns.last_bar, by_list.last_bar);
    for (size_t max_points : {size_t{100}, ALL_POINTS}) {
      // Three threads in both forms, so that the series, the tables and the walks may run side by
      // side; the result must not depend on it.
      std::vector<EquityCurve> expected =
          equity_curves(lists[0], lists[1], runs, constants, max_points, 3);
      std::vector<EquityCurve> actual =
          equity_curves(columns[0], columns[1], runs, constants, max_points, 3);
      ASSERT_EQ(actual.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].label, expected[i].label);
        ASSERT_EQ(actual[i].points.size(), expected[i].points.size());
        for (size_t k = 0; k < expected[i].points.size(); ++k) {
          ASSERT_EQ(actual[i].points[k].time, expected[i].points[k].time) << i << " " << k;
          ASSERT_EQ(bits_of(actual[i].points[k].equity), bits_of(expected[i].points[k].equity));
          ASSERT_EQ(bits_of(actual[i].points[k].peak), bits_of(expected[i].points[k].peak));
        }
      }
    }
  }
}

// Two walk-forward windows: the first trades its own bars from the start
// balance, the second goes on from where the first ended, adding the
// changes of its own walk to that carry, bar by bar.
TEST(AppendJoinedWalk, TheSecondWindowGoesOnFromWhereTheFirstEnded) {
  ScopedTimeZone utc("UTC");
  // The example's 2064 lines are split in half, 1032 for each window, so the second window's bars
  // follow the first's without overlap.
  ListPtr first = example_lines("first_window.csv", 0, 1032);
  ListPtr second = example_lines("second_window.csv", 1032, 2064);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const AccountConstants constants;
  // Each window's own walk, from the start balance.
  EquityCurve one = equity_curve(*first, *first, TRADING_RUN, constants, ALL_POINTS);
  // Learned on the first half and traded on the second, as the second window is; its equity still
  // begins from the start balance.
  EquityCurve two = equity_curve(*first, *second, TRADING_RUN, constants, ALL_POINTS);
  ASSERT_EQ(one.points.size(), 1032u);
  ASSERT_EQ(two.points.size(), 1032u);
  const double carry = one.points.back().equity;
  // With a carry equal to the start balance, the second window would look right even if the carry
  // were ignored.
  ASSERT_NE(carry, constants.start_balance) << "the first window must end away from the start";

  JoinedEquity joined = {constants.start_balance, {}, {}};
  append_joined_walk(&joined, *first, *first, TRADING_RUN, constants);
  ASSERT_EQ(joined.equity.size(), 1032u);
  append_joined_walk(&joined, *first, *second, TRADING_RUN, constants);
  ASSERT_EQ(joined.equity.size(), 2064u);
  ASSERT_EQ(joined.minutes.size(), 2064u);
  for (size_t k = 0; k < 1032; ++k) {
    // For the first window the carry is the start balance itself, so adding the changes must give
    // back the window's own equity.
    ASSERT_EQ(joined.equity[k], one.points[k].equity) << "bar " << k;
  }
  for (size_t k = 0; k < 1032; ++k) {
    // Written with the same order of operations as append_joined_walk, because the comparison is
    // exact and another order could round differently.
    ASSERT_EQ(joined.equity[1032 + k], carry + (two.points[k].equity - constants.start_balance))
        << "bar " << k << " of the second window";
  }
  // The minute form of 2006.01.02 00:00, the first bar of the first window.
  EXPECT_EQ(joined.minutes.front(), 200601020000);
  EXPECT_TRUE(std::is_sorted(joined.minutes.begin(), joined.minutes.end()));

  // The points: the joined equity with its peak from the start balance, in
  // the bars' times; all of them, or a few that keep the extremes.
  std::vector<EquityPoint> points = joined_points(joined, ALL_POINTS);
  ASSERT_EQ(points.size(), 2064u);
  EXPECT_EQ(points.front().time, one.points.front().time);
  // Index 1032 is the second window's first bar, right behind the 1032 bars of the first.
  EXPECT_EQ(points[1032].time, two.points.front().time);
  EXPECT_EQ(points.back().time, two.points.back().time);
  // The peak runs on across the join and is not reset for the second window.
  double peak = constants.start_balance;
  for (size_t k = 0; k < points.size(); ++k) {
    peak = std::max(peak, joined.equity[k]);
    ASSERT_EQ(points[k].equity, joined.equity[k]);
    ASSERT_EQ(points[k].peak, peak);
  }
  std::vector<EquityPoint> few = joined_points(joined, 40);
  EXPECT_LE(few.size(), 40u);
  EXPECT_EQ(few.back().time, points.back().time);
  auto by_equity = [](const EquityPoint &a, const EquityPoint &b) { return a.equity < b.equity; };
  // The extremes are those of both windows together, so thinning after the join must keep them
  // whichever window they fall in.
  EXPECT_EQ(std::max_element(few.begin(), few.end(), by_equity)->equity,
            *std::max_element(joined.equity.begin(), joined.equity.end()));
  EXPECT_EQ(std::min_element(few.begin(), few.end(), by_equity)->equity,
            *std::min_element(joined.equity.begin(), joined.equity.end()));
}

}  // namespace
