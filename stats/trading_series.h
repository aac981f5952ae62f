// The compact copy of a load's bars that the fast table build and the lane
// backtests read: flat arrays of what they need of each bar, the moves of
// its bars, and the classes of its bars under any pair of its thresholds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bars/bar_columns.h"
#include "bars/bar_list.h"
#include "common/uninitialised_vector.h"
#include "stats/bar_class.h"
#include "stats/context_tables.h"

// What the statistics and backtests read of the bars of a load, flat and
// compact: the close, the hour of the week (week_hour), and the body's place
// among `levels`, every class threshold the series will be used with and its
// negation. Where the body lies among the levels decides each of
// classify_body's comparisons exactly, so a bar's class under any pair of
// those thresholds comes from two bytes instead of the body itself. A grid
// with more thresholds than a byte can rank keeps the bodies instead.
struct TradingSeries {
  UninitialisedVector<double> close;
  UninitialisedVector<uint8_t> week_hour;     // NO_WEEK_HOUR outside the tables
  UninitialisedVector<uint8_t> below;         // levels strictly below the body
  UninitialisedVector<uint8_t> at_or_below;   // levels at or below the body
  bool ranked = true;                         // the bodies are ranked among the levels
  std::vector<double> levels;                 // ascending and distinct, when ranked
  UninitialisedVector<double> body;           // close - open, when not ranked
};

constexpr size_t MAX_SERIES_LEVELS = 254;

// What every table build over a series shares: each bar's move from the bar
// before it, as sample_move gives it (the first bar's is unused).
struct SeriesMoves {
  UninitialisedVector<double> amount;
  UninitialisedVector<MoveSide> side;
};

// The series of a load's columns for the given class thresholds (none of
// them NaN): ranked when they make at most MAX_SERIES_LEVELS levels, else
// with bodies; long columns are filled on up to `threads` threads. When moves
// is given, the bars' moves are found in the same pass, as series_moves finds
// them.
TradingSeries make_trading_series(const BarColumns &bars, const std::vector<double> &thresholds,
                                  unsigned threads = 1, SeriesMoves *moves = nullptr);

// The same series of a list, through its columns (bar_columns_from_list).
TradingSeries make_trading_series(const BarList &bars, const std::vector<double> &thresholds,
                                  unsigned threads = 1, SeriesMoves *moves = nullptr);

// The moves of a series' bars, one after the other: the reference that the
// moves make_trading_series finds are tested against.
SeriesMoves series_moves(const TradingSeries &series);

// A bar's class under t_small and t_large, both among the series' thresholds:
// the class classify_body gives the bar's body. For a ranked series the
// class comes from two tables, in classify_body's order: the rising classes
// by `below` (body > t_large, body > t_small), else the others by
// `at_or_below` (body < -t_large, body < -t_small, else FLAT).
constexpr uint8_t NOT_RISING = 0xFF;

struct SeriesClassifier {
  bool ranked;                 // the series ranks its bodies
  uint8_t rising[256];         // STRONG_UP, UP or NOT_RISING, by `below`
  uint8_t falling[256];        // STRONG_DOWN, DOWN or FLAT, by `at_or_below`
  double t_small;              // for an unranked series
  double t_large;
};

// Aborts when the series is ranked and a threshold is not among its own.
SeriesClassifier make_series_classifier(const TradingSeries &series, double t_small,
                                        double t_large);

// The class of a bar whose body has these ranks.
inline BarClass classify_ranks(uint8_t below, uint8_t at_or_below,
                               const SeriesClassifier &classifier) {
  uint8_t rising = classifier.rising[below];
  uint8_t other = classifier.falling[at_or_below];
  return static_cast<BarClass>(rising != NOT_RISING ? rising : other);
}

inline BarClass classify_ranked_bar(const TradingSeries &series, size_t bar,
                                    const SeriesClassifier &classifier) {
  return classify_ranks(series.below[bar], series.at_or_below[bar], classifier);
}

inline BarClass classify_series_bar(const TradingSeries &series, size_t bar,
                                    const SeriesClassifier &classifier) {
  if (!classifier.ranked) {
    return classify_body(series.body[bar], classifier.t_small, classifier.t_large);
  }
  return classify_ranked_bar(series, bar, classifier);
}
