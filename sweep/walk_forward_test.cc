#include "sweep/walk_forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

TEST(WalkForward, ParsesTwoPositiveWholeNumbersOfMonths) {
  struct {
    const char *text;
    bool valid;
    int learn, trade;
  } cases[] = {
      {"12:3", true, 12, 3}, {"1:1", true, 1, 1},   {"0:3", false, 0, 0},  {"3:0", false, 0, 0},
      {"3", false, 0, 0},    {"3:", false, 0, 0},   {":3", false, 0, 0},   {"-1:3", false, 0, 0},
      {"3:1.5", false, 0, 0}, {"3:3:3", false, 0, 0}, {" 3:3", false, 0, 0}, {"9999999:1", false, 0, 0},
  };
  for (const auto &c : cases) {
    int learn = 0, trade = 0;
    EXPECT_EQ(parse_walk_forward(c.text, &learn, &trade), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(learn, c.learn) << c.text;
      EXPECT_EQ(trade, c.trade) << c.text;
    }
  }
}

// Bars on the 10th of each listed month (year, month 1-12), n bars each.
ListPtr monthly_bars(const std::vector<std::array<int, 3>> &months) {
  ListPtr list(static_cast<BarList *>(calloc(1, sizeof(BarList))));
  for (const auto &[year, month, count] : months) {
    for (int i = 0; i < count; ++i) {
      Bar *bar = static_cast<Bar *>(calloc(1, sizeof(Bar)));
      bar->time.tm_year = year - 1900;
      bar->time.tm_mon = month - 1;
      bar->time.tm_mday = 10;
      bar->time.tm_hour = i;
      bar->close = year + month / 100.0;
      append_bar(list.get(), bar);
    }
  }
  return list;
}

// The closes of the list's bars whose month lies in [first, last], in list
// order: the bars a window must hold.
std::vector<double> closes_of_months(const BarList &bars, int first, int last) {
  std::vector<double> closes;
  for (const Bar *bar = bars.first; bar != nullptr; bar = bar->next) {
    if (month_of(*bar) >= first && month_of(*bar) <= last) closes.push_back(bar->close);
  }
  return closes;
}

// Their hours, as the columns hold them.
std::vector<uint8_t> hours_of_months(const BarList &bars, int first, int last) {
  std::vector<uint8_t> hours;
  for (const Bar *bar = bars.first; bar != nullptr; bar = bar->next) {
    if (month_of(*bar) >= first && month_of(*bar) <= last) {
      hours.push_back(static_cast<uint8_t>(bar->time.tm_hour));
    }
  }
  return hours;
}

std::vector<double> closes_of(const BarList &bars) { return closes_of_months(bars, INT_MIN, INT_MAX); }

std::vector<double> closes_of(const BarColumns &columns) {
  return std::vector<double>(columns.close.begin(), columns.close.end());
}

