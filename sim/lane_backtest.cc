#include "sim/lane_backtest.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sim/lane_kernel.h"
#include "stats/bar_class.h"

namespace {

// Bars resolved at a time: small enough that a chunk's arrays stay in the
// first-level cache while every block of lanes walks them.
constexpr size_t CHUNK_BARS = 256;

// Class history of the traded bars, carried from chunk to chunk.
struct ClassHistory {
  int prev2_class = -1;
  int prev_class = -1;
  int last_class = -1;
};

LaneChunkFunction select_kernel() {
  return __builtin_cpu_supports("avx2") ? run_lane_chunk_avx2 : run_lane_chunk_sse2;
}

const LaneChunkFunction CHUNK_KERNEL = select_kernel();

// Resolves bars [first, first + length) of the series: prices, margins and
// the signal of each bar under the thresholds.
void resolve_chunk(const TradingSeries &series, const SignalTable &signals,
                   const SeriesClassifier &classifier, const AccountConstants &constants,
                   size_t first, size_t length, ClassHistory *history, ChunkBar *chunk) {
  for (size_t i = 0; i < length; ++i) {
    size_t bar = first + i;
    ChunkBar &b = chunk[i];
    b.bid = series.close[bar];
    b.ask = series.close[bar] + constants.spread;
    b.margin_long = b.bid * constants.position_size / constants.margin_divisor;
    b.margin_short = b.ask * constants.position_size / constants.margin_divisor;

    history->prev2_class = history->prev_class;
    history->prev_class = history->last_class;
    history->last_class = classify_series_bar(series, bar, classifier);

    // A bar without a signal has every rule masked off; its mean is never read.
    b.mean = 0.0;
    b.abs_mean = 0.0;
    b.count = 0.0;
    b.open_price = b.bid;
    b.has_signal = 0;
    b.may_enter = 0;
    b.goes_long = 0;
    uint8_t slot = series.slot[bar];
    if (history->prev2_class == -1 || slot == NO_CONTEXT_SLOT) continue;
    const SignalEntry &entry = signals.entries[signal_index(
        slot, history->prev2_class, history->prev_class, history->last_class)];
    if (!entry.present) continue;
    bool three_equal = history->last_class == history->prev_class &&
                       history->prev_class == history->prev2_class;
    bool goes_long = entry.mean > 0.0;
    b.mean = entry.mean;
    b.abs_mean = fabs(entry.mean);
    b.count = static_cast<double>(entry.count);
    b.open_price = goes_long ? b.ask : b.bid;
    b.has_signal = -1;
    b.may_enter = three_equal ? 0 : -1;
    b.goes_long = goes_long ? -1 : 0;
  }
}

}  // namespace

TradingSeries make_trading_series(const BarList &bars, const std::vector<double> &thresholds) {
  TradingSeries series;
  for (double threshold : thresholds) {
    if (std::isnan(threshold)) abort();
    series.levels.push_back(threshold);
    series.levels.push_back(-threshold);
  }
  std::sort(series.levels.begin(), series.levels.end());
  series.levels.erase(std::unique(series.levels.begin(), series.levels.end()),
                      series.levels.end());

  uint64_t count = bar_count(bars);
  if (series.levels.size() > MAX_SERIES_LEVELS) {
    series.ranked = false;
    series.levels.clear();
    series.close.reserve(count);
    series.slot.reserve(count);
    series.body.reserve(count);
    for (const Bar *bar = bars.first; bar != nullptr; bar = bar->next) {
      series.close.push_back(bar->close);
      series.slot.push_back(context_slot(bar->time.tm_wday, bar->time.tm_hour));
      series.body.push_back(bar->close - bar->open);
    }
    return series;
  }
  series.close.reserve(count);
  series.slot.reserve(count);
  series.below.reserve(count);
  series.at_or_below.reserve(count);
  const double *levels_begin = series.levels.data();
  const double *levels_end = levels_begin + series.levels.size();
  for (const Bar *bar = bars.first; bar != nullptr; bar = bar->next) {
    double body = bar->close - bar->open;
    series.close.push_back(bar->close);
    series.slot.push_back(context_slot(bar->time.tm_wday, bar->time.tm_hour));
    if (std::isnan(body)) {
      // No comparison holds: neither "above" nor "below" any level.
      series.below.push_back(0);
      series.at_or_below.push_back(UINT8_MAX);
      continue;
    }
    series.below.push_back(
        static_cast<uint8_t>(std::lower_bound(levels_begin, levels_end, body) - levels_begin));
    series.at_or_below.push_back(
        static_cast<uint8_t>(std::upper_bound(levels_begin, levels_end, body) - levels_begin));
  }
  return series;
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
  classifier.large_up = index_of(t_large) + 1;
  classifier.small_up = index_of(t_small) + 1;
  classifier.large_down = index_of(-t_large);
  classifier.small_down = index_of(-t_small);
  return classifier;
}

