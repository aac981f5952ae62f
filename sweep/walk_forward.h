// Walk-forward windows: learn on L months, trade the T months after them,
// move on by T months.
//
// With m0 the month (local year and month) of the first bar, window k = 1,
// 2, ... learns on the bars of months [m0 + (k-1)T, m0 + (k-1)T + L) and
// trades the bars of the T months after them; windows go on while their
// trade months start no later than the last bar's month. Each window is the
// two-file run of its learn bars and its trade bars.
#pragma once

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "bars/bar_columns.h"
#include "bars/bar_list.h"
#include "common/strategy_params.h"
#include "sweep/sweep_consumer.h"
#include "sweep/sweep_grid.h"

// A month as year * 12 + month index (0 = January).
inline int month_of(const Bar &bar) { return (bar.time.tm_year + 1900) * 12 + bar.time.tm_mon; }

// The month of a bar's local time given as bar_minute (YYYYMMDDHHMM).
inline int month_of_minute(int64_t minute) {
  int64_t year_month = minute / 1000000;
  return static_cast<int>(year_month / 100 * 12 + year_month % 100 - 1);
}

// The months of a run's first and last bars, which the number of its
// windows and their months follow.
struct MonthSpan {
  bool empty;        // no bar at all
  int first_month;   // of the first bar
  int last_month;    // of the last bar
};

// Of a list, or of columns that hold their times (LoadForm::COLUMNS_AND_TIMES).
MonthSpan month_span(const BarList &bars);
MonthSpan month_span(const BarColumns &bars);

// The bars a run's windows are cut from, a list or columns that hold their
// times, read once: where the months never fall along the bars, as in a
// file in time order, each month's first bar and its number of bars, so
// that a window reads only its own bars; in any other order a window reads
// all of them.
struct WalkBars {
  const BarList *list;                    // the bars as a list, or null
  const BarColumns *columns;              // else as columns with their times
  MonthSpan span;
  bool ordered;
  // Ordered: by month from span.first_month, the month's first bar (of a list:
  // month_start, null for none; of columns: month_first) and its bars.
  std::vector<const Bar *> month_start;
  std::vector<uint64_t> month_first;
  std::vector<uint64_t> month_bars;
};

// Throws std::bad_alloc when the months' table cannot be had. The columns
// must hold their times (LoadForm::COLUMNS_AND_TIMES); windows cut from them
// have no lists.
WalkBars walk_bars(const BarList &bars);
WalkBars walk_bars(const BarColumns &bars);

struct WalkWindow {
  int number;              // 1, 2, ...
  int learn_first;         // months, inclusive
  int learn_last;
  int trade_first;
  int trade_last;
  uint64_t learn_bars;
  uint64_t trade_bars;
  BarColumns learn_columns;   // the bars of those months, in list order, as the sweeps read them
  BarColumns trade_columns;
  BarList *learn;             // copies of the same bars when asked for, else null
  BarList *trade;
};

// Parses "L:T", two positive whole numbers of months. Returns false for
// anything else.
bool parse_walk_forward(const std::string &text, int *learn_months, int *trade_months);

// Window `number` of the bars, or false when there is none (the list is
// empty or the window's trade months start after the last bar's month). On
// success the window owns its columns and, with `lists` (for the bars of a
// list only), its lists; free_walk_window, and nothing else, releases them
// (each list's bars are one block). A window given here holds no lists (it is new, or freed);
// the memory of its columns is used again. Throws std::bad_alloc, with
// nothing kept, when the copies cannot be had.
bool walk_window(const WalkBars &bars, int learn_months, int trade_months, int number,
                 bool lists, WalkWindow *window);
void free_walk_window(WalkWindow *window);

// The windows of the bars one after another, as walk_window gives them: the
// next window is cut on a thread of its own while the caller works on the
// one before, where such a thread can be started, else when it is asked
// for. The two windows take turns in two slots, whose columns keep their
// memory from window to window. Set up by start_walk_windows; the
// destructor waits for a cut still running and releases both slots.
struct WalkWindows {
  const WalkBars *bars = nullptr;
  int learn_months = 0;
  int trade_months = 0;
  bool lists = false;
  int number = 0;                  // of the window being cut
  std::future<bool> cutting;       // its cut into slot[number % 2], when started
  WalkWindow slot[2] = {};
  WalkWindows() = default;
  WalkWindows(const WalkWindows &) = delete;
  WalkWindows &operator=(const WalkWindows &) = delete;
  ~WalkWindows();
};

// Starts cutting the first window of the bars, which must outlive windows.
void start_walk_windows(WalkWindows *windows, const WalkBars *bars, int learn_months,
                        int trade_months, bool lists);

// The next window, which stays as it is until the next call, or null after
// the last. Throws std::bad_alloc as walk_window does.
const WalkWindow *next_walk_window(WalkWindows *windows);

// How many windows bars of this span have (those walk_window gives).
int walk_window_count(const MonthSpan &span, int learn_months, int trade_months);

// "# window K: learn YYYY.MM-YYYY.MM (N bars), trade YYYY.MM-YYYY.MM (M bars)\n"
std::string walk_window_line(const WalkWindow &window);

// A window's choice: the in-sample run of the best net profit, the first in
// sweep order among equals.
struct WalkChoice {
  bool found = false;
  uint64_t index = 0;
  StrategyParams params = {};
  double net_profit = 0.0;
};

// Offers a run to the choice; runs come in sweep order. The whole sweep's
// first run (index 0) is taken whatever its net profit, and a later run
// replaces the choice only with a greater one. Another run is the first
// choice only when its net profit is a number, so that the choices of parts
// of a sweep (its shards), offered in turn in the order of their indices,
// choose the same run as the whole sweep: a NaN never compares greater, and
// only a NaN of run 0 holds the choice.
void offer_walk_choice(WalkChoice *choice, uint64_t index, const StrategyParams &params,
                       double net_profit);

// A shard's choice of a window's in-sample sweep: its run and that run's net
// profit.
struct ShardChoice {
  uint64_t run;
  double net_profit;
};

// Offers the shards' choices (of those that found one) to *chosen in the
// order of their runs, each with its parameters from the grid: the whole
// sweep's choice.
void offer_shard_choices(WalkChoice *chosen, std::vector<ShardChoice> choices,
                         const GridValues &values);

// A consumer that offers every run of a sweep to the choice.
SweepConsumer walk_choice_consumer(WalkChoice *choice);

// "YYYY.MM" of a month.
std::string month_text(int month);
