/*
 * Builds the five tables of close-to-close moves and answers lookups in them. build_stats walks
 * the list once, sliding a window of classes along, and adds each sample to the cells that
 * context_cells picks. find_signal asks for the same cells in the same order and stops at the
 * first with enough samples, while build_signal_table works that out ahead for every context.
 * Signals are a snapshot, so a new build calls for a new signal table.
 */
#include "stats/context_tables.h"

#include <cstring>

#include "stats/bar_class.h"

bool context_cells(ContextTables *tables, int weekday, int hour, int oldest, int middle,
                   int newest, StatCell *cells[CONTEXT_CELL_COUNT]) {
  auto is_class = [](int c) { return c >= 0 && c < CLASS_COUNT; };
  // These checks come before any index is formed, so a Sunday (tm_wday 0) never turns into day -1.
  if (week_hour(weekday, hour) == NO_WEEK_HOUR || !is_class(oldest) ||
      !is_class(middle) || !is_class(newest)) {
    return false;
  }
  int day = weekday - 1;
  cells[0] = &tables->by_day_hour_3[day][hour][oldest][middle][newest];
  cells[1] = &tables->by_day_hour_1[day][hour][newest];
  cells[2] = &tables->by_hour_2[hour][middle][newest];
  cells[3] = &tables->by_day_2[day][middle][newest];
  cells[4] = &tables->by_pattern_3[oldest][middle][newest];
  return true;
}

void add_sample(StatCell *cell, double close, double prev_close) {
  SampleMove move = sample_move(close, prev_close);
  if (move.side == MoveSide::UP) {
    cell->up_sum += move.amount;
    cell->up_count += 1;
  } else if (move.side == MoveSide::DOWN) {
    cell->down_sum += move.amount;
    cell->down_count += 1;
  }
  // An unchanged close still counts and so pulls the mean toward zero: a rise of 0.5 and one
  // unchanged close give 0.25.
  cell->count += 1;
}

void build_stats(ContextTables *tables, const BarList &bars, const StrategyParams &params) {
  memset(tables, 0, sizeof *tables);
  int current = -1, one_back = -1, two_back = -1, three_back = -1;
  const Bar *previous = nullptr;
  for (const Bar *bar = bars.first; bar != nullptr; bar = bar->next) {
    // The window shifts before this bar is classified, which keeps the bar's own class out of the
    // key of its own sample.
    three_back = two_back;
    two_back = one_back;
    one_back = current;
    current = classify_bar(*bar, params);
    StatCell *cells[CONTEXT_CELL_COUNT];
    // three_back stays -1 until the fourth bar, and by then previous is set. A bar outside the
    // tables adds no sample but still moves the window on.
    if (three_back != -1 &&
        context_cells(tables, bar->time.tm_wday, bar->time.tm_hour, three_back, two_back,
                      one_back, cells)) {
      for (StatCell *cell : cells) add_sample(cell, bar->close, previous->close);
    }
    previous = bar;
  }
}

bool find_signal(const ContextTables &tables, int weekday, int hour, int oldest, int middle,
                 int newest, uint32_t min_count, Signal *signal) {
  StatCell *cells[CONTEXT_CELL_COUNT];
  // The cast lets both directions share context_cells; the cells are only read here.
  if (!context_cells(const_cast<ContextTables *>(&tables), weekday, hour, oldest, middle,
                     newest, cells)) {
    return false;
  }
  for (const StatCell *cell : cells) {
    if (cell->count >= min_count) {
      signal->mean = cell_mean(*cell);
      signal->count = cell->count;
      return true;
    }
  }
  return false;
}

namespace {

// The signal a cell gives a context that reaches it, found once a cell.
struct CellSignal {
  double mean;
  uint32_t count;
  bool present;
};

inline CellSignal cell_signal(const StatCell &cell, uint32_t min_count) {
  if (cell.count < min_count) return {0.0, 0, false};
  return {cell_mean(cell), cell.count, true};
}

// Reads the table as one flat run, so signals needs the same dimensions in the same order.
template <typename Array>
void cell_signals(const Array &table, uint32_t min_count, CellSignal *signals) {
  const StatCell *cells = reinterpret_cast<const StatCell *>(&table);
  for (size_t i = 0; i < sizeof table / sizeof(StatCell); ++i) {
    signals[i] = cell_signal(cells[i], min_count);
  }
}

}  // namespace

// find_signal of every context, with the signals of the four smaller tables'
// cells found once: most contexts fall back to one of them.
void build_signal_table(const ContextTables &tables, uint32_t min_count, SignalTable *signals) {
  CellSignal by_day_hour_1[WEEKDAY_COUNT][HOUR_COUNT][CLASS_COUNT];
  CellSignal by_hour_2[HOUR_COUNT][CLASS_COUNT][CLASS_COUNT];
  CellSignal by_day_2[WEEKDAY_COUNT][CLASS_COUNT][CLASS_COUNT];
  CellSignal by_pattern_3[CLASS_COUNT][CLASS_COUNT][CLASS_COUNT];
  cell_signals(tables.by_day_hour_1, min_count, &by_day_hour_1[0][0][0]);
  cell_signals(tables.by_hour_2, min_count, &by_hour_2[0][0][0]);
  cell_signals(tables.by_day_2, min_count, &by_day_2[0][0][0]);
  cell_signals(tables.by_pattern_3, min_count, &by_pattern_3[0][0][0]);
  for (int day = 0; day < WEEKDAY_COUNT; ++day) {
    for (int hour = 0; hour < HOUR_COUNT; ++hour) {
      // Equals week_hour(day + 1, hour): Wednesday 14:00 is 2 * 24 + 14 = 62.
      const uint8_t hour_of_week = static_cast<uint8_t>(day * HOUR_COUNT + hour);
      for (int oldest = 0; oldest < CLASS_COUNT; ++oldest) {
        for (int middle = 0; middle < CLASS_COUNT; ++middle) {
          for (int newest = 0; newest < CLASS_COUNT; ++newest) {
            CellSignal signal =
                cell_signal(tables.by_day_hour_3[day][hour][oldest][middle][newest], min_count);
            const CellSignal *fallbacks[] = {
                &by_day_hour_1[day][hour][newest], &by_hour_2[hour][middle][newest],
                &by_day_2[day][middle][newest], &by_pattern_3[oldest][middle][newest]};
            // Same order as context_cells. If no cell qualifies, the last copy leaves 0.0, 0 and
            // false.
            for (const CellSignal *fallback : fallbacks) {
              if (signal.present) break;
              signal = *fallback;
            }
            signals->entries[signal_index(hour_of_week, oldest, middle, newest)] = {
                signal.mean, signal.count, signal.present};
          }
        }
      }
    }
  }
}