// Every window's columns and, when asked for, its lists hold the bars of its
// months, in list order; returns the windows' lines, the same either way.
std::vector<std::string> expect_windows_hold_their_months(const BarList &bars, int learn,
                                                          int trade) {
  std::vector<std::string> lines[2];
  const WalkBars walk = walk_bars(bars);
  for (bool lists : {false, true}) {
    WalkWindow window;
    for (int k = 1; walk_window(walk, learn, trade, k, lists, &window); ++k) {
      SCOPED_TRACE(testing::Message() << "window " << k << (lists ? " with lists" : ""));
      std::vector<double> learn_closes =
          closes_of_months(bars, window.learn_first, window.learn_last);
      std::vector<double> trade_closes =
          closes_of_months(bars, window.trade_first, window.trade_last);
      EXPECT_EQ(closes_of(window.learn_columns), learn_closes);
      EXPECT_EQ(closes_of(window.trade_columns), trade_closes);
      if (lists) {
        EXPECT_EQ(closes_of(*window.learn), learn_closes);
        EXPECT_EQ(closes_of(*window.trade), trade_closes);
      } else {
        EXPECT_EQ(window.learn, nullptr);
        EXPECT_EQ(window.trade, nullptr);
      }
      EXPECT_EQ(window.learn_bars, learn_closes.size());
      EXPECT_EQ(window.trade_bars, trade_closes.size());
      lines[lists].push_back(walk_window_line(window));
      free_walk_window(&window);
    }
  }
  EXPECT_EQ(lines[0], lines[1]);
  // The same windows cut from the bars as columns with their times.
  BarColumns columns = bar_columns_from_list(bars);
  for (const Bar *bar = bars.first; bar != nullptr; bar = bar->next) {
    columns.minute.push_back(bar_minute(*bar));
  }
  const WalkBars from_columns = walk_bars(columns);
  EXPECT_EQ(from_columns.ordered, walk.ordered);
  EXPECT_EQ(walk_window_count(from_columns.span, learn, trade), static_cast<int>(lines[1].size()));
  std::vector<std::string> column_lines;
  WalkWindow cut;
  for (int k = 1; walk_window(from_columns, learn, trade, k, false, &cut); ++k) {
    SCOPED_TRACE(testing::Message() << "window " << k << " of the columns");
    EXPECT_EQ(closes_of(cut.learn_columns), closes_of_months(bars, cut.learn_first, cut.learn_last));
    EXPECT_EQ(closes_of(cut.trade_columns), closes_of_months(bars, cut.trade_first, cut.trade_last));
    EXPECT_EQ(std::vector<uint8_t>(cut.trade_columns.hour.begin(), cut.trade_columns.hour.end()),
              hours_of_months(bars, cut.trade_first, cut.trade_last));
    column_lines.push_back(walk_window_line(cut));
    free_walk_window(&cut);
  }
  EXPECT_EQ(column_lines, lines[1]);
  // The same windows one after another, each cut while the one before is
  // read; given up after the first too, with the second being cut.
  for (bool lists : {false, true}) {
    WalkWindows windows;
    start_walk_windows(&windows, &walk, learn, trade, lists);
    std::vector<std::string> taken;
    for (const WalkWindow *window; (window = next_walk_window(&windows)) != nullptr;) {
      SCOPED_TRACE(testing::Message() << "window " << window->number << " one after another");
      EXPECT_EQ(closes_of(window->learn_columns),
                closes_of_months(bars, window->learn_first, window->learn_last));
      EXPECT_EQ(closes_of(window->trade_columns),
                closes_of_months(bars, window->trade_first, window->trade_last));
      if (lists) {
        EXPECT_EQ(closes_of(*window->trade), closes_of(window->trade_columns));
      }
      taken.push_back(walk_window_line(*window));
    }
    EXPECT_EQ(taken, lines[1]);
    EXPECT_EQ(next_walk_window(&windows), nullptr);
    WalkWindows given_up;
    start_walk_windows(&given_up, &walk, learn, trade, lists);
    next_walk_window(&given_up);
  }
  return lines[1];
}

TEST(WalkForward, MonthOfALocalTimeIsTheBarsMonth) {
  ListPtr bars = monthly_bars({{1970, 1, 1}, {1999, 12, 2}, {2000, 2, 1}, {2037, 11, 1}});
  for (const Bar *bar = bars->first; bar != nullptr; bar = bar->next) {
    EXPECT_EQ(month_of_minute(bar_minute(*bar)), month_of(*bar)) << bar_minute(*bar);
  }
}

TEST(WalkForward, WindowsStepByTheTradeMonths) {
  // November 2006 to June 2007, April missing.
  ListPtr bars = monthly_bars({{2006, 11, 2}, {2006, 12, 3}, {2007, 1, 1}, {2007, 2, 4},
                               {2007, 3, 2}, {2007, 5, 5}, {2007, 6, 1}});
  const WalkBars walk = walk_bars(*bars);
  EXPECT_TRUE(walk.ordered);
  std::vector<std::string> lines = expect_windows_hold_their_months(*bars, 3, 2);
  WalkWindow window;
  // The last window's trade months start in June, the last bar's month.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "# window 1: learn 2006.11-2007.01 (6 bars), trade 2007.02-2007.03 (6 bars)\n",
                       "# window 2: learn 2007.01-2007.03 (7 bars), trade 2007.04-2007.05 (5 bars)\n",
                       "# window 3: learn 2007.03-2007.05 (7 bars), trade 2007.06-2007.07 (1 bars)\n",
                   }));
  ListPtr empty(static_cast<BarList *>(calloc(1, sizeof(BarList))));
  EXPECT_FALSE(walk_window(walk_bars(*empty), 1, 1, 1, true, &window));
  // Learning longer than the data: no window at all.
  EXPECT_FALSE(walk_window(walk, 12, 1, 1, true, &window));
  // The count is of the windows walk_window gives.
  EXPECT_EQ(walk_window_count(month_span(*empty), 1, 1), 0);
  for (int learn = 1; learn <= 9; ++learn) {
    for (int trade = 1; trade <= 4; ++trade) {
      int given = 0;
      while (walk_window(walk, learn, trade, given + 1, true, &window)) {
        free_walk_window(&window);
        ++given;
      }
      EXPECT_EQ(walk_window_count(month_span(*bars), learn, trade), given) << learn << ":" << trade;
    }
  }
}

