// Many backtests of one threshold pair at once, with results bit for bit
// those of simulate_backtest.
//
// All backtests of a threshold pair share the classes of the traded bars and
// so the signal of every bar. They are resolved once per chunk of bars into
// flat arrays, and the backtests then walk each chunk together as lanes (see
// lane_kernel): those holding a position side by side in vectors, with the
// same double operations in the same order as the straightforward walk, the
// flat ones waiting for a bar where their entry rule holds. The vector code
// is chosen at run time for the processor (AVX2 where present, SSE2
// otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bars/bar_list.h"
#include "sim/backtest.h"
#include "sim/lane_kernel.h"
#include "stats/bar_class.h"
#include "stats/context_tables.h"

// A vector whose resize leaves new elements uninitialised, for arrays that
// are filled whole on several threads: filling them with zeros first would
// map in every page on the thread that sizes them.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept {}
  template <typename U>
  void construct(U *at) noexcept {
    ::new (static_cast<void *>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U *at, Args &&...args) {
    ::new (static_cast<void *>(at)) U(std::forward<Args>(args)...);
  }
};
template <typename T>
using FilledVector = std::vector<T, UninitialisedAllocator<T>>;

// What the statistics and backtests read of the bars of a list, flat and
// compact: the close, the weekday and hour as a context slot, and the body's
// place among `levels`, every class threshold the series will be used with
// and its negation. Where the body lies among the levels decides each of
// classify_body's comparisons exactly, so a bar's class under any pair of
// those thresholds comes from two bytes instead of the body itself. A grid
// with more thresholds than a byte can rank keeps the bodies instead.
struct TradingSeries {
  FilledVector<double> close;
  FilledVector<uint8_t> slot;
  FilledVector<uint8_t> below;         // levels strictly below the body
  FilledVector<uint8_t> at_or_below;   // levels at or below the body
  bool ranked = true;                  // the bodies are ranked among the levels
  std::vector<double> levels;          // ascending and distinct, when ranked
  FilledVector<double> body;           // close - open, when not ranked
};

constexpr size_t MAX_SERIES_LEVELS = 254;

// What every table build over a series shares: each bar's move from the bar
// before it, as sample_move gives it (the first bar's is unused).
struct SeriesMoves {
  FilledVector<double> amount;
  FilledVector<MoveSide> side;
};

// The series of a list for the given class thresholds (none of them NaN):
// ranked when they make at most MAX_SERIES_LEVELS levels, else with bodies;
// a long list is filled on up to `threads` threads. When moves is given, the
// bars' moves are found in the same pass, as series_moves finds them.
TradingSeries make_trading_series(const BarList &bars, const std::vector<double> &thresholds,
                                  unsigned threads = 1, SeriesMoves *moves = nullptr);

// The moves of a series' bars, one after the other.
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

// build_stats over the flat series of a list and its moves: the same tables,
// bit for bit, with the classes under t_small and t_large.
void build_stats_fast(ContextTables *tables, const TradingSeries &series,
                      const SeriesMoves &moves, double t_small, double t_large);

// The parameters that differ between the lanes of one run.
struct LaneParams {
  double sl;
  double tp;
  double tmeo;
  double tmec;
  uint32_t tcto;
};

// Runs one backtest per lane over the series and writes each lane's final
// account, and when paths is given each lane's path (RunPath). The signals
// come from a table built for the lanes' common tctc;
// the thresholds, among the series' own, classify the traded bars. Gives the accounts that
// simulate_backtest gives with the same parameters and tables.
void run_lane_backtests(const TradingSeries &series, const SignalTable &signals,
                        double t_small, double t_large, const LaneParams *lanes, size_t count,
                        const AccountConstants &constants, Account *accounts,
                        RunPath *paths = nullptr);

// The same backtests through a given copy of the walk, over chunks of
// chunk_bars bars: lets tests check every copy, and chunks of any length.
using LaneChunkFunction = void (*)(const ChunkBars &, LaneBlock *);
void run_lane_backtests_on(LaneChunkFunction kernel, size_t chunk_bars,
                           const TradingSeries &series, const SignalTable &signals,
                           double t_small, double t_large, const LaneParams *lanes,
                           size_t count, const AccountConstants &constants, Account *accounts,
                           RunPath *paths = nullptr);

// Name of the copy of the walk in use ("avx2" or "sse2").
const char *lane_kernel_name();
