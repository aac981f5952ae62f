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

using ChunkFunction = void (*)(const ChunkBars &, LaneBlock *);

ChunkFunction select_kernel() {
  return __builtin_cpu_supports("avx2") ? run_lane_chunk_avx2 : run_lane_chunk_sse2;
}

const ChunkFunction CHUNK_KERNEL = select_kernel();

// Resolves bars [first, first + length) of the series: prices, margins and
// the signal of each bar under the thresholds.
void resolve_chunk(const TradingSeries &series, const SignalTable &signals,
                   const SeriesClassifier &classifier, size_t first, size_t length,
                   ClassHistory *history, ChunkBar *chunk) {
  for (size_t i = 0; i < length; ++i) {
    size_t bar = first + i;
    ChunkBar &b = chunk[i];
    b.bid = series.close[bar];
    b.ask = series.close[bar] + SPREAD;
    b.margin_long = b.bid * POSITION_SIZE / MARGIN_DIVISOR;
    b.margin_short = b.ask * POSITION_SIZE / MARGIN_DIVISOR;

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

// The lanes' state, one array per field.
struct LaneStorage {
  std::vector<double> balance, equity, min_equity, max_equity, max_drawdown;
  std::vector<double> gross_profit, gross_loss, entry_price;
  std::vector<int64_t> trades, is_long, is_short;
  std::vector<double> neg_sl, tp, tmeo, tmec, neg_tmec, tcto;
  std::vector<uint8_t> stopped;
  std::vector<Account> accounts;
};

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
  if (series.levels.size() > MAX_SERIES_LEVELS) abort();

  uint64_t count = bar_count(bars);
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
  SeriesClassifier classifier;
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
                        Account *accounts) {
  size_t padded = (count + LANE_WIDTH - 1) / LANE_WIDTH * LANE_WIDTH;
  LaneStorage s;
  s.balance.assign(padded, START_BALANCE);
  s.equity.assign(padded, START_BALANCE);
  s.min_equity.assign(padded, START_BALANCE);
  s.max_equity.assign(padded, START_BALANCE);
  s.max_drawdown.assign(padded, 0.0);
  s.gross_profit.assign(padded, 0.0);
  s.gross_loss.assign(padded, 0.0);
  s.trades.assign(padded, 0);
  s.entry_price.assign(padded, 0.0);
  s.is_long.assign(padded, 0);
  s.is_short.assign(padded, 0);
  s.neg_sl.assign(padded, 0.0);
  s.tp.assign(padded, 0.0);
  s.tmeo.assign(padded, NAN);  // padding lanes never open a position
  s.tmec.assign(padded, 0.0);
  s.neg_tmec.assign(padded, 0.0);
  s.tcto.assign(padded, 0.0);
  s.stopped.assign(padded, 0);
  s.accounts.resize(padded);
  for (size_t lane = 0; lane < count; ++lane) {
    s.neg_sl[lane] = -lanes[lane].sl;
    s.tp[lane] = lanes[lane].tp;
    s.tmeo[lane] = lanes[lane].tmeo;
    s.tmec[lane] = lanes[lane].tmec;
    s.neg_tmec[lane] = -lanes[lane].tmec;
    s.tcto[lane] = static_cast<double>(lanes[lane].tcto);
  }
  LaneBlock block = {padded,
                     s.balance.data(), s.equity.data(), s.min_equity.data(),
                     s.max_equity.data(), s.max_drawdown.data(), s.gross_profit.data(),
                     s.gross_loss.data(), s.entry_price.data(), s.trades.data(),
                     s.is_long.data(), s.is_short.data(), s.neg_sl.data(), s.tp.data(),
                     s.tmeo.data(), s.tmec.data(), s.neg_tmec.data(), s.tcto.data(),
                     s.stopped.data(), s.accounts.data()};

  static thread_local ChunkBar chunk[CHUNK_BARS];
  SeriesClassifier classifier = make_series_classifier(series, t_small, t_large);
  ClassHistory history;
  size_t total = series.close.size();
  for (size_t first = 0; first < total; first += CHUNK_BARS) {
    size_t length = total - first < CHUNK_BARS ? total - first : CHUNK_BARS;
    resolve_chunk(series, signals, classifier, first, length, &history, chunk);
    ChunkBars bars = {length, chunk, first + length == total};
    CHUNK_KERNEL(bars, &block);
  }

  for (size_t lane = 0; lane < count; ++lane) {
    if (s.stopped[lane]) {
      accounts[lane] = s.accounts[lane];
      continue;
    }
    Account &account = accounts[lane];
    account.balance = s.balance[lane];
    account.equity = s.equity[lane];
    account.min_equity = s.min_equity[lane];
    account.max_equity = s.max_equity[lane];
    account.drawdown = s.max_equity[lane] - s.equity[lane];
    account.max_drawdown = s.max_drawdown[lane];
    account.gross_profit = s.gross_profit[lane];
    account.gross_loss = s.gross_loss[lane];
    account.trades = static_cast<uint32_t>(s.trades[lane]);
  }
}

const char *lane_kernel_name() { return CHUNK_KERNEL == run_lane_chunk_avx2 ? "avx2" : "sse2"; }