void build_stats_fast(ContextTables *tables, const TradingSeries &series, double t_small,
                      double t_large) {
  SeriesClassifier classifier = make_series_classifier(series, t_small, t_large);
  memset(tables, 0, sizeof *tables);
  int one_back = -1, two_back = -1, three_back = -1;
  int current = -1;
  size_t count = series.close.size();
  for (size_t bar = 0; bar < count; ++bar) {
    three_back = two_back;
    two_back = one_back;
    one_back = current;
    current = classify_series_bar(series, bar, classifier);
    uint8_t slot = series.slot[bar];
    if (three_back == -1 || slot == NO_CONTEXT_SLOT) continue;
    StatCell *cells[CONTEXT_CELL_COUNT];
    context_cells(tables, slot / HOUR_COUNT + 1, slot % HOUR_COUNT, three_back, two_back,
                  one_back, cells);
    for (StatCell *cell : cells) add_sample(cell, series.close[bar], series.close[bar - 1]);
  }
}

void run_lane_backtests(const TradingSeries &series, const SignalTable &signals,
                        double t_small, double t_large, const LaneParams *lanes, size_t count,
                        const AccountConstants &constants, Account *accounts, RunPath *paths) {
  run_lane_backtests_on(CHUNK_KERNEL, CHUNK_BARS, series, signals, t_small, t_large, lanes, count,
                        constants, accounts, paths);
}

