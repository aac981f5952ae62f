#include "results/axis_ticks.h"

#include <cmath>

namespace {

// A step of 1, 2, 2.5 or 5 times a power of ten near raw (> 0).
double round_step(double raw) {
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  double mantissa = raw / power;
  double nice = mantissa < 1.5   ? 1.0
                : mantissa < 2.2 ? 2.0
                : mantissa < 3.5 ? 2.5
                : mantissa < 7.5 ? 5.0
                                 : 10.0;
  return nice * power;
}

// Digits after the point that show every multiple of step.
int step_decimals(double step) {
  int decimals = 0;
  while (decimals < 8 && std::fabs(step * std::pow(10.0, decimals) -
                                   std::round(step * std::pow(10.0, decimals))) > 1e-6) {
    ++decimals;
  }
  return decimals;
}

}  // namespace

std::vector<double> ticks_at_step(double low, double high, double step) {
  std::vector<double> ticks;
  for (double k = std::ceil(low / step); k * step <= high + step * 1e-9; k += 1.0) {
    ticks.push_back(k * step == 0.0 ? 0.0 : k * step);
  }
  return ticks;
}

AxisTicks axis_ticks(double low, double high, int target) {
  double step = round_step((high - low) / target);
  return {ticks_at_step(low, high, step), step_decimals(step)};
}
