// The chunk bars the lane walk reads against the rule read bar by bar: the
// classes of the bar and the two before it, its hour of the week, and the
// signal table's entry for that context.
#include "sim/lane_signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "stats/bar_class.h"
#include "stats/test_bars.h"
#include "tests/test_support.h"

namespace {

// A signal table with every kind of entry: none, and present ones of either
// sign, of both zeros and of any count.
std::unique_ptr<SignalTable> random_signals(std::mt19937_64 &rng) {
  auto signals = std::make_unique<SignalTable>();
  for (SignalEntry &entry : signals->entries) {
    entry = {0.0, 0, false};
    if (rng() % 4 == 0) continue;
    const double means[] = {0.0, -0.0, (unit(rng) - 0.5) * 0.01, NAN};
    entry = {means[rng() % 4], static_cast<uint32_t>(rng() % 50), true};
  }
  return signals;
}

// The chunk bar of bar i by the rule: its prices, and the signal of its
// context when it has one.
ChunkBar expected_bar(const TradingSeries &series, const SignalTable &signals,
                      const SeriesClassifier &classifier, const AccountConstants &constants,
                      size_t i) {
  ChunkBar bar = {};
  bar.entry_mean = NAN;
  bar.bid = series.close[i];
  bar.ask = series.close[i] + constants.spread;
  if (i < 2 || series.week_hour[i] == NO_WEEK_HOUR) return bar;
  int oldest = classify_series_bar(series, i - 2, classifier);
  int middle = classify_series_bar(series, i - 1, classifier);
  int newest = classify_series_bar(series, i, classifier);
  const SignalEntry &entry =
      signals.entries[signal_index(series.week_hour[i], oldest, middle, newest)];
  bar.mean = entry.mean;
  bool may_enter = entry.present && !(oldest == middle && middle == newest);
  bar.entry_mean = may_enter ? fabs(entry.mean) : NAN;
  bar.count = entry.count;
  bar.has_signal = entry.present;
  bar.may_enter = may_enter;
  return bar;
}

bool same_bar(const ChunkBar &a, const ChunkBar &b) {
  return bits_of(a.bid) == bits_of(b.bid) && bits_of(a.ask) == bits_of(b.ask) &&
         bits_of(a.mean) == bits_of(b.mean) && bits_of(a.entry_mean) == bits_of(b.entry_mean) &&
         a.count == b.count && a.has_signal == b.has_signal && a.may_enter == b.may_enter;
}

// Ranked and unranked series of random bars, some outside the tables,
// resolved in chunks of random lengths, whole or lazily.
TEST(LaneSignals, ResolvedChunksFollowTheRuleBarByBar) {
  std::mt19937_64 rng(2112);
  const AccountConstants constants;
  for (int r = 0; r < 120; ++r) {
    std::vector<BarInput> inputs = random_bars(rng, rng() % 700, 1.2, 0.0001);
    for (BarInput &input : inputs) {
      if (rng() % 11 == 0) input.weekday = rng() % 2 == 0 ? 0 : 6;
      if (rng() % 13 == 0) input.hour = 24;
    }
    ListPtr list(new_bar_list(inputs));
    double t_small = 0.00005 + unit(rng) * 0.002;
    double t_large = t_small + 0.0001 + unit(rng) * 0.008;
    std::vector<double> thresholds = {t_small, t_large};
    // More thresholds than a byte can rank leave the bodies unranked.
    size_t extra = r % 3 == 0 ? 300 : rng() % 20;
    for (size_t k = 0; k < extra; ++k) thresholds.push_back(unit(rng) * 0.01);
    TradingSeries series = make_trading_series(*list, thresholds);
    ASSERT_EQ(series.ranked, extra != 300);
    SeriesClassifier classifier = make_series_classifier(series, t_small, t_large);
    std::unique_ptr<SignalTable> signals = random_signals(rng);
    auto lane_signals = std::make_unique<LaneSignals>();
    fill_lane_signals(*signals, lane_signals.get());

    ClassHistory history;
    std::vector<ChunkBar> chunk(64);
    std::vector<double> entry_means(64);
    std::vector<uint16_t> contexts(64);
    size_t total = series.close.size();
    for (size_t first = 0; first < total;) {
      size_t length = std::min(total - first, size_t{1} + rng() % 64);
      // Chunks resolved whole and lazily in turn; a lazy one is completed in
      // random steps onwards, some bars gone past, and each completed bar
      // checked.
      std::vector<bool> complete(length, true);
      if (rng() % 2 == 0) {
        resolve_chunk(series, *lane_signals, classifier, constants, first, length, &history,
                      chunk.data());
      } else {
        ChunkSource source;
        resolve_chunk_entries(series, *lane_signals, classifier, constants, first, length,
                              &history, entry_means.data(), contexts.data(), &source);
        const ChunkBars bars = {length, chunk.data(), &source, entry_means.data()};
        for (size_t i = 0; i < length; ++i) {
          ASSERT_EQ(bits_of(entry_means[i]),
                    bits_of(expected_bar(series, *signals, classifier, constants, first + i)
                                .entry_mean))
              << "run " << r << ", bar " << first + i;
          ASSERT_EQ(chunk_bar_has_signal(bars, i),
                    expected_bar(series, *signals, classifier, constants, first + i).has_signal);
        }
        for (size_t from = 0; from < length;) {
          const size_t skip = rng() % 3 == 0 ? rng() % 4 : 0;
          for (size_t i = from; i < std::min(length, from + skip); ++i) complete[i] = false;
          from = std::min(length, from + skip);
          const size_t to = std::min(length, from + 1 + rng() % 8);
          complete_bars(bars, from, to);
          from = to;
        }
      }
      for (size_t i = 0; i < length; ++i) {
        if (!complete[i]) continue;
        ASSERT_TRUE(same_bar(chunk[i], expected_bar(series, *signals, classifier, constants,
                                                    first + i)))
            << "run " << r << ", bar " << first + i << " of " << total;
      }
      first += length;
    }
  }
}

}  // namespace
