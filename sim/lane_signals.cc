#include "sim/lane_signals.h"

#include <cmath>
#include <cstring>

#include "stats/bar_class.h"

namespace {

// The first context of LaneSignals of an hour of the week: that of its own
// row, or of the last one. A context's index is its row's first plus that of
// its classes in the first row, as signal_index combines them.
struct SignalRows {
  uint16_t first[256];
};

SignalRows signal_rows() {
  SignalRows rows = {};
  for (int at = 0; at < 256; ++at) {
    rows.first[at] = static_cast<uint16_t>(
        signal_index(static_cast<uint8_t>(at < WEEK_HOUR_COUNT ? at : WEEK_HOUR_COUNT), 0, 0, 0));
  }
  return rows;
}

const SignalRows SIGNAL_ROWS = signal_rows();
static_assert(WEEK_HOUR_COUNT < NO_WEEK_HOUR);

// A context's index fits the 16 bits a lazy chunk keeps of it.
static_assert((WEEK_HOUR_COUNT + 1) * PATTERN_COUNT <= UINT16_MAX + 1);

// A bar's signal is one copy of a LaneSignal, padding included.
static_assert(offsetof(ChunkBar, entry_mean) - offsetof(ChunkBar, mean) ==
                  offsetof(LaneSignal, entry_mean) - offsetof(LaneSignal, mean) &&
              offsetof(ChunkBar, count) - offsetof(ChunkBar, mean) ==
                  offsetof(LaneSignal, count) - offsetof(LaneSignal, mean) &&
              offsetof(ChunkBar, has_signal) - offsetof(ChunkBar, mean) ==
                  offsetof(LaneSignal, has_signal) - offsetof(LaneSignal, mean) &&
              offsetof(ChunkBar, may_enter) - offsetof(ChunkBar, mean) ==
                  offsetof(LaneSignal, may_enter) - offsetof(LaneSignal, mean) &&
              offsetof(LaneSignal, mean) == 0 &&
              sizeof(ChunkBar) - offsetof(ChunkBar, mean) == sizeof(LaneSignal));

// A bar's signal is one copy of a LaneSignal at its mean.
inline void set_bar(ChunkBar *bar, double close, double spread, const LaneSignal &signal) {
  bar->bid = close;
  bar->ask = close + spread;
  memcpy(&bar->mean, &signal, sizeof signal);
}

// Finds the context of bars [first, first + length) in turn, its index in
// LaneSignals, and hands each to set(i, context). The arrays are read through
// pointers of their own: the stores to a ChunkBar's bools may alias
// anything, and would reload a vector's.
template <bool RANKED, typename Set>
void resolve_contexts(const TradingSeries &series, const SeriesClassifier &classifier,
                      size_t first, size_t length, ClassHistory *history, Set set) {
  const uint8_t *week_hours = series.week_hour.data() + first;
  const uint16_t *ranks = series.rank.data() + first;
  const double *body = series.body.data() + first;
  auto class_of = [&](size_t i) -> size_t {
    return RANKED ? static_cast<size_t>(classify_rank(ranks[i], classifier))
                  : static_cast<size_t>(classify_body(body[i], classifier.t_small, classifier.t_large));
  };
  int two_back = history->two_back;
  int one_back = history->one_back;
  size_t i = 0;
  for (; i < length && two_back == -1; ++i) {
    set(i, SIGNAL_ROWS.first[NO_WEEK_HOUR]);
    two_back = one_back;
    one_back = static_cast<int>(class_of(i));
  }
  if (i < length) {
    // The classes of the bar before and of the two before: the context of
    // the first row they give with the next bar's class.
    size_t last_two = static_cast<size_t>(signal_index(0, 0, two_back, one_back));
    size_t newest = static_cast<size_t>(one_back);
    size_t before = static_cast<size_t>(two_back);
    for (; i < length; ++i) {
      size_t last = class_of(i);
      size_t pattern = last_two * CLASS_COUNT + last;
      set(i, SIGNAL_ROWS.first[week_hours[i]] + pattern);
      last_two = newest * CLASS_COUNT + last;
      before = newest;
      newest = last;
    }
    two_back = static_cast<int>(before);
    one_back = static_cast<int>(newest);
  }
  history->two_back = two_back;
  history->one_back = one_back;
}

template <bool RANKED>
void resolve_bars(const TradingSeries &series, const LaneSignals &signals,
                  const SeriesClassifier &classifier, const AccountConstants &constants,
                  size_t first, size_t length, ClassHistory *history, ChunkBar *chunk) {
  const double *close = series.close.data() + first;
  const LaneSignal *of = signals.of;
  const double spread = constants.spread;
  resolve_contexts<RANKED>(series, classifier, first, length, history,
                           [&](size_t i, size_t context) {
                             set_bar(&chunk[i], close[i], spread, of[context]);
                           });
}

template <bool RANKED>
void resolve_entries(const TradingSeries &series, const LaneSignals &signals,
                     const SeriesClassifier &classifier, size_t first, size_t length,
                     ClassHistory *history, double *entry_means, uint16_t *contexts) {
  const double *entry_mean = signals.entry_mean;
  resolve_contexts<RANKED>(series, classifier, first, length, history,
                           [&](size_t i, size_t context) {
                             contexts[i] = static_cast<uint16_t>(context);
                             entry_means[i] = entry_mean[context];
                           });
}

}  // namespace

