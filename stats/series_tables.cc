#include "stats/series_tables.h"

#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace {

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
// the tables' cells, with the classes left out; by hour of the week. An
// hour outside the tables (NO_WEEK_HOUR among them) has none.
constexpr uint16_t NO_CELLS = UINT16_MAX;

struct WeekHourCells {
  uint16_t by_day_hour_3;   // or NO_CELLS
  uint16_t by_day_hour_1;
  uint16_t by_hour_2;
  uint16_t by_day_2;
};

struct WeekHourCellTable {
  WeekHourCells of[256];   // by hour of the week
};

constexpr WeekHourCellTable week_hour_cell_table() {
  static_assert(TABLES.first[CONTEXT_CELL_COUNT] < NO_CELLS);
  WeekHourCellTable table = {};
  for (size_t at = 0; at < 256; ++at) {
    table.of[at] = {NO_CELLS, 0, 0, 0};
    if (at >= WEEK_HOUR_COUNT) continue;
    size_t day = at / HOUR_COUNT;
    size_t hour = at % HOUR_COUNT;
    table.of[at] = {
        static_cast<uint16_t>(TABLES.first[0] + at * CLASS_COUNT * CLASS_COUNT * CLASS_COUNT),
        static_cast<uint16_t>(TABLES.first[1] + at * CLASS_COUNT),
        static_cast<uint16_t>(TABLES.first[2] + hour * CLASS_COUNT * CLASS_COUNT),
        static_cast<uint16_t>(TABLES.first[3] + day * CLASS_COUNT * CLASS_COUNT)};
  }
  return table;
}

constexpr WeekHourCellTable WEEK_HOUR_CELLS = week_hour_cell_table();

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

// The sums' and counts' layout in TableBuildTotals.
constexpr size_t TOTAL_SUMS = 2 * TABLE_CELLS;
constexpr size_t TOTAL_COUNTS = MOVE_SIDES * DAY_HOUR_3_CELLS;

// The classes of the three bars before a sample: the newest, the last two
// and all three, as context_cells combines them.
struct ClassesBefore {
  size_t one_back;
  size_t last_two;
  size_t pattern;
};

inline void push_class(ClassesBefore *before, size_t current) {
  before->pattern = before->last_two * CLASS_COUNT + current;
  before->last_two = before->one_back * CLASS_COUNT + current;
  before->one_back = current;
}

// The cells context_cells gives a sample at this hour, among the tables'
// cells; the first is its by_day_hour_3 cell.
struct SampleCells {
  size_t of[CONTEXT_CELL_COUNT];
};

inline SampleCells sample_cells(const WeekHourCells &hour, const ClassesBefore &before) {
  return {{hour.by_day_hour_3 + before.pattern, hour.by_day_hour_1 + before.one_back,
           hour.by_hour_2 + before.last_two, hour.by_day_2 + before.last_two,
           TABLES.first[4] + before.pattern}};
}

// Where the samples go and what they are. The arrays are read through
// pointers of their own, taken by value, so that the sums' stores do not
// make the compiler read them anew.
struct SampleSource {
  double *sums[MOVE_SIDES];     // by side: the rises', the falls', the rises'
  uint32_t *counts[MOVE_SIDES];
  const uint8_t *week_hours;
  const uint16_t *ranks;
  const double *body;
  const double *amounts;
  const MoveSide *sides;
};

template <bool RANKED>
size_t class_of(const SampleSource &source, const SeriesClassifier &classifier, size_t bar) {
  return RANKED ? classify_rank(source.ranks[bar], classifier)
                : classify_body(source.body[bar], classifier.t_small, classifier.t_large);
}

// Adds samples [first, end) one by one: each to its cells' sums in memory.
// Both ways of adding are loops bound by registers, so each runs in a frame
// of its own.
template <bool RANKED>
__attribute__((noinline)) void add_each_sample(const SampleSource source,
                                               const SeriesClassifier &classifier,
                                               size_t first, size_t end,
                                               ClassesBefore *classes) {
  ClassesBefore before = *classes;
  for (size_t bar = first; bar < end; ++bar) {
    const WeekHourCells &hour = WEEK_HOUR_CELLS.of[source.week_hours[bar]];
    if (hour.by_day_hour_3 != NO_CELLS) {
      const SampleCells cells = sample_cells(hour, before);
      const double amount = source.amounts[bar];
      const size_t side = static_cast<size_t>(source.sides[bar]);
      double *sum = source.sums[side];
      for (size_t cell : cells.of) sum[cell] += amount;
      source.counts[side][cells.of[0]] += 1;
    }
    push_class(&before, class_of<RANKED>(source, classifier, bar));
  }
  *classes = before;
}

// Consecutive samples of one by_day_hour_3 cell share all five cells. Where
// most samples follow one of their own cell, as on bars whose bodies mostly
// stay within the thresholds, adding them one by one in memory waits on
// every sum's last store; a run of them is added in registers instead, and
// stored when the cell changes. Each sample then adds to both sums of each
// cell at once, its amount to the one its side takes and 0.0 to the other:
// neither sum is ever -0.0, so that changes nothing. The run's counts are
// packed by side in COUNT_BITS each; a run is at most BLOCK_SAMPLES long.
constexpr size_t BLOCK_SAMPLES = 1024;
constexpr unsigned COUNT_BITS = 21;
static_assert(BLOCK_SAMPLES < (size_t{1} << COUNT_BITS) && MOVE_SIDES * COUNT_BITS <= 64);