// A file out of time order: the months fall back along the list, and the
// last bar's month is not the latest. Each window still holds exactly the
// bars of its months in list order, and windows end by the last bar's month.
TEST(WalkForward, WindowsOfBarsOutOfTimeOrder) {
  ListPtr bars = monthly_bars({{2006, 11, 2}, {2007, 2, 3}, {2006, 12, 1}, {2007, 1, 4},
                               {2007, 3, 2}, {2007, 1, 1}, {2007, 6, 2}, {2007, 4, 3}});
  EXPECT_FALSE(walk_bars(*bars).ordered);
  std::vector<std::string> lines = expect_windows_hold_their_months(*bars, 2, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "# window 1: learn 2006.11-2006.12 (3 bars), trade 2007.01-2007.01 (5 bars)\n",
                       "# window 2: learn 2006.12-2007.01 (6 bars), trade 2007.02-2007.02 (3 bars)\n",
                       "# window 3: learn 2007.01-2007.02 (8 bars), trade 2007.03-2007.03 (2 bars)\n",
                       "# window 4: learn 2007.02-2007.03 (5 bars), trade 2007.04-2007.04 (3 bars)\n",
                   }));
  for (int learn = 1; learn <= 5; ++learn) {
    for (int trade = 1; trade <= 3; ++trade) {
      EXPECT_EQ(static_cast<int>(expect_windows_hold_their_months(*bars, learn, trade).size()),
                walk_window_count(month_span(*bars), learn, trade))
          << learn << ":" << trade;
    }
  }
}

// The choices of a sweep's shards, offered in turn by their indices, choose
// the whole sweep's run: ties, NaNs (of run 0 too) and signed zeros.
TEST(WalkForward, ShardsChoicesMergeToTheWholeSweepsChoice) {
  const double nan = std::nan("");
  std::vector<std::vector<double>> sweeps = {
      {1.0, 2.0, 2.0, 1.5},   {nan, 3.0, 4.0},        {0.0, nan, 5.0, 5.0, nan},
      {-0.0, 0.0, -1.0},      {nan, nan, nan},        {-3.0, nan, -2.0, nan, -2.0},
      {2.0},                  {1.0, nan, nan, 9.0, 9.0, 9.0, 0.5, 9.0}};
  uint64_t seed = 7;
  for (int i = 0; i < 40; ++i) {
    std::vector<double> nets;
    for (int r = 0; r < 23; ++r) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      int pick = static_cast<int>(seed >> 59);  // 0..31
      nets.push_back(pick < 3 ? nan : pick < 5 ? -0.0 : static_cast<double>(pick % 7) - 2.0);
    }
    sweeps.push_back(nets);
  }
  for (const std::vector<double> &nets : sweeps) {
    WalkChoice whole;
    for (uint64_t r = 0; r < nets.size(); ++r) offer_walk_choice(&whole, r, {}, nets[r]);
    for (uint64_t count : {1, 2, 3, 7}) {
      std::vector<WalkChoice> parts(count);
      for (uint64_t r = 0; r < nets.size(); ++r) {
        offer_walk_choice(&parts[(r / 2) % count], r, {}, nets[r]);
      }
      std::vector<WalkChoice> found;
      for (const WalkChoice &part : parts) {
        if (part.found) found.push_back(part);
      }
      std::sort(found.begin(), found.end(),
                [](const WalkChoice &a, const WalkChoice &b) { return a.index < b.index; });
      WalkChoice merged;
      for (const WalkChoice &part : found) {
        offer_walk_choice(&merged, part.index, part.params, part.net_profit);
      }
      ASSERT_EQ(merged.found, whole.found);
      EXPECT_EQ(merged.index, whole.index) << count << " shards";
      EXPECT_EQ(std::signbit(merged.net_profit), std::signbit(whole.net_profit));
    }
  }
}

}  // namespace
