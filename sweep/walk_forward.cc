#include "sweep/walk_forward.h"

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <new>

#include "common/text_format.h"
#include "sim/backtest.h"

namespace {

bool parse_months(const std::string &text, int *months) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *months = atoi(text.c_str());
  return *months > 0;
}

// A zero-filled copy of every bar of the list whose month lies in
// [first, last]. Throws std::bad_alloc, with nothing kept, when a copy
// cannot be had.
BarList *bars_of_months(const BarList &bars, int first, int last, uint64_t *count) {
  BarList *list = static_cast<BarList *>(calloc(1, sizeof(BarList)));
  *count = 0;
  if (list == nullptr) throw std::bad_alloc();
  for (const Bar *bar = bars.first; bar != nullptr; bar = bar->next) {
    int month = month_of(*bar);
    if (month < first || month > last) continue;
    Bar *copy = static_cast<Bar *>(calloc(1, sizeof(Bar)));
    if (copy == nullptr) {
      free_bar_list(list);
      *count = 0;
      throw std::bad_alloc();
    }
    *copy = *bar;
    copy->next = nullptr;
    append_bar(list, copy);
    ++*count;
  }
  return list;
}

}  // namespace

bool parse_walk_forward(const std::string &text, int *learn_months, int *trade_months) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return parse_months(text.substr(0, colon), learn_months) &&
         parse_months(text.substr(colon + 1), trade_months);
}

bool walk_window(const BarList &bars, int learn_months, int trade_months, int number,
                 WalkWindow *window) {
  if (bars.first == nullptr) return false;
  int start = month_of(*bars.first) + (number - 1) * trade_months;
  int trade_first = start + learn_months;
  if (trade_first > month_of(*bars.last)) return false;
  *window = {number, start, trade_first - 1, trade_first, trade_first + trade_months - 1,
             nullptr, nullptr, 0, 0};
  window->learn = bars_of_months(bars, window->learn_first, window->learn_last,
                                 &window->learn_bars);
  try {
    window->trade = bars_of_months(bars, window->trade_first, window->trade_last,
                                   &window->trade_bars);
  } catch (const std::bad_alloc &) {
    free_bar_list(window->learn);
    window->learn = nullptr;
    throw;
  }
  return true;
}

int walk_window_count(const BarList &bars, int learn_months, int trade_months) {
  if (bars.first == nullptr) return 0;
  // Window k's trade months start at m0 + (k-1)T + L, which is at most the
  // last bar's month.
  int room = month_of(*bars.last) - month_of(*bars.first) - learn_months;
  return room < 0 ? 0 : room / trade_months + 1;
}

void free_walk_window(WalkWindow *window) {
  free_bar_list(window->learn);
  free_bar_list(window->trade);
  window->learn = window->trade = nullptr;
}

void offer_walk_choice(WalkChoice *choice, uint64_t index, const StrategyParams &params,
                       double net_profit) {
  bool take = choice->found ? net_profit > choice->net_profit
                            : index == 0 || !std::isnan(net_profit);
  if (take) *choice = {true, index, params, net_profit};
}

void offer_shard_choices(WalkChoice *chosen, std::vector<ShardChoice> choices,
                         const GridValues &values) {
  std::sort(choices.begin(), choices.end(),
            [](const ShardChoice &a, const ShardChoice &b) { return a.run < b.run; });
  for (const ShardChoice &choice : choices) {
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

SweepConsumer walk_choice_consumer(WalkChoice *choice) {
  return {choice, ignore_pair, offer_run, ignore_end};
}

std::string month_text(int month) {
  std::string text;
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
