// The context statistics: how the close moves from one bar to the next,
// filed under the moving bar's weekday and hour and the classes of the three
// bars before it, at five granularities.
//
// A sample is a bar with at least three bars before it in the list; its
// outcome is the move from the previous bar's close to its own. Each sample
// adds to exactly one cell of each of the five tables. Consecutive means
// consecutive in the list: histories run across every gap in time.
#pragma once

#include <cstdint>

#include "bars/bar_list.h"
#include "common/strategy_params.h"

struct StatCell {
  double up_sum;        // sum of the rises, close - previous close
  double down_sum;      // sum of the falls, previous close - close
  uint32_t count;       // all samples, unchanged closes included
  uint32_t up_count;
  uint32_t down_count;
};

constexpr int WEEKDAY_COUNT = 5;   // Monday (tm_wday 1) to Friday (tm_wday 5)
constexpr int HOUR_COUNT = 24;
constexpr int CLASS_COUNT = 5;
constexpr int CONTEXT_CELL_COUNT = 5;

// The five tables, indexed outermost first; together 16,450 cells.
struct ContextTables {
  StatCell by_day_hour_3[WEEKDAY_COUNT][HOUR_COUNT][CLASS_COUNT][CLASS_COUNT][CLASS_COUNT];
  StatCell by_day_hour_1[WEEKDAY_COUNT][HOUR_COUNT][CLASS_COUNT];
  StatCell by_hour_2[HOUR_COUNT][CLASS_COUNT][CLASS_COUNT];
  StatCell by_day_2[WEEKDAY_COUNT][CLASS_COUNT][CLASS_COUNT];
  StatCell by_pattern_3[CLASS_COUNT][CLASS_COUNT][CLASS_COUNT];
};

// The five cells of a context, from the largest table to the smallest:
// by_day_hour_3, by_day_hour_1, by_hour_2, by_day_2, by_pattern_3. weekday
// is a tm_wday (1 = Monday), hour a tm_hour. Returns false, and touches
// nothing, when the weekday, hour or a class lies outside the tables.
bool context_cells(ContextTables *tables, int weekday, int hour, int oldest, int middle,
                   int newest, StatCell *cells[CONTEXT_CELL_COUNT]);

// Mean move of a cell: (up_sum - down_sum) / count.
inline double cell_mean(const StatCell &cell) {
  return (cell.up_sum - cell.down_sum) / static_cast<double>(cell.count);
}

// Where a sample's move goes in a cell: a rise to up_sum and up_count, a fall
// to down_sum and down_count, an unchanged close (or one that does not
// compare) to neither; `amount` is what the sum adds.
enum class MoveSide : uint8_t { UP, DOWN, UNCHANGED };
struct SampleMove {
  MoveSide side;
  double amount;   // close - prev_close for a rise, prev_close - close for a fall, else 0.0
};

inline SampleMove sample_move(double close, double prev_close) {
  if (close > prev_close) return {MoveSide::UP, close - prev_close};
  if (prev_close > close) return {MoveSide::DOWN, prev_close - close};
  return {MoveSide::UNCHANGED, 0.0};
}

// Adds one sample, the move from prev_close to close, to a cell.
void add_sample(StatCell *cell, double close, double prev_close);

// Clears all five tables and fills them from the list, with the bar classes
// under params' thresholds.
void build_stats(ContextTables *tables, const BarList &bars, const StrategyParams &params);

// The signal of a context: the first of its five cells whose count reaches
// min_count gives mean and count. Returns false when no cell qualifies.
struct Signal {
  double mean;
  uint32_t count;
};
bool find_signal(const ContextTables &tables, int weekday, int hour, int oldest, int middle,
                 int newest, uint32_t min_count, Signal *signal);

// The signal of every context resolved once for a built set of tables, for
// readers that look the same contexts up many times.
// A context's weekday and hour go together as its hour of the trading week:
// Monday 0:00 to Friday 23:00 are 0 to WEEK_HOUR_COUNT - 1.
constexpr int WEEK_HOUR_COUNT = WEEKDAY_COUNT * HOUR_COUNT;
constexpr int SIGNAL_CONTEXT_COUNT = WEEK_HOUR_COUNT * CLASS_COUNT * CLASS_COUNT * CLASS_COUNT;
constexpr uint8_t NO_WEEK_HOUR = 0xFF;

struct SignalEntry {
  double mean;       // 0.0 when not present
  uint32_t count;    // 0 when not present
  bool present;      // a cell reached the count threshold
};

struct SignalTable {
  SignalEntry entries[SIGNAL_CONTEXT_COUNT];
};

// The hour of the week of a weekday (tm_wday) and hour, or NO_WEEK_HOUR
// outside the tables.
inline uint8_t week_hour(int weekday, int hour) {
  if (weekday < 1 || weekday > WEEKDAY_COUNT || hour < 0 || hour >= HOUR_COUNT) {
    return NO_WEEK_HOUR;
  }
  return static_cast<uint8_t>((weekday - 1) * HOUR_COUNT + hour);
}

inline int signal_index(uint8_t week_hour, int oldest, int middle, int newest) {
  return ((week_hour * CLASS_COUNT + oldest) * CLASS_COUNT + middle) * CLASS_COUNT + newest;
}

// Fills *signals with find_signal of every context.
void build_signal_table(const ContextTables &tables, uint32_t min_count, SignalTable *signals);