void run_lane_backtests_on(LaneChunkFunction kernel, size_t chunk_bars,
                           const TradingSeries &series, const SignalTable &signals,
                           double t_small, double t_large, const LaneParams *lanes,
                           size_t count, const AccountConstants &constants, Account *accounts,
                           RunPath *paths) {
  size_t vectors = (count + LANE_WIDTH - 1) / LANE_WIDTH;
  std::vector<LaneState> state(vectors);
  std::vector<LaneRules> rules(vectors);
  std::vector<Account> stop_accounts(vectors * LANE_WIDTH);
  for (size_t lane = 0; lane < vectors * LANE_WIDTH; ++lane) {
    LaneState &v = state[lane / LANE_WIDTH];
    LaneRules &r = rules[lane / LANE_WIDTH];
    size_t j = lane % LANE_WIDTH;
    v.balance[j] = constants.start_balance;
    v.equity[j] = constants.start_balance;
    v.min_equity[j] = constants.start_balance;
    v.max_equity[j] = constants.start_balance;
    v.max_drawdown[j] = 0.0;
    v.gross_profit[j] = 0.0;
    v.gross_loss[j] = 0.0;
    v.entry_price[j] = 0.0;
    v.trades[j] = 0;
    v.is_long[j] = 0;
    v.is_short[j] = 0;
    v.stopped[j] = 0;
    if (lane >= count) {
      // Padding: a lane that never opens a position.
      v.least_open_mean[j] = NAN;
      r.stop_loss_floating[j] = 0.0;
      r.take_profit_floating[j] = 0.0;
      r.long_close_below[j] = 0.0;
      r.short_close_above[j] = 0.0;
      r.least_open_count[j] = 0.0;
      continue;
    }
    v.least_open_mean[j] = lanes[lane].tmeo;
    r.stop_loss_floating[j] = -lanes[lane].sl;
    r.take_profit_floating[j] = lanes[lane].tp;
    r.long_close_below[j] = lanes[lane].tmec;
    r.short_close_above[j] = -lanes[lane].tmec;
    r.least_open_count[j] = static_cast<double>(lanes[lane].tcto);
  }
  std::vector<LanePathState> path_state(paths != nullptr ? vectors : 0);
  for (LanePathState &path : path_state) {
    for (size_t j = 0; j < LANE_WIDTH; ++j) {
      path.last_equity[j] = constants.start_balance;
      path.return_sum[j] = path.return_sum2[j] = path.return_sum3[j] = path.return_sum4[j] = 0.0;
    }
  }
  LaneBlock block = {vectors, state.data(), rules.data(), &constants, stop_accounts.data(),
                     paths != nullptr ? path_state.data() : nullptr};

  // A recorded path takes each block's equity at the block's last bar: chunks
  // end there too.
  std::vector<ChunkBar> chunk(chunk_bars);
  SeriesClassifier classifier = make_series_classifier(series, t_small, t_large);
  ClassHistory history;
  size_t total = series.close.size();
  bool block_set[PATH_BLOCKS] = {};
  for (size_t first = 0; first < total;) {
    size_t length = total - first < chunk_bars ? total - first : chunk_bars;
    // The first bar past the block of `first`: the least i with
    // floor(i * PATH_BLOCKS / total) > path_block.
    size_t path_block = block_of_bar(first, total, PATH_BLOCKS);
    size_t block_end = ((path_block + 1) * total + PATH_BLOCKS - 1) / PATH_BLOCKS;
    if (paths != nullptr && first + length > block_end) length = block_end - first;
    resolve_chunk(series, signals, classifier, constants, first, length, &history,
                  chunk.data());
    ChunkBars bars = {length, chunk.data(), first + length == total};
    kernel(bars, &block);
    first += length;
    if (paths != nullptr && first == block_end) {
      for (size_t lane = 0; lane < count; ++lane) {
        const LaneState &v = state[lane / LANE_WIDTH];
        size_t j = lane % LANE_WIDTH;
        paths[lane].block_equity[path_block] =
            v.stopped[j] != 0 ? stop_accounts[lane].equity : v.equity[j];
      }
      block_set[path_block] = true;
    }
  }
  for (size_t lane = 0; paths != nullptr && lane < count; ++lane) {
    RunPath &path = paths[lane];
    const LanePathState &p = path_state[lane / LANE_WIDTH];
    size_t j = lane % LANE_WIDTH;
    path.return_sum = p.return_sum[j];
    path.return_sum2 = p.return_sum2[j];
    path.return_sum3 = p.return_sum3[j];
    path.return_sum4 = p.return_sum4[j];
    // Blocks without a bar repeat the block before them.
    double previous = constants.start_balance;
    for (size_t b = 0; b < PATH_BLOCKS; ++b) {
      if (!block_set[b]) path.block_equity[b] = previous;
      previous = path.block_equity[b];
    }
  }

  for (size_t lane = 0; lane < count; ++lane) {
    const LaneState &v = state[lane / LANE_WIDTH];
    size_t j = lane % LANE_WIDTH;
    if (v.stopped[j] != 0) {
      accounts[lane] = stop_accounts[lane];
      continue;
    }
    Account &account = accounts[lane];
    account.balance = v.balance[j];
    account.equity = v.equity[j];
    account.min_equity = v.min_equity[j];
    account.max_equity = v.max_equity[j];
    account.drawdown = v.max_equity[j] - v.equity[j];
    account.max_drawdown = v.max_drawdown[j];
    account.gross_profit = v.gross_profit[j];
    account.gross_loss = v.gross_loss[j];
    account.trades = static_cast<uint32_t>(v.trades[j]);
    account.stopped_out = false;
  }
}

const char *lane_kernel_name() { return CHUNK_KERNEL == run_lane_chunk_avx2 ? "avx2" : "sse2"; }
