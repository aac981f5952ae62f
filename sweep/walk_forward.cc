/*
 * Cuts bars into successive learn and trade windows by month, and picks the run with the highest
 * net profit among those offered. walk_bars builds a table of months, from which walk_window
 * copies the bars of one window. WalkWindows cuts the next window in the background while the
 * caller uses the current one, alternating between two slots. Only pointers to the bars and the
 * WalkBars are kept, so both must outlive the walk. Choices arrive either run by run through a
 * consumer or as a batch from shards.
 */
#include "sweep/walk_forward.h"

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <new>
#include <system_error>

#include "common/text_format.h"
#include "sim/backtest.h"

namespace {

// Accepts digits alone, so signs and spaces fail. Six digits at most keep atoi within int, and the
// last test refuses zero.
bool parse_months(const std::string &text, int *months) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *months = atoi(text.c_str());
  return *months > 0;
}

// A list of `count` zero-filled bars in one block, or null.
BarList *bar_block(uint64_t count) {
  if (count > (SIZE_MAX - sizeof(BarList)) / sizeof(Bar)) return nullptr;
  // One block holds the list and its bars, so a single free() releases both. A count of 0 still
  // gives a list, an empty one.
  void *block = calloc(1, sizeof(BarList) + static_cast<size_t>(count) * sizeof(Bar));
  return static_cast<BarList *>(block);
}

// Appends a copy of the bar to the block's list, at its `at`-th bar.
void copy_into_block(BarList *list, uint64_t at, const Bar &bar) {
  // The bars start right behind the list header.
  Bar *copy = reinterpret_cast<Bar *>(list + 1) + at;
  *copy = bar;
  // The copied link still points into the source list.
  copy->next = nullptr;
  append_bar(list, copy);
}

// The range of bars to look in for months [first, last], and how many of
// them lie in those months; of unordered bars, all of them.
struct MonthsRange {
  uint64_t first_bar;        // of columns
  const Bar *first;          // of a list
  uint64_t count;
};

MonthsRange months_range(const WalkBars &bars, int first, int last) {
  MonthsRange range = {0, nullptr, 0};
  if (bars.ordered) {
    bool found = false;
    // Months outside the span have no entry in the table, so the range is cut to it.
    for (int month = std::max(first, bars.span.first_month);
         month <= std::min(last, bars.span.last_month); ++month) {
      size_t at = static_cast<size_t>(month - bars.span.first_month);
      if (!found && bars.month_bars[at] != 0) {
        found = true;
        if (bars.list != nullptr) range.first = bars.month_start[at];
        if (bars.columns != nullptr) range.first_bar = bars.month_first[at];
      }
      range.count += bars.month_bars[at];
    }
    return range;
  }
  // Unordered bars have no table: the search starts at the first bar, and the whole input is
  // scanned for the count.
  if (bars.list != nullptr) {
    range.first = bars.list->first;
    for (const Bar *bar = bars.list->first; bar != nullptr; bar = bar->next) {
      int month = month_of(*bar);
      range.count += month >= first && month <= last;
    }
  } else {
    for (int64_t minute : bars.columns->minute) {
      int month = month_of_minute(minute);
      range.count += month >= first && month <= last;
    }
  }
  return range;
}

// Every bar whose month lies in [first, last], in their order: their number,
// their columns and, when `list` is given (for the bars of a list), a copy
// of them in one block. Throws std::bad_alloc, with nothing kept, when they
// cannot be had.
void bars_of_months(const WalkBars &bars, int first, int last, uint64_t *count,
                    BarColumns *columns, BarList **list) {
  MonthsRange range = months_range(bars, first, last);
  *count = range.count;
  if (!size_bar_columns(columns, *count, false)) throw std::bad_alloc();
  if (list != nullptr) {
    // A list can only be copied from a list; asking for one from columns is a caller's error.
    if (bars.list == nullptr) abort();
    *list = bar_block(*count);
    if (*list == nullptr) {
      *columns = {};
      throw std::bad_alloc();
    }
  }
  if (bars.columns != nullptr) {
    if (bars.ordered) {
      // In ordered bars the months asked for lie side by side, so one copy takes them all.
      copy_column_bars(*bars.columns, range.first_bar, *count, columns, 0);
      return;
    }
    uint64_t taken = 0;
    // The count came from the same month test, so the loop stops at the last match and does not
    // run past the end.
    for (uint64_t bar = 0; taken < *count; ++bar) {
      int month = month_of_minute(bars.columns->minute[bar]);
      if (month >= first && month <= last) copy_column_bars(*bars.columns, bar, 1, columns, taken++);
    }
    return;
  }
  uint64_t taken = 0;
  // With a count of 0, range.first may be null and is not touched.
  for (const Bar *bar = range.first; taken < *count; bar = bar->next) {
    int month = month_of(*bar);
    if (month < first || month > last) continue;
    set_column_bar(columns, taken, *bar);
    if (list != nullptr) copy_into_block(*list, taken, *bar);
    ++taken;
  }
}

