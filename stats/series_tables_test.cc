// The tables built from a series against build_stats over its list, cell for
// cell and bit for bit, on ranked and unranked series, and on minute bars
// whose samples share their contexts for long stretches.
#include "stats/series_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "stats/context_tables.h"
#include "stats/test_bars.h"
#include "stats/trading_series.h"
#include "tests/test_support.h"

namespace {

ListPtr make_list(const std::vector<BarInput> &inputs) { return ListPtr(new_bar_list(inputs)); }

// "" when the two sets of tables agree cell for cell, bit for bit.
std::string tables_difference(const ContextTables &expected, const ContextTables &actual) {
  constexpr size_t CELLS = sizeof(ContextTables) / sizeof(StatCell);
  static_assert(CELLS * sizeof(StatCell) == sizeof(ContextTables));
  const StatCell *e = &expected.by_day_hour_3[0][0][0][0][0];
  const StatCell *a = &actual.by_day_hour_3[0][0][0][0][0];
  for (size_t i = 0; i < CELLS; ++i) {
    if (bits_of(e[i].up_sum) != bits_of(a[i].up_sum) ||
        bits_of(e[i].down_sum) != bits_of(a[i].down_sum) || e[i].count != a[i].count ||
        e[i].up_count != a[i].up_count || e[i].down_count != a[i].down_count) {
      return "cell " + std::to_string(i) + " differs: count " + std::to_string(e[i].count) +
             " vs " + std::to_string(a[i].count);
    }
  }
  return "";
}

// More thresholds than a series ranks: it keeps the bodies.
std::vector<double> unranked_thresholds() {
  std::vector<double> thresholds;
  for (int i = 0; i < 200; ++i) thresholds.push_back(0.00001 * (i + 1));
  return thresholds;
}

TEST(SeriesTables, StatisticsFromSeriesMatchBuildStats) {
  std::mt19937_64 rng(8080);
  auto expected = std::make_unique<ContextTables>();
  auto actual = std::make_unique<ContextTables>();
  // One set of totals for every build, as a worker keeps: a build that
  // leaves some behind spoils the next.
  TableBuildTotals totals;
  const std::vector<double> many_thresholds = unranked_thresholds();
  for (int r = 0; r < 160; ++r) {
    const std::vector<double> thresholds = r % 4 == 1 ? many_thresholds : sweep_thresholds();
    const double bases[] = {1.2, 119.0};
    double base = bases[(r / 4) % 2];
    std::vector<BarInput> inputs =
        random_bars(rng, r < 10 ? static_cast<size_t>(r) : 10 + rng() % 3000, base,
                    base > 10.0 ? 0.01 : 0.0001);
    // Now and then a bar outside the tables, which is no sample but still
    // the previous bar of the next one.
    if (r % 3 == 0) {
      for (BarInput &input : inputs) {
        if (rng() % 25 == 0) input.weekday = rng() % 2 == 0 ? 0 : 6;
        if (rng() % 40 == 0) input.hour = 24;
      }
    }
    // Closes that do not compare, or that move without end.
    if (r % 5 == 4) {
      for (BarInput &input : inputs) {
        if (rng() % 30 == 0) input.close = rng() % 3 == 0 ? NAN : rng() % 2 == 0 ? INFINITY : 0.0;
      }
    }
    ListPtr list = make_list(inputs);
    TradingSeries series = make_trading_series(*list, thresholds);
    ASSERT_EQ(series.ranked, r % 4 != 1);
    SeriesMoves moves = series_moves(series);
    for (int pair = 0; pair < 4; ++pair) {
      double t_small = thresholds[rng() % thresholds.size()];
      double t_large = thresholds[rng() % thresholds.size()];
      StrategyParams params = initial_strategy_params();
      params.t_small = t_small;
      params.t_large = t_large;
      // Fill the output first, so that a build that forgot to clear shows.
      memset(actual.get(), 0x5a, sizeof *actual);
      build_stats(expected.get(), *list, params);
      build_stats_fast(actual.get(), series, moves, t_small, t_large, &totals);
      ASSERT_EQ(tables_difference(*expected, *actual), "")
          << "run " << r << ", " << inputs.size() << " bars, thresholds " << t_small << "/"
          << t_large;
    }
  }
}

// Minute bars: sixty to an hour, bodies of a few ticks that the thresholds
// mostly class as flat, so that many samples in a row share every context,
// with stretches of wide bars between and now and then a bar outside the
// tables. Long enough that the build meets several stretches of each kind.
std::vector<BarInput> minute_bars(std::mt19937_64 &rng) {
  constexpr double TICK = 0.00001;
  const size_t stretches[] = {20000, 12000, 1500, 70000, 300, 3000};
  std::vector<BarInput> bars;
  long price = 120000;
  int weekday = 1;
  int hour = 0;
  int minute = 0;
  for (size_t s = 0; s < std::size(stretches); ++s) {
    const bool wide = s % 2 == 1;
    for (size_t i = 0; i < stretches[s]; ++i) {
      long open = price;
      long close = open + (wide ? static_cast<long>(rng() % 121) - 60
                                : static_cast<long>(rng() % 7) - 3);
      if (!wide && rng() % 500 == 0) close = open + (rng() % 2 == 0 ? 40 : -40);
      BarInput bar = {static_cast<double>(open) * TICK, static_cast<double>(close) * TICK,
                      weekday, hour};
      if (rng() % 997 == 0) bar.weekday = 6;
      bars.push_back(bar);
      price = close;
      if (++minute == 60) {
        minute = 0;
        if (++hour == 24) {
          hour = 0;
          weekday = weekday % 5 + 1;
        }
      }
    }
  }
  return bars;
}

TEST(SeriesTables, LongRunsOfOneContextMatchBuildStats) {
  std::mt19937_64 rng(4242);
  auto expected = std::make_unique<ContextTables>();
  auto actual = std::make_unique<ContextTables>();
  TableBuildTotals totals;
  const std::vector<double> many_thresholds = unranked_thresholds();
  for (int r = 0; r < 2; ++r) {
    // The second series keeps its bodies.
    const std::vector<double> thresholds = r == 0 ? sweep_thresholds() : many_thresholds;
    ListPtr list = make_list(minute_bars(rng));
    TradingSeries series = make_trading_series(*list, thresholds);
    ASSERT_EQ(series.ranked, r == 0);
    SeriesMoves moves = series_moves(series);
    // The smallest pair classes the most bars as moving, the largest nearly none.
    const size_t last = thresholds.size() - 1;
    const double pairs[][2] = {{thresholds[0], thresholds[1]},
                               {thresholds[last - 1], thresholds[last]},
                               {thresholds[0], thresholds[last]}};
    for (const auto &pair : pairs) {
      StrategyParams params = initial_strategy_params();
      params.t_small = pair[0];
      params.t_large = pair[1];
      memset(actual.get(), 0x5a, sizeof *actual);
      build_stats(expected.get(), *list, params);
      build_stats_fast(actual.get(), series, moves, pair[0], pair[1], &totals);
      ASSERT_EQ(tables_difference(*expected, *actual), "")
          << "run " << r << ", thresholds " << pair[0] << "/" << pair[1];
    }
  }
}

}  // namespace
