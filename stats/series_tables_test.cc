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

// The built-in grid's threshold pairs, in sweep order.
void sweep_pairs(std::vector<double> *t_small, std::vector<double> *t_large) {
  for (double small = 0.0002; small <= 0.0019001; small += 0.0003) {
    for (double large = small + 0.001; large <= 0.0099001; large += 0.001) {
      t_small->push_back(small);
      t_large->push_back(large);
    }
  }
}

// Pairs found to have the same tables as an earlier one build them, bit for
// bit; pairs found to differ classify some bar differently. Bodies of a few
// ticks, which most pairs class alike, and wide ones; an unranked series
// keeps every pair its own.
TEST(SeriesTables, PairsFoundAlikeBuildTheSameTables) {
  std::vector<double> t_small, t_large;
  sweep_pairs(&t_small, &t_large);
  std::mt19937_64 rng(4242);
  struct Case {
    const char *name;
    std::vector<BarInput> bars;
    bool shared;   // some pairs are alike
  };
  std::vector<BarInput> few_ticks = random_bars(rng, 3000, 1.2, 0.00001);
  std::vector<BarInput> spike = few_ticks;
  spike[1500].close = spike[1500].open + 0.0052;   // parts the pairs around 0.005
  Case cases[] = {{"few ticks", few_ticks, true},
                  {"one spike", spike, true},
                  {"minute bars", minute_bars(rng), true},
                  {"yen prices", random_bars(rng, 2000, 119.0, 0.01), true},
                  {"no bars", {}, true}};
  auto expected = std::make_unique<ContextTables>();
  auto actual = std::make_unique<ContextTables>();
  TableBuildTotals totals;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ListPtr list = make_list(c.bars);
    TradingSeries series = make_trading_series(*list, sweep_thresholds(), 2);
    SeriesMoves moves = series_moves(series);
    std::vector<uint64_t> same = same_classes_pairs(series, t_small, t_large);
    ASSERT_EQ(same.size(), t_small.size());
    size_t firsts = 0;
    for (size_t p = 0; p < same.size(); ++p) {
      SCOPED_TRACE(p);
      ASSERT_LE(same[p], p);
      EXPECT_EQ(same[same[p]], same[p]);
      if (same[p] == p) {
        ++firsts;
        // Each first pair classifies some bar unlike every first before it.
        for (size_t q = 0; q < p; ++q) {
          if (same[q] != q) continue;
          SeriesClassifier a = make_series_classifier(series, t_small[p], t_large[p]);
          SeriesClassifier b = make_series_classifier(series, t_small[q], t_large[q]);
          bool apart = false;
          for (uint16_t rank : series.rank) apart = apart || a.of_rank[rank] != b.of_rank[rank];
          EXPECT_TRUE(apart) << "pairs " << q << " and " << p << " class every bar alike";
        }
        continue;
      }
      build_stats_fast(expected.get(), series, moves, t_small[same[p]], t_large[same[p]], &totals);
      build_stats_fast(actual.get(), series, moves, t_small[p], t_large[p], &totals);
      EXPECT_EQ(tables_difference(*expected, *actual), "");
    }
    EXPECT_EQ(firsts < same.size(), c.shared) << firsts << " pairs of their own";
  }
  ListPtr list = make_list(few_ticks);
  TradingSeries unranked = make_trading_series(*list, unranked_thresholds());
  ASSERT_FALSE(unranked.ranked);
  std::vector<double> small = {0.00001, 0.00002}, large = {0.00003, 0.00004};
  EXPECT_EQ(same_classes_pairs(unranked, small, large), (std::vector<uint64_t>{0, 1}));
}

}  // namespace
