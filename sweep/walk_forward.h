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
#include <string>

#include "bars/bar_list.h"

// A month as year * 12 + month index (0 = January).
inline int month_of(const Bar &bar) { return (bar.time.tm_year + 1900) * 12 + bar.time.tm_mon; }

struct WalkWindow {
  int number;              // 1, 2, ...
  int learn_first;         // months, inclusive
  int learn_last;
  int trade_first;
  int trade_last;
  BarList *learn;          // copies of the bars of those months, in list order
  BarList *trade;
  uint64_t learn_bars;
  uint64_t trade_bars;
};

// Parses "L:T", two positive whole numbers of months. Returns false for
// anything else.
bool parse_walk_forward(const std::string &text, int *learn_months, int *trade_months);

// Window `number` of the list, or false when there is none (the list is
// empty or the window's trade months start after the last bar's month). On
// success the window owns its lists; free_walk_window releases them.
bool walk_window(const BarList &bars, int learn_months, int trade_months, int number,
                 WalkWindow *window);
void free_walk_window(WalkWindow *window);

// "# window K: learn YYYY.MM-YYYY.MM (N bars), trade YYYY.MM-YYYY.MM (M bars)\n"
std::string walk_window_line(const WalkWindow &window);

// "YYYY.MM" of a month.
std::string month_text(int month);