// A cell's rises' and falls' sums side by side, and what a side adds to
// them: the amount in the lanes of the masks.
typedef double SumPair __attribute__((vector_size(2 * sizeof(double))));
typedef int64_t PairMask __attribute__((vector_size(2 * sizeof(double))));
constexpr PairMask SIDE_LANES[MOVE_SIDES] = {{-1, 0}, {0, -1}, {0, 0}};
constexpr uint64_t SIDE_COUNT[MOVE_SIDES] = {1, uint64_t{1} << COUNT_BITS,
                                             uint64_t{1} << (2 * COUNT_BITS)};

// A run: its cells (its by_day_hour_3 cell is cells.of[0]), their sums in
// context_cells' order, held by name so that they stay in registers, and
// its counts.
struct SampleRun {
  SampleCells cells;
  SumPair day_hour_3, day_hour_1, hour_2, day_2, pattern_3;
  uint64_t counts;
};

inline SumPair load_pair(const SampleSource &source, size_t cell) {
  return SumPair{source.sums[static_cast<size_t>(MoveSide::UP)][cell],
                 source.sums[static_cast<size_t>(MoveSide::DOWN)][cell]};
}

inline void store_pair(const SampleSource &source, size_t cell, SumPair sums) {
  source.sums[static_cast<size_t>(MoveSide::UP)][cell] = sums[0];
  source.sums[static_cast<size_t>(MoveSide::DOWN)][cell] = sums[1];
}

inline void begin_run(const SampleSource &source, const SampleCells &cells, SampleRun *run) {
  run->cells = cells;
  run->day_hour_3 = load_pair(source, cells.of[0]);
  run->day_hour_1 = load_pair(source, cells.of[1]);
  run->hour_2 = load_pair(source, cells.of[2]);
  run->day_2 = load_pair(source, cells.of[3]);
  run->pattern_3 = load_pair(source, cells.of[4]);
  run->counts = 0;
}

inline void add_to_run(SumPair adds, uint64_t counts, SampleRun *run) {
  run->day_hour_3 += adds;
  run->day_hour_1 += adds;
  run->hour_2 += adds;
  run->day_2 += adds;
  run->pattern_3 += adds;
  run->counts += counts;
}

inline void end_run(const SampleSource &source, const SampleRun &run) {
  store_pair(source, run.cells.of[0], run.day_hour_3);
  store_pair(source, run.cells.of[1], run.day_hour_1);
  store_pair(source, run.cells.of[2], run.hour_2);
  store_pair(source, run.cells.of[3], run.day_2);
  store_pair(source, run.cells.of[4], run.pattern_3);
  constexpr uint64_t COUNT_MASK = (uint64_t{1} << COUNT_BITS) - 1;
  for (size_t side = 0; side < MOVE_SIDES; ++side) {
    source.counts[side][run.cells.of[0]] +=
        static_cast<uint32_t>((run.counts >> (COUNT_BITS * side)) & COUNT_MASK);
  }
}

// Adds samples [first, end), at most BLOCK_SAMPLES, in runs of one cell;
// returns how many runs there were.
template <bool RANKED>
__attribute__((noinline)) size_t add_sample_runs(const SampleSource source,
                                                 const SeriesClassifier &classifier,
                                                 size_t first, size_t end,
                                                 ClassesBefore *classes) {
  ClassesBefore before = *classes;
  size_t runs = 0;
  size_t bar = first;
  while (bar < end) {
    const WeekHourCells &first_hour = WEEK_HOUR_CELLS.of[source.week_hours[bar]];
    if (first_hour.by_day_hour_3 == NO_CELLS) {
      push_class(&before, class_of<RANKED>(source, classifier, bar));
      ++bar;
      continue;
    }
    SampleRun run;
    begin_run(source, sample_cells(first_hour, before), &run);
    ++runs;
    // The run's samples, up to one of another cell; bars outside the tables
    // in between are none.
    for (; bar < end; ++bar) {
      const WeekHourCells &hour = WEEK_HOUR_CELLS.of[source.week_hours[bar]];
      if (hour.by_day_hour_3 != NO_CELLS) {
        if (hour.by_day_hour_3 + before.pattern != run.cells.of[0]) break;
        const double amount = source.amounts[bar];
        const size_t side = static_cast<size_t>(source.sides[bar]);
        add_to_run((SumPair)((PairMask)(SumPair{amount, amount}) & SIDE_LANES[side]),
                   SIDE_COUNT[side], &run);
      }
      push_class(&before, class_of<RANKED>(source, classifier, bar));
    }
    end_run(source, run);
  }
  *classes = before;
  return runs;
}

