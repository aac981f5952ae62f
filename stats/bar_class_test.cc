#include "stats/bar_class.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/strategy_params.h"

namespace {

using namespace bar_class;

Bar bar_with(double open, double close) {
  Bar bar = {};
  bar.open = open;
  bar.close = close;
  return bar;
}

StrategyParams thresholds(double t_small, double t_large) {
  StrategyParams params = initial_strategy_params();
  params.t_small = t_small;
  params.t_large = t_large;
  return params;
}

double above(double x) { return std::nextafter(x, std::numeric_limits<double>::infinity()); }
double below(double x) { return std::nextafter(x, -std::numeric_limits<double>::infinity()); }

// With open 0.0 the body is the close itself, so every threshold and its
// neighbouring doubles can be put exactly on the body.
TEST(ClassifyBar, BodiesOnAndNextToTheThresholds) {
  const double t_small = 0.0005;
  const double t_large = 0.0015;
  StrategyParams params = thresholds(t_small, t_large);
  struct {
    double body;
    BarClass expected;
  } cases[] = {
      {above(t_large), STRONG_UP},
      {t_large, UP},
      {below(t_large), UP},
      {above(t_small), UP},
      {t_small, FLAT},
      {0.0, FLAT},
      {-0.0, FLAT},
      {-t_small, FLAT},
      {below(-t_small), DOWN},
      {above(-t_large), DOWN},
      {-t_large, DOWN},
      {below(-t_large), STRONG_DOWN},
      {1.0, STRONG_UP},
      {-1.0, STRONG_DOWN},
      {std::numeric_limits<double>::infinity(), STRONG_UP},
      {-std::numeric_limits<double>::infinity(), STRONG_DOWN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "body " << std::hexfloat << c.body);
    EXPECT_EQ(classify_bar(bar_with(0.0, c.body), params), c.expected);
  }
}

// 1.2012 - 1.2000 comes out just above the double 0.0012, 1.3012 - 1.3000
// just below it: the class follows the body as computed, not the decimal
// difference.
TEST(ClassifyBar, BodyAsComputedDecidesAtTheLargeThreshold) {
  StrategyParams params = thresholds(0.0002, 0.0012);
  ASSERT_GT(1.2012 - 1.2000, 0.0012);
  ASSERT_LT(1.3012 - 1.3000, 0.0012);
  EXPECT_EQ(classify_bar(bar_with(1.2000, 1.2012), params), STRONG_UP);
  EXPECT_EQ(classify_bar(bar_with(1.3000, 1.3012), params), UP);
  EXPECT_EQ(classify_bar(bar_with(1.2012, 1.2000), params), STRONG_DOWN);
  EXPECT_EQ(classify_bar(bar_with(1.3012, 1.3000), params), DOWN);
}

TEST(ClassifyBar, BodyThatIsNotANumberIsFlat) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Thresholds of every kind, including ones a NaN body would pass if a
  // test were written the other way round (!(body <= t) instead of body > t).
  StrategyParams settings[] = {thresholds(0.0002, 0.0012), thresholds(0.0, 0.0),
                               thresholds(-1.0, -0.5), thresholds(0.5, 0.1)};
  Bar bars[] = {bar_with(nan, 1.0), bar_with(1.0, nan), bar_with(inf, inf),
                bar_with(-inf, -inf)};
  for (const StrategyParams &params : settings) {
    for (const Bar &bar : bars) {
      SCOPED_TRACE(testing::Message() << "open " << bar.open << " close " << bar.close
                                      << " t_small " << params.t_small << " t_large "
                                      << params.t_large);
      EXPECT_EQ(classify_bar(bar, params), FLAT);
    }
  }
}

// When t_small is not below t_large the small tests can never be reached
// with a result of their own: only STRONG_UP, FLAT and STRONG_DOWN occur.
TEST(ClassifyBar, SmallThresholdNotBelowLargeGivesNoUpOrDown) {
  StrategyParams settings[] = {thresholds(0.002, 0.001), thresholds(0.001, 0.001)};
  for (const StrategyParams &params : settings) {
    for (int step = -40; step <= 40; ++step) {
      double body = step * 0.0001;
      BarClass expected = body > params.t_large    ? STRONG_UP
                          : body < -params.t_large ? STRONG_DOWN
                                                   : FLAT;
      SCOPED_TRACE(testing::Message() << "t_small " << params.t_small << " t_large "
                                      << params.t_large << " body " << body);
      EXPECT_EQ(classify_bar(bar_with(0.0, body), params), expected);
    }
  }
}

TEST(ClassifyBar, FollowsTheThresholdsOfEachCall) {
  Bar bar = bar_with(1.0, 1.25);  // body exactly 0.25
  EXPECT_EQ(classify_bar(bar, thresholds(0.1, 0.2)), STRONG_UP);
  EXPECT_EQ(classify_bar(bar, thresholds(0.1, 0.25)), UP);
  EXPECT_EQ(classify_bar(bar, thresholds(0.25, 0.5)), FLAT);
  EXPECT_EQ(classify_bar(bar, thresholds(0.1, 0.2)), STRONG_UP);
}

TEST(StrategyParams, BodyOfTheDoubleNearest0_0012IsUpUnderInitialParams) {
  Bar bar = bar_with(0.0, 0.0012);
  EXPECT_EQ(classify_bar(bar, initial_strategy_params()), UP);
  // One unit higher the body is the initial t_large itself, still UP; one
  // more and it is STRONG_UP.
  EXPECT_EQ(classify_bar(bar_with(0.0, above(0.0012)), initial_strategy_params()), UP);
  EXPECT_EQ(classify_bar(bar_with(0.0, above(above(0.0012))), initial_strategy_params()),
            STRONG_UP);
  // Under a t_large of the nearest double itself the next body up is strong.
  EXPECT_EQ(classify_bar(bar_with(0.0, above(0.0012)), thresholds(0.0002, 0.0012)), STRONG_UP);
}

}  // namespace