void fill_lane_signals(const SignalTable &signals, LaneSignals *lane_signals) {
  for (int hour = 0; hour <= WEEK_HOUR_COUNT; ++hour) {
    for (int oldest = 0; oldest < CLASS_COUNT; ++oldest) {
      for (int middle = 0; middle < CLASS_COUNT; ++middle) {
        for (int newest = 0; newest < CLASS_COUNT; ++newest) {
          const uint8_t week_hour = static_cast<uint8_t>(hour);
          LaneSignal &signal = lane_signals->of[signal_index(week_hour, oldest, middle, newest)];
          if (hour == WEEK_HOUR_COUNT) {
            // Every rule is off, and the mean is never read.
            signal = {0.0, NAN, 0, false, false};
            lane_signals->entry_mean[signal_index(week_hour, oldest, middle, newest)] = NAN;
            continue;
          }
          const SignalEntry &entry = signals.entries[signal_index(week_hour, oldest, middle, newest)];
          bool three_equal = newest == middle && middle == oldest;
          bool may_enter = entry.present && !three_equal;
          signal = {entry.mean, may_enter ? fabs(entry.mean) : NAN, entry.count, entry.present,
                    may_enter};
          lane_signals->entry_mean[signal_index(week_hour, oldest, middle, newest)] =
              signal.entry_mean;
        }
      }
    }
  }
}

void resolve_chunk(const TradingSeries &series, const LaneSignals &signals,
                   const SeriesClassifier &classifier, const AccountConstants &constants,
                   size_t first, size_t length, ClassHistory *history, ChunkBar *chunk) {
  if (classifier.ranked) {
    resolve_bars<true>(series, signals, classifier, constants, first, length, history, chunk);
  } else {
    resolve_bars<false>(series, signals, classifier, constants, first, length, history, chunk);
  }
}

void resolve_chunk_entries(const TradingSeries &series, const LaneSignals &signals,
                           const SeriesClassifier &classifier, const AccountConstants &constants,
                           size_t first, size_t length, ClassHistory *history,
                           double *entry_means, uint16_t *contexts, ChunkSource *source) {
  if (classifier.ranked) {
    resolve_entries<true>(series, signals, classifier, first, length, history, entry_means,
                          contexts);
  } else {
    resolve_entries<false>(series, signals, classifier, first, length, history, entry_means,
                           contexts);
  }
  *source = {&signals, contexts, series.close.data() + first, constants.spread, 0};
}

void complete_chunk_bars(const ChunkBars &chunk, size_t first, size_t end) {
  ChunkSource &source = *chunk.lazy;
  if (first < source.complete) first = source.complete;
  for (size_t i = first; i < end; ++i) {
    set_bar(&chunk.bars[i], source.close[i], source.spread,
            source.signals->of[source.contexts[i]]);
  }
  if (end > source.complete) source.complete = end;
}

bool chunk_bar_has_signal(const ChunkBars &chunk, size_t i) {
  if (chunk.lazy == nullptr) return chunk.bars[i].has_signal;
  return chunk.lazy->signals->of[chunk.lazy->contexts[i]].has_signal;
}