// The months' table of bars whose months, bar by bar, `month_at` gives.
template <typename MonthAt>
void fill_months(WalkBars *walk, uint64_t count, const MonthAt &month_at) {
  const MonthSpan &span = walk->span;
  int previous = span.first_month;
  for (uint64_t bar = 0; bar < count && walk->ordered; ++bar) {
    int month = month_at(bar);
    // Ordered means that no bar's month is before that of the bar ahead of it. Two bars swapped
    // within one month do not matter here.
    walk->ordered = month >= previous && month <= span.last_month;
    previous = month;
  }
  // Leaving here keeps the table's size and indexes from going negative, as they could if the last
  // bar's month came before the first's.
  if (!walk->ordered) return;
  size_t months = static_cast<size_t>(span.last_month - span.first_month) + 1;
  walk->month_first.assign(months, 0);
  walk->month_bars.assign(months, 0);
  for (uint64_t bar = 0; bar < count; ++bar) {
    size_t at = static_cast<size_t>(month_at(bar) - span.first_month);
    // Only the first bar of a month finds a count of 0, so month_first keeps its index. Months
    // without bars keep 0 in both tables.
    if (walk->month_bars[at]++ == 0) walk->month_first[at] = bar;
  }
}

}  // namespace

bool parse_walk_forward(const std::string &text, int *learn_months, int *trade_months) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  // The split is at the first colon: "12:3" gives 12 and 3, while "12:3:1" fails on the second
  // part. *learn_months may be set even when the result is false.
  return parse_months(text.substr(0, colon), learn_months) &&
         parse_months(text.substr(colon + 1), trade_months);
}

MonthSpan month_span(const BarList &bars) {
  if (bars.first == nullptr) return {true, 0, 0};
  return {false, month_of(*bars.first), month_of(*bars.last)};
}

MonthSpan month_span(const BarColumns &bars) {
  if (bars.minute.size() != column_bar_count(bars)) abort();
  if (bars.minute.empty()) return {true, 0, 0};
  return {false, month_of_minute(bars.minute.front()), month_of_minute(bars.minute.back())};
}

WalkBars walk_bars(const BarList &bars) {
  WalkBars walk = {&bars, nullptr, month_span(bars), true, {}, {}, {}};
  if (walk.span.empty) return walk;
  // The list's bars by index, for the table, while it is built.
  std::vector<const Bar *> by_index;
  // fill_months asks for bars by index, twice over, which a linked list cannot give directly.
  for (const Bar *bar = bars.first; bar != nullptr; bar = bar->next) by_index.push_back(bar);
  fill_months(&walk, by_index.size(), [&](uint64_t bar) { return month_of(*by_index[bar]); });
  if (!walk.ordered) return walk;
  walk.month_start.assign(walk.month_first.size(), nullptr);
  for (size_t at = 0; at < walk.month_first.size(); ++at) {
    // Months without bars keep a null start.
    if (walk.month_bars[at] != 0) walk.month_start[at] = by_index[walk.month_first[at]];
  }
  return walk;
}

WalkBars walk_bars(const BarColumns &bars) {
  WalkBars walk = {nullptr, &bars, month_span(bars), true, {}, {}, {}};
  if (walk.span.empty) return walk;
  fill_months(&walk, bars.minute.size(),
              [&](uint64_t bar) { return month_of_minute(bars.minute[bar]); });
  return walk;
}

// Windows are numbered from 1 and move on by trade_months. With 6 learn and 2 trade months, window
// 3 learns in months 4 to 9 after the first and trades in 10 and 11. A false result leaves *window
// untouched.
bool walk_window(const WalkBars &bars, int learn_months, int trade_months, int number,
                 bool lists, WalkWindow *window) {
  if (bars.span.empty) return false;
  int start = bars.span.first_month + (number - 1) * trade_months;
  int trade_first = start + learn_months;
  if (trade_first > bars.span.last_month) return false;
  // The columns are moved out and back in so that their memory serves the next window. The list
  // pointers are simply overwritten below, so the old lists must be freed before the call.
  BarColumns learn_columns = std::move(window->learn_columns);
  BarColumns trade_columns = std::move(window->trade_columns);
  *window = {number, start, trade_first - 1, trade_first, trade_first + trade_months - 1,
             0, 0, std::move(learn_columns), std::move(trade_columns), nullptr, nullptr};
  try {
    bars_of_months(bars, window->learn_first, window->learn_last, &window->learn_bars,
                   &window->learn_columns, lists ? &window->learn : nullptr);
    bars_of_months(bars, window->trade_first, window->trade_last, &window->trade_bars,
                   &window->trade_columns, lists ? &window->trade : nullptr);
  } catch (const std::bad_alloc &) {
    // Drops whatever was cut before the failure, such as the learn part when the trade part fails.
    free_walk_window(window);
    throw;
  }
  return true;
}

