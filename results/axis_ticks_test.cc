/*
 * Checks ticks_at_step on its own with a given step, then axis_ticks, which first derives the step
 * from the span and a target count. Both tests walk tables of axes with their expected ticks.
 */
#include "results/axis_ticks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(TicksAtStep, TheMultiplesInsideTheAxisAndAPositiveZero) {
  struct {
    double low, high, step;
    std::vector<double> ticks;
  } cases[] = {
      {-600, 600, 300, {-600, -300, 0, 300, 600}},          // the legend: ends, halves, zero
      {-1.2, 1.2, 0.6, {-1.2, -0.6, 0, 0.6, 1.2}},
      {950, 1750, 200, {1000, 1200, 1400, 1600}},
      {0.5, 0.9, 1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<double> ticks = ticks_at_step(c.low, c.high, c.step);
    // A wrong count stops the test here, before the loop indexes the expected ticks. The last case
    // expects none: the first multiple of 1 from 0.5 up is 1, beyond 0.9.
    ASSERT_EQ(ticks.size(), c.ticks.size());
    for (size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_DOUBLE_EQ(ticks[i], c.ticks[i]);
      if (c.ticks[i] == 0) {
        // EXPECT_DOUBLE_EQ holds 0 and -0 equal, so the sign needs its own check.
        EXPECT_FALSE(std::signbit(ticks[i])) << "a zero tick prints as 0";
      }
    }
  }
}

// A round step near (high - low) / target, and the decimals that write it.
TEST(AxisTicks, ARoundStepAndTheDecimalsThatWriteIt) {
  struct {
    double low, high;
    int target;
    double first, step;
    size_t count;
    int decimals;
  } cases[] = {
      {950, 1750, 5, 1000, 200, 4, 0},        // 160 rounds to 200
      {0.00055, 0.01045, 10, 0.001, 0.001, 10, 3},
      {-1, 1, 4, -1, 0.5, 5, 1},
      {0, 1, 4, 0, 0.25, 5, 2},               // 2.5 times a power of ten
      {0, 80, 10, 0, 10, 9, 0},               // 8 rounds to 10
      {0, 72, 10, 0, 5, 15, 0},               // 7.2 rounds to 5
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.low << " .. " << c.high);
    AxisTicks ticks = axis_ticks(c.low, c.high, c.target);
    ASSERT_EQ(ticks.values.size(), c.count);
    // The tolerance absorbs rounding, as the step is itself a computed product.
    for (size_t i = 0; i < c.count; ++i) EXPECT_NEAR(ticks.values[i], c.first + i * c.step, 1e-12);
    EXPECT_EQ(ticks.decimals, c.decimals);
  }
}

}  // namespace
