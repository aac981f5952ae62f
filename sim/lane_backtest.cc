#include "sim/lane_backtest.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include "sim/lane_events.h"
#include "sim/lane_kernel.h"
#include "stats/bar_class.h"

namespace {

// Bars resolved at a time: few enough that they stay in the first-level
// cache until the walk has read them.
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

// Resolves bars [first, first + length) of the series: prices and the
// signal of each bar under the thresholds, with the classes of a ranked
// series or of its bodies.
template <bool RANKED>
void resolve_bars(const TradingSeries &series, const SignalTable &signals,
                  const SeriesClassifier &classifier, const AccountConstants &constants,
                  size_t first, size_t length, ClassHistory *history, ChunkBar *chunk) {
  // Stands for the signal of a bar without a context: a bar without a signal
  // has every rule off, and its mean is never read.
  static const SignalEntry NO_SIGNAL = {0.0, 0, false};
  // The arrays are read through pointers of their own: the stores to a
  // ChunkBar's bools may alias anything, and would reload a vector's.
  const double *close = series.close.data() + first;
  const uint8_t *slots = series.slot.data() + first;
  const uint8_t *below = series.below.data() + first;
  const uint8_t *at_or_below = series.at_or_below.data() + first;
  const double *body = series.body.data() + first;
  const SignalEntry *entries = signals.entries;
  const double spread = constants.spread;
  int prev2_class = history->prev2_class;
  int prev_class = history->prev_class;
  int last_class = history->last_class;
  for (size_t i = 0; i < length; ++i) {
    ChunkBar &b = chunk[i];
    b.bid = close[i];
    b.ask = close[i] + spread;

    prev2_class = prev_class;
    prev_class = last_class;
    last_class = RANKED ? classify_ranks(below[i], at_or_below[i], classifier)
                        : classify_body(body[i], classifier.t_small, classifier.t_large);
    uint8_t slot = slots[i];
    const SignalEntry &entry =
        prev2_class == -1 || slot == NO_CONTEXT_SLOT
            ? NO_SIGNAL
            : entries[signal_index(slot, prev2_class, prev_class, last_class)];
    bool three_equal = last_class == prev_class && prev_class == prev2_class;
    b.mean = entry.mean;
    b.abs_mean = fabs(b.mean);
    b.count = entry.count;
    b.has_signal = entry.present;
    b.may_enter = entry.present && !three_equal;
  }
  history->prev2_class = prev2_class;
  history->prev_class = prev_class;
  history->last_class = last_class;
}

void resolve_chunk(const TradingSeries &series, const SignalTable &signals,
                   const SeriesClassifier &classifier, const AccountConstants &constants,
                   size_t first, size_t length, ClassHistory *history, ChunkBar *chunk) {
  if (classifier.ranked) {
    resolve_bars<true>(series, signals, classifier, constants, first, length, history, chunk);
  } else {
    resolve_bars<false>(series, signals, classifier, constants, first, length, history, chunk);
  }
}

bool class_before(const EntryClass &a, const EntryClass &b) {
  return a.tmeo < b.tmeo || (a.tmeo == b.tmeo && a.tcto < b.tcto);
}

bool same_class(const EntryClass &a, const EntryClass &b) {
  return a.tmeo == b.tmeo && a.tcto == b.tcto;
}

// The entry classes of the lanes: every distinct (tmeo, tcto) but those of a
// NaN tmeo, which the entry rule never reaches; by ascending tmeo.
std::vector<EntryClass> entry_classes(const LaneParams *lanes, size_t count) {
  std::vector<EntryClass> classes;
  for (size_t lane = 0; lane < count; ++lane) {
    if (std::isnan(lanes[lane].tmeo)) continue;
    classes.push_back({lanes[lane].tmeo, lanes[lane].tcto, 0, nullptr});
  }
  std::sort(classes.begin(), classes.end(), class_before);
  classes.erase(std::unique(classes.begin(), classes.end(), same_class), classes.end());
  return classes;
}

LaneRecord lane_record(const LaneParams &params, const AccountConstants &constants,
                       const std::vector<EntryClass> &classes) {
  LaneRecord record = {};
  record.account.balance = constants.start_balance;
  record.account.equity = constants.start_balance;
  record.account.min_equity = constants.start_balance;
  record.account.max_equity = constants.start_balance;
  record.last_equity = constants.start_balance;
  record.close_below = params.tmec;
  record.stop_loss_floating = -params.sl;
  record.take_profit_floating = params.tp;
  record.flat_exits = exit_by_distance(0.0, record.stop_loss_floating, record.take_profit_floating);
  record.entry_class = NO_ENTRY_CLASS;
  EntryClass key = {params.tmeo, params.tcto, 0, nullptr};
  auto found = std::lower_bound(classes.begin(), classes.end(), key, class_before);
  if (found != classes.end() && same_class(*found, key)) {
    record.entry_class = static_cast<uint32_t>(found - classes.begin());
  }
  return record;
}

struct alignas(LANE_VECTOR_BYTES) VectorSlots {
  double lane[LANE_WIDTH];
};

constexpr size_t SIDE_ARRAYS = 13;   // the doubles of an ActiveSide slot

// What a LaneBlock points into.
struct LaneWalk {
  std::vector<EntryClass> classes;
  std::vector<uint32_t> waiting;
  std::vector<LaneRecord> records;
  std::vector<VectorSlots> side_slots;
  std::vector<uint32_t> side_lanes;
  std::vector<uint32_t> events;
  std::vector<uint32_t> walked;
  LaneBlock block;
};

// Sets up the walk of `count` lanes over `bars` bars, every lane flat.
// Every lane's equity after the bar just walked, into paths[lane].block_equity[b]:
// a holding lane's from its slot, a flat lane's last mark, a stopped lane's
// at its stop-out.
void take_block_equity(const LaneBlock &block, size_t b, RunPath *paths) {
  for (uint32_t lane = 0; lane < block.lane_count; ++lane) {
    const LaneRecord &record = block.lanes[lane];
    if (record.status == LaneStatus::STOPPED) {
      paths[lane].block_equity[b] = block.accounts[lane].equity;
    } else if (record.status == LaneStatus::FLAT) {
      paths[lane].block_equity[b] = record.account.equity;
    }
  }
  for (const ActiveSide &side : block.sides) {
    for (size_t slot = 0; slot < side.count; ++slot) {
      paths[side.lane[slot]].block_equity[b] = side.last_equity[slot];
    }
  }
}

void set_up_walk(const LaneParams *lanes, size_t count, const AccountConstants &constants,
                 uint64_t bars, Account *accounts, LaneWalk *walk) {
  walk->classes = entry_classes(lanes, count);
  std::vector<uint32_t> class_start(walk->classes.size() + 1, 0);
  for (size_t lane = 0; lane < count; ++lane) {
    walk->records.push_back(lane_record(lanes[lane], constants, walk->classes));
    uint32_t entry_class = walk->records.back().entry_class;
    if (entry_class != NO_ENTRY_CLASS) class_start[entry_class + 1] += 1;
  }
  // Each class's list has room for all of its lanes.
  walk->waiting.resize(count);
  for (size_t c = 0; c < walk->classes.size(); ++c) {
    class_start[c + 1] += class_start[c];
    walk->classes[c].waiting = walk->waiting.data() + class_start[c];
  }

  // Each side's arrays have room for every lane and one inert vector more.
  const size_t vectors = count / LANE_WIDTH + 1;
  walk->side_slots.assign(2 * SIDE_ARRAYS * vectors, {NAN, NAN, NAN, NAN});
  walk->side_lanes.resize(2 * vectors * LANE_WIDTH);
  walk->events.resize(2 * vectors);
  walk->walked.resize(2 * vectors);
  LaneBlock &block = walk->block;
  block = {};
  for (int side = 0; side < 2; ++side) {
    double *field[SIDE_ARRAYS];
    for (size_t f = 0; f < SIDE_ARRAYS; ++f) {
      field[f] = walk->side_slots[(side * SIDE_ARRAYS + f) * vectors].lane;
    }
    block.sides[side] = {0,        field[0], field[1], field[2], field[3],
                         field[4], field[5], field[6], field[7],
                         field[8], {field[9], field[10], field[11], field[12]},
                         walk->side_lanes.data() + side * vectors * LANE_WIDTH, 0};
    block.events[side] = walk->events.data() + side * vectors;
    block.walked[side] = walk->walked.data() + side * vectors;
  }
  block.constants = &constants;
  block.lanes = walk->records.data();
  block.lane_count = count;
  block.classes = walk->classes.data();
  block.class_count = walk->classes.size();
  block.bars = bars;
  block.accounts = accounts;
}

// The first cell of each table among the tables' cells one table after the
// other, in context_cells' order.
struct TableStarts {
  size_t first[CONTEXT_CELL_COUNT + 1];
};

constexpr TableStarts table_starts() {
  ContextTables *none = nullptr;
  const size_t sizes[CONTEXT_CELL_COUNT] = {
      sizeof none->by_day_hour_3, sizeof none->by_day_hour_1, sizeof none->by_hour_2,
      sizeof none->by_day_2, sizeof none->by_pattern_3};
  TableStarts starts = {};
  for (int t = 0; t < CONTEXT_CELL_COUNT; ++t) {
    starts.first[t + 1] = starts.first[t] + sizes[t] / sizeof(StatCell);
  }
  return starts;
}

constexpr TableStarts TABLES = table_starts();
static_assert(TABLES.first[CONTEXT_CELL_COUNT] * sizeof(StatCell) == sizeof(ContextTables));

// The cells of the four tables that a sample's weekday and hour pick, among
// the tables' cells, with the classes left out; by context slot. A slot
// outside the tables has none.
constexpr uint16_t NO_CELLS = UINT16_MAX;

struct SlotCells {
  uint16_t by_slot_3;     // by_day_hour_3, or NO_CELLS
  uint16_t by_slot_1;     // by_day_hour_1
  uint16_t by_hour_2;
  uint16_t by_day_2;
};

struct SlotCellTable {
  SlotCells slot[256];
};

constexpr SlotCellTable slot_cell_table() {
  static_assert(TABLES.first[CONTEXT_CELL_COUNT] < NO_CELLS);
  SlotCellTable table = {};
  for (size_t slot = 0; slot < 256; ++slot) {
    table.slot[slot] = {NO_CELLS, 0, 0, 0};
    if (slot >= CONTEXT_SLOT_COUNT) continue;
    size_t day = slot / HOUR_COUNT;
    size_t hour = slot % HOUR_COUNT;
    table.slot[slot] = {
        static_cast<uint16_t>(TABLES.first[0] + slot * CLASS_COUNT * CLASS_COUNT * CLASS_COUNT),
        static_cast<uint16_t>(TABLES.first[1] + slot * CLASS_COUNT),
        static_cast<uint16_t>(TABLES.first[2] + hour * CLASS_COUNT * CLASS_COUNT),
        static_cast<uint16_t>(TABLES.first[3] + day * CLASS_COUNT * CLASS_COUNT)};
  }
  return table;
}

constexpr SlotCellTable SLOT_CELLS = slot_cell_table();

// The sums of every cell while a build runs: a rise's and a fall's of every
// cell (the rises' first), so that every sample adds to one without a
// branch. An unchanged sample adds its amount 0.0 to the rises' sum, which
// leaves it as it is: that sum starts at +0.0 and only ever adds amounts
// above zero, so it is never -0.0, and x + 0.0 is x for every other x. The
// counts are kept, by side, for the cells of by_day_hour_3 alone: a cell of
// another table counts the samples of the by_day_hour_3 cells within it.
constexpr size_t TABLE_CELLS = TABLES.first[CONTEXT_CELL_COUNT];
constexpr size_t DAY_HOUR_3_CELLS = TABLES.first[1];
constexpr size_t MOVE_SIDES = 3;

struct BuildTotals {
  std::vector<double> sum = std::vector<double>(2 * TABLE_CELLS);
  std::vector<uint32_t> count = std::vector<uint32_t>(MOVE_SIDES * DAY_HOUR_3_CELLS);
};

// Adds the samples of a series to the totals, with the classes of a ranked
// series or of its bodies.
template <bool RANKED>
void add_samples(const TradingSeries &series, const SeriesMoves &moves,
                 const SeriesClassifier &classifier, BuildTotals *totals) {
  static_assert(static_cast<size_t>(MoveSide::UP) == 0 &&
                static_cast<size_t>(MoveSide::DOWN) == 1 &&
                static_cast<size_t>(MoveSide::UNCHANGED) == 2);
  double *const sums[MOVE_SIDES] = {&totals->sum[0], &totals->sum[TABLE_CELLS], &totals->sum[0]};
  uint32_t *const counts[MOVE_SIDES] = {&totals->count[0], &totals->count[DAY_HOUR_3_CELLS],
                                        &totals->count[2 * DAY_HOUR_3_CELLS]};
  size_t one_back = 0, two_back = 0, three_back = 0;
  size_t current = 0;
  size_t count = series.close.size();
  for (size_t bar = 0; bar < count; ++bar) {
    three_back = two_back;
    two_back = one_back;
    one_back = current;
    current = RANKED ? classify_ranked_bar(series, bar, classifier)
                     : classify_body(series.body[bar], classifier.t_small, classifier.t_large);
    // A sample has three bars before it and a context slot.
    const SlotCells &slot = SLOT_CELLS.slot[series.slot[bar]];
    if (bar < 3 || slot.by_slot_3 == NO_CELLS) continue;
    // The cells context_cells gives, among the tables' cells.
    size_t last_two = two_back * CLASS_COUNT + one_back;
    size_t pattern = three_back * CLASS_COUNT * CLASS_COUNT + last_two;
    const size_t cells[CONTEXT_CELL_COUNT] = {
        slot.by_slot_3 + pattern, slot.by_slot_1 + one_back, slot.by_hour_2 + last_two,
        slot.by_day_2 + last_two, TABLES.first[4] + pattern};
    const double amount = moves.amount[bar];
    const size_t side = static_cast<size_t>(moves.side[bar]);
    double *sum = sums[side];
    for (size_t cell : cells) sum[cell] += amount;
    counts[side][cells[0]] += 1;
  }
}

// The cells of one table, flat in index order.
struct TableCells {
  StatCell *first;
  size_t count;
};

template <typename Array>
TableCells table_cells(Array &table) {
  static_assert(std::is_same_v<std::remove_all_extents_t<Array>, StatCell>);
  return {reinterpret_cast<StatCell *>(&table), sizeof table / sizeof(StatCell)};
}

// Bars a thread fills at least when a series is filled on several.
constexpr size_t MIN_RANGE_BARS = 1 << 12;

size_t ranges_for(size_t count, unsigned threads) {
  return std::max<size_t>(1, std::min<size_t>(threads, count / MIN_RANGE_BARS));
}

// A list's bar count and every MIN_RANGE_BARS-th bar, from one walk: the
// walk is serial and the list long, so it is made once.
struct ListSamples {
  size_t count = 0;
  std::vector<const Bar *> every;   // bars 0, MIN_RANGE_BARS, 2 MIN_RANGE_BARS, ...
};

ListSamples sample_list(const BarList &bars) {
  ListSamples samples;
  for (const Bar *bar = bars.first; bar != nullptr; bar = bar->next) {
    if (samples.count % MIN_RANGE_BARS == 0) samples.every.push_back(bar);
    ++samples.count;
  }
  return samples;
}

// Bar `at` of the list, from the sample before it.
const Bar *bar_at(const ListSamples &samples, size_t at) {
  const Bar *bar = samples.every[at / MIN_RANGE_BARS];
  for (size_t k = at % MIN_RANGE_BARS; k > 0; --k) bar = bar->next;
  return bar;
}

// Calls fill(range, first, last) for `ranges` equal ranges of [0, count),
// each on a thread of its own but the first.
template <typename Fill>
void fill_in_ranges(size_t count, size_t ranges, const Fill &fill) {
  std::vector<std::thread> threads;
  for (size_t range = 1; range < ranges; ++range) {
    threads.emplace_back(fill, range, count * range / ranges, count * (range + 1) / ranges);
  }
  fill(0, 0, count / ranges);
  for (std::thread &thread : threads) thread.join();
}

}  // namespace

