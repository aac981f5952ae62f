// The five classes of a bar by the size and sign of its body.
#pragma once

#include "bars/bar_list.h"
#include "common/strategy_params.h"

// The numbers are table indices and are printed, so the class names live in
// a namespace of their own and convert to int.
namespace bar_class {
enum BarClass : int {
  STRONG_UP = 0,
  UP = 1,
  FLAT = 2,
  DOWN = 3,
  STRONG_DOWN = 4,
};
}  // namespace bar_class
using bar_class::BarClass;

constexpr int BAR_CLASS_COUNT = 5;

// Class of a body (close - open) under the two thresholds. Every comparison is
// strict and the upward tests come first, large before small; a body that is
// not a number is FLAT.
inline BarClass classify_body(double body, double t_small, double t_large) {
  if (body > t_large) return bar_class::STRONG_UP;
  if (body > t_small) return bar_class::UP;
  if (body < -t_large) return bar_class::STRONG_DOWN;
  if (body < -t_small) return bar_class::DOWN;
  return bar_class::FLAT;
}

// Class of a bar under the thresholds of params.
BarClass classify_bar(const Bar &bar, const StrategyParams &params);