// A block is added in runs while the block before had at most one run for
// every RUN_SAMPLES samples; otherwise one by one, with every PROBE_BLOCKS-th
// block, the first among them, a short one of PROBE_SAMPLES tried in runs.
constexpr size_t RUN_SAMPLES = 4;
constexpr size_t PROBE_BLOCKS = 64;
constexpr size_t PROBE_SAMPLES = 128;

// Adds the samples of a series to the totals, with the classes of a ranked
// series or of its bodies.
template <bool RANKED>
void add_samples(const TradingSeries &series, const SeriesMoves &moves,
                 const SeriesClassifier &classifier, TableBuildTotals *totals) {
  static_assert(static_cast<size_t>(MoveSide::UP) == 0 &&
                static_cast<size_t>(MoveSide::DOWN) == 1 &&
                static_cast<size_t>(MoveSide::UNCHANGED) == 2);
  const SampleSource source = {
      {&totals->sum[0], &totals->sum[TABLE_CELLS], &totals->sum[0]},
      {&totals->count[0], &totals->count[DAY_HOUR_3_CELLS], &totals->count[2 * DAY_HOUR_3_CELLS]},
      series.week_hour.data(),
      series.rank.data(),
      series.body.data(),
      moves.amount.data(),
      moves.side.data()};
  const size_t count = series.close.size();
  // A sample has three bars before it and an hour of the week.
  if (count <= 3) return;
  ClassesBefore classes = {};
  for (size_t bar = 0; bar < 3; ++bar) {
    push_class(&classes, class_of<RANKED>(source, classifier, bar));
  }
  bool in_runs = false;
  size_t block = 0;
  for (size_t first = 3, end; first < count; first = end, ++block) {
    const bool probe = !in_runs && block % PROBE_BLOCKS == 0;
    const size_t samples = probe ? PROBE_SAMPLES : BLOCK_SAMPLES;
    end = count - first < samples ? count : first + samples;
    if (in_runs || probe) {
      const size_t runs = add_sample_runs<RANKED>(source, classifier, first, end, &classes);
      in_runs = runs * RUN_SAMPLES <= end - first;
    } else {
      add_each_sample<RANKED>(source, classifier, first, end, &classes);
    }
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

}  // namespace

void build_stats_fast(ContextTables *tables, const TradingSeries &series,
                      const SeriesMoves &moves, double t_small, double t_large,
                      TableBuildTotals *kept) {
  // The caller keeps the totals rather than a thread_local: one with a
  // destructor registers it with the C library at a thread's first use,
  // which ends the process when that registration cannot allocate.
  if (kept->sum.size() != TOTAL_SUMS || kept->count.size() != TOTAL_COUNTS) {
    kept->sum.assign(TOTAL_SUMS, 0.0);
    kept->count.assign(TOTAL_COUNTS, 0);
  }
  TableBuildTotals &totals = *kept;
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
  for (size_t hour_of_week = 0; hour_of_week < WEEK_HOUR_COUNT; ++hour_of_week) {
    size_t day = hour_of_week / HOUR_COUNT;
    size_t hour = hour_of_week % HOUR_COUNT;
    for (size_t pattern = 0; pattern < CLASS_COUNT * CLASS_COUNT * CLASS_COUNT; ++pattern) {
      size_t fine = hour_of_week * CLASS_COUNT * CLASS_COUNT * CLASS_COUNT + pattern;
      uint32_t &up = totals.count[fine];
      uint32_t &down = totals.count[DAY_HOUR_3_CELLS + fine];
      uint32_t &unchanged = totals.count[2 * DAY_HOUR_3_CELLS + fine];
      if ((up | down | unchanged) == 0) continue;
      size_t last_two = pattern % (CLASS_COUNT * CLASS_COUNT);
      StatCell *holding[CONTEXT_CELL_COUNT] = {
          &cells[0].first[fine],
          &cells[1].first[hour_of_week * CLASS_COUNT + pattern % CLASS_COUNT],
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

std::vector<uint64_t> same_classes_pairs(const TradingSeries &series,
                                        const std::vector<double> &t_small,
                                        const std::vector<double> &t_large) {
  const size_t pairs = t_small.size();
  std::vector<uint64_t> first(pairs);
  for (size_t p = 0; p < pairs; ++p) first[p] = p;
  if (!series.ranked || series.rank_held.size() != RANK_COUNT) return first;
  std::vector<uint16_t> ranks;   // those the bars have
  for (size_t rank = 0; rank < RANK_COUNT; ++rank) {
    if (series.rank_held[rank] != 0) ranks.push_back(static_cast<uint16_t>(rank));
  }
  // Each pair's classes of those ranks, and the first pair of each.
  std::unordered_map<std::string, uint64_t> first_of;
  std::string classes(ranks.size(), '\0');
  for (size_t p = 0; p < pairs; ++p) {
    const SeriesClassifier classifier = make_series_classifier(series, t_small[p], t_large[p]);
    for (size_t k = 0; k < ranks.size(); ++k) {
      classes[k] = static_cast<char>(classifier.of_rank[ranks[k]]);
    }
    first[p] = first_of.emplace(classes, p).first->second;
  }
  return first;
}
