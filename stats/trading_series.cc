#include "stats/trading_series.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "common/worker_threads.h"

namespace {

// Bars a range holds at least when a series is filled on several threads.
constexpr size_t MIN_RANGE_BARS = 1 << 12;
// Ranges a thread by default, so that a thread that lost its processor for a
// while holds back no more than its range.
constexpr size_t RANGES_PER_THREAD = 4;

// Calls fill(first, last) for equal ranges of [0, count), on up to `threads`
// threads, each taking the next range left.
template <typename Fill>
void fill_in_ranges(size_t count, unsigned threads, const Fill &fill) {
  size_t ranges = std::clamp<size_t>(count / MIN_RANGE_BARS, 1,
                                     std::max(threads, 1u) * RANGES_PER_THREAD);
  run_tasks_on_threads(
      ranges, [&](size_t range) { fill(count * range / ranges, count * (range + 1) / ranges); },
      threads);
}

}  // namespace

TradingSeries make_trading_series(const BarColumns &bars, const std::vector<double> &thresholds,
                                  unsigned threads, SeriesMoves *moves) {
  TradingSeries series;
  for (double threshold : thresholds) {
    if (std::isnan(threshold)) abort();
    series.levels.push_back(threshold);
    series.levels.push_back(-threshold);
  }
  std::sort(series.levels.begin(), series.levels.end());
  series.levels.erase(std::unique(series.levels.begin(), series.levels.end()),
                      series.levels.end());
  series.ranked = series.levels.size() <= MAX_SERIES_LEVELS;
  if (!series.ranked) series.levels.clear();

  size_t count = column_bar_count(bars);
  series.close.resize(count);
  series.week_hour.resize(count);
  if (series.ranked) {
    series.rank.resize(count);
  } else {
    series.body.resize(count);
  }
  if (moves != nullptr) {
    moves->amount.resize(count);
    moves->side.resize(count);
  }
  const double *levels_begin = series.levels.data();
  const double *levels_end = levels_begin + series.levels.size();
  if (series.ranked) series.rank_held.assign(RANK_COUNT, 0);
  std::mutex held_mutex;
  fill_in_ranges(count, threads, [&](size_t first, size_t last) {
    if (first == last) return;
    uint8_t held[RANK_COUNT] = {};
    // The close before the range's first bar, for its move.
    double previous_close = first == 0 ? 0.0 : bars.close[first - 1];
    for (size_t i = first; i < last; ++i) {
      double close = bars.close[i];
      double body = close - bars.open[i];
      series.close[i] = close;
      series.week_hour[i] = week_hour(bars.weekday[i], bars.hour[i]);
      if (!series.ranked) {
        series.body[i] = body;
      } else if (std::isnan(body)) {
        // No comparison holds: neither "above" nor "below" any level.
        series.rank[i] = NAN_RANK;
        held[NAN_RANK] = 1;
      } else {
        const double *found = std::lower_bound(levels_begin, levels_end, body);
        bool equal = found != levels_end && *found == body;
        uint16_t rank = static_cast<uint16_t>(2 * (found - levels_begin) + (equal ? 1 : 0));
        series.rank[i] = rank;
        held[rank] = 1;
      }
      if (moves != nullptr) {
        SampleMove move =
            i == 0 ? SampleMove{MoveSide::UNCHANGED, 0.0} : sample_move(close, previous_close);
        moves->amount[i] = move.amount;
        moves->side[i] = move.side;
      }
      previous_close = close;
    }
    if (!series.ranked) return;
    std::lock_guard<std::mutex> lock(held_mutex);
    for (size_t rank = 0; rank < RANK_COUNT; ++rank) series.rank_held[rank] |= held[rank];
  });
  return series;
}

TradingSeries make_trading_series(const BarList &bars, const std::vector<double> &thresholds,
                                  unsigned threads, SeriesMoves *moves) {
  return make_trading_series(bar_columns_from_list(bars), thresholds, threads, moves);
}

SeriesMoves series_moves(const TradingSeries &series) {
  size_t count = series.close.size();
  SeriesMoves moves;
  moves.amount.resize(count);
  moves.side.resize(count);
  for (size_t bar = 0; bar < count; ++bar) {
    SampleMove move = bar == 0 ? SampleMove{MoveSide::UNCHANGED, 0.0}
                               : sample_move(series.close[bar], series.close[bar - 1]);
    moves.amount[bar] = move.amount;
    moves.side[bar] = move.side;
  }
  return moves;
}

SeriesClassifier make_series_classifier(const TradingSeries &series, double t_small,
                                        double t_large) {
  // With distinct ascending levels and X among them, body > X holds exactly
  // when every level up to X lies below the body, and body < X exactly when
  // no level at or below the body reaches X.
  auto index_of = [&](double x) {
    auto found = std::lower_bound(series.levels.begin(), series.levels.end(), x);
    if (found == series.levels.end() || *found != x) abort();  // not a threshold of the series
    return static_cast<int>(found - series.levels.begin());
  };
  SeriesClassifier classifier = {};
  classifier.t_small = t_small;
  classifier.t_large = t_large;
  classifier.ranked = series.ranked;
  if (!classifier.ranked) return classifier;
  int large_up = index_of(t_large) + 1;     // below >= this: body > t_large
  int small_up = index_of(t_small) + 1;     // below >= this: body > t_small
  int large_down = index_of(-t_large);      // at_or_below <= this: body < -t_large
  int small_down = index_of(-t_small);      // at_or_below <= this: body < -t_small
  for (int rank = 0; rank < static_cast<int>(RANK_COUNT); ++rank) {
    int below = rank / 2;
    int at_or_below = below + rank % 2;
    classifier.of_rank[rank] = below >= large_up         ? bar_class::STRONG_UP
                               : below >= small_up       ? bar_class::UP
                               : at_or_below <= large_down ? bar_class::STRONG_DOWN
                               : at_or_below <= small_down ? bar_class::DOWN
                                                           : bar_class::FLAT;
  }
  // A body that is not a number is above and below no level.
  classifier.of_rank[NAN_RANK] = bar_class::FLAT;
  return classifier;
}
