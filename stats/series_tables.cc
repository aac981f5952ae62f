#include "stats/series_tables.h"

#include <type_traits>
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

// Adds the samples of a series to the totals, with the classes of a ranked
// series or of its bodies. The arrays are read through pointers of their own,
// so that the sums' stores do not make the compiler read them anew.
template <bool RANKED>
void add_samples(const TradingSeries &series, const SeriesMoves &moves,
                 const SeriesClassifier &classifier, TableBuildTotals *totals) {
  static_assert(static_cast<size_t>(MoveSide::UP) == 0 &&
                static_cast<size_t>(MoveSide::DOWN) == 1 &&
                static_cast<size_t>(MoveSide::UNCHANGED) == 2);
  double *const sums[MOVE_SIDES] = {&totals->sum[0], &totals->sum[TABLE_CELLS], &totals->sum[0]};
  uint32_t *const counts[MOVE_SIDES] = {&totals->count[0], &totals->count[DAY_HOUR_3_CELLS],
                                        &totals->count[2 * DAY_HOUR_3_CELLS]};
  const size_t count = series.close.size();
  // A sample has three bars before it and an hour of the week.
  if (count <= 3) return;
  const uint8_t *const week_hours = series.week_hour.data();
  const uint16_t *const ranks = series.rank.data();
  const double *const body = series.body.data();
  const double *const amounts = moves.amount.data();
  const MoveSide *const sides = moves.side.data();
  auto class_of = [&](size_t bar) -> size_t {
    return RANKED ? classify_rank(ranks[bar], classifier)
                  : classify_body(body[bar], classifier.t_small, classifier.t_large);
  };
  // The classes of the three bars before the sample's: the newest, the last
  // two and all three, as context_cells combines them.
  size_t one_back = class_of(2);
  size_t last_two = class_of(1) * CLASS_COUNT + one_back;
  size_t pattern = class_of(0) * CLASS_COUNT * CLASS_COUNT + last_two;
  for (size_t bar = 3; bar < count; ++bar) {
    const WeekHourCells &hour = WEEK_HOUR_CELLS.of[week_hours[bar]];
    if (hour.by_day_hour_3 != NO_CELLS) {
      // The cells context_cells gives, among the tables' cells.
      const size_t cells[CONTEXT_CELL_COUNT] = {
          hour.by_day_hour_3 + pattern, hour.by_day_hour_1 + one_back,
          hour.by_hour_2 + last_two, hour.by_day_2 + last_two, TABLES.first[4] + pattern};
      const double amount = amounts[bar];
      const size_t side = static_cast<size_t>(sides[bar]);
      double *sum = sums[side];
      for (size_t cell : cells) sum[cell] += amount;
      counts[side][cells[0]] += 1;
    }
    const size_t current = class_of(bar);
    pattern = last_two * CLASS_COUNT + current;
    last_two = one_back * CLASS_COUNT + current;
    one_back = current;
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