namespace {

// Cuts window windows->number into its slot, whose lists were released, on
// a thread of its own where one can be started.
void start_cut(WalkWindows *windows) {
  // Odd windows use slot 1, even ones slot 0. The cut reads windows->number on its own thread, so
  // the number must not change until the result is fetched.
  WalkWindow *slot = &windows->slot[windows->number % 2];
  auto cut = [windows, slot]() {
    return walk_window(*windows->bars, windows->learn_months, windows->trade_months,
                       windows->number, windows->lists, slot);
  };
  try {
    windows->cutting = std::async(std::launch::async, cut);
  } catch (const std::system_error &) {
    // A deferred cut runs inside get(), on the thread that asks for the window.
    windows->cutting = std::async(std::launch::deferred, cut);
  }
}

// Releases the slot's lists, keeping its columns' memory.
void free_slot_lists(WalkWindow *slot) {
  free(slot->learn);
  free(slot->trade);
  slot->learn = slot->trade = nullptr;
}

}  // namespace

void start_walk_windows(WalkWindows *windows, const WalkBars *bars, int learn_months,
                        int trade_months, bool lists) {
  windows->bars = bars;
  windows->learn_months = learn_months;
  windows->trade_months = trade_months;
  windows->lists = lists;
  windows->number = 1;
  start_cut(windows);
}

const WalkWindow *next_walk_window(WalkWindows *windows) {
  // get() waits for the cut, passes on its std::bad_alloc and leaves the future invalid. After the
  // last window or a failure, further calls therefore return null.
  if (!windows->cutting.valid() || !windows->cutting.get()) return nullptr;
  const WalkWindow *ready = &windows->slot[windows->number % 2];
  ++windows->number;
  // This slot holds the window returned by the call before, so a returned window lasts only until
  // the next one is handed out. Window 1 goes when window 2 is returned.
  free_slot_lists(&windows->slot[windows->number % 2]);
  start_cut(windows);
  return ready;
}

WalkWindows::~WalkWindows() {
  if (cutting.valid()) {
    try {
      // The cut may still be writing to a slot, so it has to finish before the slots are freed.
      cutting.get();
    } catch (const std::bad_alloc &) {
      // The cut kept nothing.
    }
  }
  free_walk_window(&slot[0]);
  free_walk_window(&slot[1]);
}

int walk_window_count(const MonthSpan &span, int learn_months, int trade_months) {
  if (span.empty) return 0;
  // Window k's trade months start at m0 + (k-1)T + L, which is at most the
  // last bar's month.
  int room = span.last_month - span.first_month - learn_months;
  // With 12 months, 6 to learn and 2 to trade, room is 5 and the count 5 / 2 + 1 = 3. The last
  // window may trade past the final month; it holds just the bars there are.
  return room < 0 ? 0 : room / trade_months + 1;
}

void free_walk_window(WalkWindow *window) {
  free(window->learn);
  free(window->trade);
  window->learn = window->trade = nullptr;
  window->learn_columns = {};
  window->trade_columns = {};
}

// Runs should be offered in rising index, since only a strictly greater profit replaces the choice
// and a tie keeps the earlier run. Run 0 is taken even as NaN, and then stays, because no
// comparison with NaN is true.
void offer_walk_choice(WalkChoice *choice, uint64_t index, const StrategyParams &params,
                       double net_profit) {
  bool take = choice->found ? net_profit > choice->net_profit
                            : index == 0 || !std::isnan(net_profit);
  if (take) *choice = {true, index, params, net_profit};
}

void offer_shard_choices(WalkChoice *chosen, std::vector<ShardChoice> choices,
                         const GridValues &values) {
  // Shards may deliver in any order; sorting by run settles ties as a single pass over the runs
  // would.
  std::sort(choices.begin(), choices.end(),
            [](const ShardChoice &a, const ShardChoice &b) { return a.run < b.run; });
  for (const ShardChoice &choice : choices) {
    // With 320 points per pair, run 700 is point 60 of pair 2.
    uint64_t pair = choice.run / values.points_per_pair;
    offer_walk_choice(chosen, choice.run,
                      grid_point(values, pair, choice.run - pair * values.points_per_pair),
                      choice.net_profit);
  }
}

namespace {

void ignore_pair(void *, const SweepPair &) {}
void ignore_end(void *) {}

void offer_run(void *context, const SweepRun &run) {
  offer_walk_choice(static_cast<WalkChoice *>(context), run.index, *run.params,
                    run_figures(*run.account).net_profit);
}

}  // namespace

// Keeps the pointer, so *choice must outlive the sweep. The pair and end callbacks have nothing to
// do.
SweepConsumer walk_choice_consumer(WalkChoice *choice) {
  return {choice, ignore_pair, offer_run, ignore_end};
}

std::string month_text(int month) {
  std::string text;
  // Months are counted from year 0, with January as 0: 24289 is 2024 * 12 + 1 and prints as
  // 2024.02.
  append_format(&text, "%04d.%02d", month / 12, month % 12 + 1);
  return text;
}

std::string walk_window_line(const WalkWindow &window) {
  std::string line;
  append_format(&line, "# window %d: learn %s-%s (%llu bars), trade %s-%s (%llu bars)\n",
                window.number, month_text(window.learn_first).c_str(),
                month_text(window.learn_last).c_str(),
                static_cast<unsigned long long>(window.learn_bars),
                month_text(window.trade_first).c_str(), month_text(window.trade_last).c_str(),
                static_cast<unsigned long long>(window.trade_bars));
  return line;
}
