// The five classes of a bar by the size and sign of its body.
#pragma once

#include "bars/bar_list.h"
#include "driver/strategy_params.h"

enum BarClass : int {
  STRONG_UP = 0,
  UP = 1,
  FLAT = 2,
  DOWN = 3,
  STRONG_DOWN = 4,
};

constexpr int BAR_CLASS_COUNT = 5;

// Class of a body (close - open) under the two thresholds. Every comparison is
// strict and the upward tests come first, large before small; a body that is
// not a number is FLAT.
inline BarClass classify_body(double body, double t_small, double t_large) {
  if (body > t_large) return STRONG_UP;
  if (body > t_small) return UP;
  if (body < -t_large) return STRONG_DOWN;
  if (body < -t_small) return DOWN;
  return FLAT;
}

// Class of a bar under the thresholds of params.
BarClass classify_bar(const Bar &bar, const StrategyParams &params);