TradingSeries make_trading_series(const BarList &bars, const std::vector<double> &thresholds,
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

  ListSamples samples = sample_list(bars);
  size_t count = samples.count;
  series.close.resize(count);
  series.slot.resize(count);
  if (series.ranked) {
    series.below.resize(count);
    series.at_or_below.resize(count);
  } else {
    series.body.resize(count);
  }
  if (moves != nullptr) {
    moves->amount.resize(count);
    moves->side.resize(count);
  }
  const double *levels_begin = series.levels.data();
  const double *levels_end = levels_begin + series.levels.size();
  fill_in_ranges(count, ranges_for(count, threads), [&](size_t, size_t first, size_t last) {
    if (first == last) return;
    const Bar *bar = bar_at(samples, first);
    // The close before the range's first bar, for its move.
    double previous_close = first == 0 ? 0.0 : bar_at(samples, first - 1)->close;
    for (size_t i = first; i < last; ++i, bar = bar->next) {
      double body = bar->close - bar->open;
      series.close[i] = bar->close;
      series.slot[i] = context_slot(bar->time.tm_wday, bar->time.tm_hour);
      if (!series.ranked) {
        series.body[i] = body;
      } else if (std::isnan(body)) {
        // No comparison holds: neither "above" nor "below" any level.
        series.below[i] = 0;
        series.at_or_below[i] = UINT8_MAX;
      } else {
        series.below[i] = static_cast<uint8_t>(
            std::lower_bound(levels_begin, levels_end, body) - levels_begin);
        series.at_or_below[i] = static_cast<uint8_t>(
            std::upper_bound(levels_begin, levels_end, body) - levels_begin);
      }
      if (moves != nullptr) {
        SampleMove move =
            i == 0 ? SampleMove{MoveSide::UNCHANGED, 0.0} : sample_move(bar->close, previous_close);
        moves->amount[i] = move.amount;
        moves->side[i] = move.side;
      }
      previous_close = bar->close;
    }
  });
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
  int large_up = index_of(t_large) + 1;     // below >= this: body > t_large
  int small_up = index_of(t_small) + 1;     // below >= this: body > t_small
  int large_down = index_of(-t_large);      // at_or_below <= this: body < -t_large
  int small_down = index_of(-t_small);      // at_or_below <= this: body < -t_small
  for (int rank = 0; rank < 256; ++rank) {
    classifier.rising[rank] = rank >= large_up   ? uint8_t{bar_class::STRONG_UP}
                              : rank >= small_up ? uint8_t{bar_class::UP}
                                                 : NOT_RISING;
    classifier.falling[rank] = rank <= large_down   ? bar_class::STRONG_DOWN
                               : rank <= small_down ? bar_class::DOWN
                                                    : bar_class::FLAT;
  }
  return classifier;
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

void build_stats_fast(ContextTables *tables, const TradingSeries &series,
                      const SeriesMoves &moves, double t_small, double t_large) {
  // Kept from build to build of a thread, so that its pages are not mapped
  // afresh every time; all zero between builds: each build clears the totals
  // as it reads them out.
  static thread_local BuildTotals totals;
  SeriesClassifier classifier = make_series_classifier(series, t_small, t_large);
  if (classifier.ranked) {
    add_samples<true>(series, moves, classifier, &totals);
  } else {
    add_samples<false>(series, moves, classifier, &totals);
  }

  const TableCells cells[CONTEXT_CELL_COUNT] = {
      table_cells(tables->by_day_hour_3), table_cells(tables->by_day_hour_1),
      table_cells(tables->by_hour_2), table_cells(tables->by_day_2),
      table_cells(tables->by_pattern_3)};
  for (int t = 0; t < CONTEXT_CELL_COUNT; ++t) {
    for (size_t i = 0; i < cells[t].count; ++i) {
      StatCell &cell = cells[t].first[i];
      double &up_sum = totals.sum[TABLES.first[t] + i];
      double &down_sum = totals.sum[TABLE_CELLS + TABLES.first[t] + i];
      cell.up_sum = up_sum;
      cell.down_sum = down_sum;
      up_sum = 0.0;
      down_sum = 0.0;
      cell.count = 0;
      cell.up_count = 0;
      cell.down_count = 0;
    }
  }
  // Every by_day_hour_3 cell's counts go to the cells of the five tables that
  // hold its samples, as a cell's uint32_t counts would wrap.
  for (size_t slot = 0; slot < CONTEXT_SLOT_COUNT; ++slot) {
    size_t day = slot / HOUR_COUNT;
    size_t hour = slot % HOUR_COUNT;
    for (size_t pattern = 0; pattern < CLASS_COUNT * CLASS_COUNT * CLASS_COUNT; ++pattern) {
      size_t fine = slot * CLASS_COUNT * CLASS_COUNT * CLASS_COUNT + pattern;
      uint32_t &up = totals.count[fine];
      uint32_t &down = totals.count[DAY_HOUR_3_CELLS + fine];
      uint32_t &unchanged = totals.count[2 * DAY_HOUR_3_CELLS + fine];
      if ((up | down | unchanged) == 0) continue;
      size_t last_two = pattern % (CLASS_COUNT * CLASS_COUNT);
      StatCell *holding[CONTEXT_CELL_COUNT] = {
          &cells[0].first[fine], &cells[1].first[slot * CLASS_COUNT + pattern % CLASS_COUNT],
          &cells[2].first[hour * CLASS_COUNT * CLASS_COUNT + last_two],
          &cells[3].first[day * CLASS_COUNT * CLASS_COUNT + last_two], &cells[4].first[pattern]};
      for (StatCell *cell : holding) {
        cell->count += up + down + unchanged;
        cell->up_count += up;
        cell->down_count += down;
      }
      up = down = unchanged = 0;
    }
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
  LaneWalk walk;
  set_up_walk(lanes, count, constants, series.close.size(), accounts, &walk);
  LaneBlock *block = &walk.block;
  block->record_paths = paths != nullptr;
  block->screens = constants.position_size > 0.0;
  start_lanes(block);

  // A recorded path takes each block's equity at the block's last bar:
  // chunks end there too.
  std::vector<ChunkBar> chunk(chunk_bars);
  SeriesClassifier classifier = make_series_classifier(series, t_small, t_large);
  ClassHistory history;
  size_t total = series.close.size();
  size_t length = 0;
  bool block_set[PATH_BLOCKS] = {};
  for (size_t first = 0; first < total; first += length) {
    length = total - first < chunk_bars ? total - first : chunk_bars;
    // The first bar past the block of `first`: the least i with
    // floor(i * PATH_BLOCKS / total) > path_block.
    size_t path_block = block_of_bar(first, total, PATH_BLOCKS);
    size_t block_end = ((path_block + 1) * total + PATH_BLOCKS - 1) / PATH_BLOCKS;
    if (paths != nullptr && first + length > block_end) length = block_end - first;
    resolve_chunk(series, signals, classifier, constants, first, length, &history,
                  chunk.data());
    kernel({length, chunk.data()}, block);
    if (paths != nullptr && first + length == block_end) {
      take_block_equity(*block, path_block, paths);
      block_set[path_block] = true;
    }
  }
  finish_lanes(block, total == 0 ? nullptr : &chunk[length - 1]);
  for (size_t lane = 0; paths != nullptr && lane < count; ++lane) {
    RunPath &path = paths[lane];
    const LaneRecord &record = walk.records[lane];
    path.return_sum = record.return_sum[0];
    path.return_sum2 = record.return_sum[1];
    path.return_sum3 = record.return_sum[2];
    path.return_sum4 = record.return_sum[3];
    // Blocks without a bar repeat the block before them.
    double previous = constants.start_balance;
    for (size_t b = 0; b < PATH_BLOCKS; ++b) {
      if (!block_set[b]) path.block_equity[b] = previous;
      previous = path.block_equity[b];
    }
  }
}

const char *lane_kernel_name() { return CHUNK_KERNEL == run_lane_chunk_avx2 ? "avx2" : "sse2"; }
