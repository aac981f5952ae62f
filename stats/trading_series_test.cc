// The compact series against the list it copies: every bar's class by rank
// against classify_body under every pair of thresholds, and a series filled
// on several threads against one filled on one.
#include "stats/trading_series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "stats/bar_class.h"
#include "stats/context_tables.h"
#include "stats/test_bars.h"
#include "tests/test_support.h"

namespace {

ListPtr make_list(const std::vector<BarInput> &inputs) { return ListPtr(new_bar_list(inputs)); }

TEST(TradingSeries, ClassesMatchClassifyBodyUnderEveryThresholdPair) {
  std::mt19937_64 rng(5150);
  const double unusual_bodies[] = {0.0, -0.0, NAN, INFINITY, -INFINITY, 1e-300, -1e-300};
  for (int r = 0; r < 200; ++r) {
    // Thresholds: the sweep's, random ones, zero, and a repeat.
    std::vector<double> thresholds;
    if (r % 2 == 0) thresholds = sweep_thresholds();
    size_t extra = 1 + rng() % 40;
    for (size_t i = 0; i < extra; ++i) {
      double t = rng() % 8 == 0 ? 0.0 : std::round(unit(rng) * 200.0) * 0.0001;
      if (rng() % 10 == 0) t = -t;
      thresholds.push_back(t);
    }
    thresholds.push_back(thresholds.front());
    // Bodies: at, just beside and between the thresholds and their negations,
    // as close - open of tick prices, and unusual values.
    std::vector<BarInput> inputs;
    for (int i = 0; i < 300; ++i) {
      double close = 1.2 + static_cast<double>(rng() % 400) * 0.0001;
      double open = close - (static_cast<double>(rng() % 240) - 120.0) * 0.0001;
      inputs.push_back({open, close, 1 + static_cast<int>(rng() % 5),
                       static_cast<int>(rng() % 24)});
    }
    for (double t : thresholds) {
      for (double body : {t, -t, nextafter(t, 1.0), nextafter(t, -1.0), nextafter(-t, 1.0),
                          nextafter(-t, -1.0)}) {
        inputs.push_back({0.0, body, 1, 0});
      }
    }
    for (double body : unusual_bodies) inputs.push_back({0.0, body, 1, 0});
    inputs.push_back({INFINITY, INFINITY, 1, 0});   // a body that is not a number
    ListPtr list = make_list(inputs);
    TradingSeries series = make_trading_series(*list, thresholds);
    ASSERT_EQ(series.close.size(), inputs.size());

    for (int pair = 0; pair < 30; ++pair) {
      double t_small = thresholds[rng() % thresholds.size()];
      double t_large = thresholds[rng() % thresholds.size()];
      SeriesClassifier classifier = make_series_classifier(series, t_small, t_large);
      size_t index = 0;
      for (const Bar *bar = list->first; bar != nullptr; bar = bar->next, ++index) {
        ASSERT_EQ(classify_series_bar(series, index, classifier),
                  classify_body(bar->close - bar->open, t_small, t_large))
            << "body " << bar->close - bar->open << " thresholds " << t_small << "/" << t_large;
        ASSERT_EQ(bits_of(series.close[index]), bits_of(bar->close));
        ASSERT_EQ(series.week_hour[index], week_hour(bar->time.tm_wday, bar->time.tm_hour));
      }
    }
  }
}

// The most levels a series ranks, and one more: bodies at, between, below
// and above every level, and not numbers, take classify_body's class under
// pairs of the lowest, highest and middle thresholds, the ranks at the top of
// their range included.
TEST(TradingSeries, ClassesAtTheEdgesOfTheLargestRankedGrid) {
  for (size_t levels : {MAX_SERIES_LEVELS, MAX_SERIES_LEVELS + 2}) {
    std::vector<double> thresholds;
    for (size_t i = 0; i < levels / 2; ++i) {
      thresholds.push_back(0.0001 * static_cast<double>(i + 1));
    }
    std::vector<BarInput> inputs;
    for (double t : thresholds) {
      for (double body : {t, -t, nextafter(t, 1.0), nextafter(-t, -1.0), t + 0.00005}) {
        inputs.push_back({0.0, body, 1, 0});
      }
    }
    const double unusual_bodies[] = {0.0, -0.0, 1.0, -1.0, INFINITY, -INFINITY, NAN};
    for (double body : unusual_bodies) {
      inputs.push_back({0.0, body, 1, 0});
    }
    ListPtr list = make_list(inputs);
    TradingSeries series = make_trading_series(*list, thresholds);
    ASSERT_EQ(series.ranked, levels <= MAX_SERIES_LEVELS);
    const double lowest = thresholds.front();
    const double highest = thresholds.back();
    const double middle = thresholds[thresholds.size() / 2];
    const double pairs[][2] = {{lowest, highest}, {highest, highest}, {lowest, lowest},
                               {middle, highest}, {highest, lowest}, {middle, middle}};
    for (const auto &pair : pairs) {
      SeriesClassifier classifier = make_series_classifier(series, pair[0], pair[1]);
      size_t index = 0;
      for (const Bar *bar = list->first; bar != nullptr; bar = bar->next, ++index) {
        ASSERT_EQ(classify_series_bar(series, index, classifier),
                  classify_body(bar->close - bar->open, pair[0], pair[1]))
            << levels << " levels, body " << bar->close - bar->open << " thresholds "
            << pair[0] << "/" << pair[1];
      }
    }
  }
}

// A long list filled on any number of threads gives the series that one
// thread gives, and the moves that series_moves finds in it.
TEST(TradingSeries, FilledOnSeveralThreadsAsOnOne) {
  std::mt19937_64 rng(6060);
  std::vector<BarInput> inputs = random_bars(rng, 200000 + rng() % 1000, 1.2, 0.0001);
  for (size_t i = 0; i < inputs.size(); i += 997) inputs[i].close = NAN;
  ListPtr list = make_list(inputs);
  std::vector<double> many_thresholds;
  for (int i = 0; i < 200; ++i) many_thresholds.push_back(0.00001 * (i + 1));
  for (const std::vector<double> &thresholds : {sweep_thresholds(), many_thresholds}) {
    TradingSeries one = make_trading_series(*list, thresholds);
    SeriesMoves one_moves = series_moves(one);
    for (unsigned threads : {1u, 2u, 5u, 64u}) {
      SeriesMoves moves;
      TradingSeries several = make_trading_series(*list, thresholds, threads, &moves);
      ASSERT_EQ(several.ranked, one.ranked);
      ASSERT_EQ(several.levels, one.levels);
      ASSERT_EQ(several.week_hour, one.week_hour);
      ASSERT_EQ(several.rank, one.rank);
      ASSERT_EQ(several.close.size(), one.close.size());
      ASSERT_EQ(several.body.size(), one.body.size());
      for (size_t i = 0; i < one.close.size(); ++i) {
        ASSERT_EQ(bits_of(several.close[i]), bits_of(one.close[i])) << "bar " << i;
        if (!one.ranked) {
          ASSERT_EQ(bits_of(several.body[i]), bits_of(one.body[i])) << "bar " << i;
        }
      }
      ASSERT_EQ(moves.side, one_moves.side) << threads << " threads";
      ASSERT_EQ(moves.amount.size(), one_moves.amount.size());
      for (size_t i = 0; i < moves.amount.size(); ++i) {
        ASSERT_EQ(bits_of(moves.amount[i]), bits_of(one_moves.amount[i]))
            << "bar " << i << ", " << threads << " threads";
      }
    }
  }
  ListPtr empty = make_list({});
  EXPECT_TRUE(make_trading_series(*empty, sweep_thresholds(), 8).close.empty());
}

}  // namespace
