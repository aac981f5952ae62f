// Bars made up for the tests of the trading series and of what reads it
// (stats/ and sim/): a list from a few fields a bar, random walks of bars,
// and every class threshold of the sweep's grid. Only tests include this.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <random>
#include <vector>

#include "bars/bar_list.h"

struct BarInput {
  double open;
  double close;
  int weekday;   // tm_wday
  int hour;
};

// A list of the bars, each allocated as the loader allocates it: release it
// with free_bar_list.
inline BarList *new_bar_list(const std::vector<BarInput> &inputs) {
  BarList *list = static_cast<BarList *>(calloc(1, sizeof(BarList)));
  for (const BarInput &input : inputs) {
    Bar *bar = static_cast<Bar *>(calloc(1, sizeof(Bar)));
    bar->open = input.open;
    bar->close = input.close;
    bar->high = input.open > input.close ? input.open : input.close;
    bar->low = input.open > input.close ? input.close : input.open;
    bar->time.tm_wday = input.weekday;
    bar->time.tm_hour = input.hour;
    append_bar(list, bar);
  }
  return list;
}

// Uniform on [0, 1), the same on every platform (unlike the standard
// distributions).
inline double unit(std::mt19937_64 &rng) { return static_cast<double>(rng() >> 11) * 0x1p-53; }

// A random walk of bars with flat bars, repeated closes and big jumps, at
// prices near `base` quoted in steps of `tick`; the hours run on bar by bar
// from Monday, skipping weekends, or cycle through a few hours only so that
// the detailed contexts fill up.
inline std::vector<BarInput> random_bars(std::mt19937_64 &rng, size_t count, double base,
                                         double tick) {
  std::vector<BarInput> bars;
  long price = static_cast<long>(base / tick);
  int weekday = 1 + static_cast<int>(rng() % 5);
  int hour = static_cast<int>(rng() % 24);
  int hour_cycle = rng() % 3 == 0 ? 2 + static_cast<int>(rng() % 4) : 24;
  double jump_rate = unit(rng) * 0.05;
  for (size_t i = 0; i < count; ++i) {
    long open = price;
    if (rng() % 6 == 0) open += static_cast<long>(rng() % 5) - 2;   // a gap
    long close = open;
    double kind = unit(rng);
    if (kind < 0.12) {
      close = open;                                                 // flat bar
    } else if (kind < 0.2) {
      close = price;                                                // repeated close
    } else if (kind < 0.2 + jump_rate) {
      long size = static_cast<long>((0.01 + unit(rng) * 0.4) * (base / tick) * 0.5);
      close = open + (rng() % 2 == 0 ? size : -size);               // big jump
    } else {
      close = open + static_cast<long>(rng() % 61) - 30;
    }
    if (close < 1) close = 1;
    bars.push_back({static_cast<double>(open) * tick, static_cast<double>(close) * tick,
                    weekday, hour});
    price = close;
    if (hour_cycle < 24) {
      hour = (hour + 1) % hour_cycle;
      if (hour == 0) weekday = weekday % 5 + 1;
    } else if (++hour == 24) {
      hour = 0;
      weekday = weekday % 5 + 1;
    }
  }
  return bars;
}

// Every class threshold the sweep's grid takes, each as the grid computes it.
inline std::vector<double> sweep_thresholds() {
  std::vector<double> thresholds;
  for (double t_small = 0.0002; t_small <= 0.0019001; t_small += 0.0003) {
    thresholds.push_back(t_small);
    for (double t_large = t_small + 0.001; t_large <= 0.0099001; t_large += 0.001) {
      thresholds.push_back(t_large);
    }
  }
  return thresholds;
}
