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
// those thresholds comes from its rank (body_rank) through one table
// instead of from the body itself. A grid with more thresholds than a rank
// can place keeps the bodies instead.
struct TradingSeries {
  UninitialisedVector<double> close;
  UninitialisedVector<uint8_t> week_hour;     // NO_WEEK_HOUR outside the tables
  UninitialisedVector<uint16_t> rank;         // body_rank, when ranked
  std::vector<uint8_t> rank_held;             // by rank: 1 where a bar has it, when ranked
  bool ranked = true;                         // the bodies are ranked among the levels
  std::vector<double> levels;                 // ascending and distinct, when ranked
  UninitialisedVector<double> body;           // close - open, when not ranked
};

constexpr size_t MAX_SERIES_LEVELS = 254;

// A body's rank among ascending distinct levels: twice the number of levels
// strictly below it, plus one when it equals a level; NAN_RANK for a body
// that compares with none. Levels at or below the body are rank / 2 +
// rank % 2.
constexpr uint16_t NAN_RANK = 2 * MAX_SERIES_LEVELS + 1;
constexpr size_t RANK_COUNT = NAN_RANK + 1;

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
// class of every rank is found once, in classify_body's order: body >
// t_large, body > t_small by the levels strictly below the body, else body <
// -t_large, body < -t_small by those at or below it, else FLAT.
struct SeriesClassifier {
  bool ranked;                 // the series ranks its bodies
  uint8_t of_rank[RANK_COUNT]; // the class of a body of each rank
  double t_small;              // for an unranked series
  double t_large;
};

// Aborts when the series is ranked and a threshold is not among its own.
SeriesClassifier make_series_classifier(const TradingSeries &series, double t_small,
                                        double t_large);

// The class of a bar whose body has this rank.
inline BarClass classify_rank(uint16_t rank, const SeriesClassifier &classifier) {
  return static_cast<BarClass>(classifier.of_rank[rank]);
}

inline BarClass classify_ranked_bar(const TradingSeries &series, size_t bar,
                                    const SeriesClassifier &classifier) {
  return classify_rank(series.rank[bar], classifier);
}

inline BarClass classify_series_bar(const TradingSeries &series, size_t bar,
                                    const SeriesClassifier &classifier) {
  if (!classifier.ranked) {
    return classify_body(series.body[bar], classifier.t_small, classifier.t_large);
  }
  return classify_ranked_bar(series, bar, classifier);
}
