#include "stats/context_tables.h"

#include <cstring>

#include "stats/bar_class.h"

bool context_cells(ContextTables *tables, int weekday, int hour, int oldest, int middle,
                   int newest, StatCell *cells[CONTEXT_CELL_COUNT]) {
  auto is_class = [](int c) { return c >= 0 && c < CLASS_COUNT; };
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
  cell->count += 1;
}

void build_stats(ContextTables *tables, const BarList &bars, const StrategyParams &params) {
  memset(tables, 0, sizeof *tables);
  int current = -1, one_back = -1, two_back = -1, three_back = -1;
  const Bar *previous = nullptr;
  for (const Bar *bar = bars.first; bar != nullptr; bar = bar->next) {
    three_back = two_back;
    two_back = one_back;
    one_back = current;
    current = classify_bar(*bar, params);
    StatCell *cells[CONTEXT_CELL_COUNT];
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

void build_signal_table(const ContextTables &tables, uint32_t min_count, SignalTable *signals) {
  for (int hour_of_week = 0; hour_of_week < WEEK_HOUR_COUNT; ++hour_of_week) {
    int weekday = hour_of_week / HOUR_COUNT + 1;
    int hour = hour_of_week % HOUR_COUNT;
    for (int oldest = 0; oldest < CLASS_COUNT; ++oldest) {
      for (int middle = 0; middle < CLASS_COUNT; ++middle) {
        for (int newest = 0; newest < CLASS_COUNT; ++newest) {
          SignalEntry &entry = signals->entries[signal_index(
              static_cast<uint8_t>(hour_of_week), oldest, middle, newest)];
          Signal signal;
          entry.present =
              find_signal(tables, weekday, hour, oldest, middle, newest, min_count, &signal);
          entry.mean = entry.present ? signal.mean : 0.0;
          entry.count = entry.present ? signal.count : 0;
        }
      }
    }
  }
}
