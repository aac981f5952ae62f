// The one rule for where a chart's axis takes its ticks: at the multiples of
// a step that fall inside the axis, the step round (1, 2, 2.5 or 5 times a
// power of ten) when the chart leaves it free. The equity chart, the
// overview of the pairs and the legend of the colour scale all tick their
// axes so.
#pragma once

#include <vector>

// The multiples of step (> 0) inside [low, high] (low < high), ascending;
// a multiple a billionth of a step beyond high still counts. A zero tick is
// +0, never -0.
std::vector<double> ticks_at_step(double low, double high, double step);

struct AxisTicks {
  std::vector<double> values;   // ascending
  int decimals;                 // digits after the point that write every tick exactly
};

// Ticks at a round step chosen so that about `target` of them span
// [low, high] (low < high).
AxisTicks axis_ticks(double low, double high, int target);
