// The normal distribution against high-precision values.
#include "results/overfitting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/test_support.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Quantiles of the doubles nearest p, from a 400-step bisection on erfc with
// 60 significant digits.
TEST(NormalQuantile, MatchesHighPrecisionValues) {
  struct {
    double p;
    double x;
  } cases[] = {
      {1e-300, -37.047096299361199237},
      {1e-100, -21.273453560965324294},
      {1e-20, -9.2623400897984075796},
      {1e-10, -6.3613409024040561991},
      {0.001, -3.0902323061678135354},
      {0.025, -1.9599639845400542118},
      {0.1, -1.2815515655446004353},
      {0.25, -0.6744897501960817432},
      {0.3, -0.52440051270804081597},
      {0.49, -0.025068908258711058033},
      {0.5000000001, 2.5066284820303539022e-10},
      {0.6, 0.25334710313579974132},
      {0.75, 0.6744897501960817432},
      {0.9, 1.2815515655446005935},
      {0.975, 1.9599639845400538556},
      {0.99, 2.3263478740408407676},
      {0.999999, 4.7534243088170877657},
      {1.0 - 0x1p-53, 8.2095361516013868556},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "p " << describe_double(c.p));
    EXPECT_NEAR(normal_quantile(c.p), c.x, 1e-15 * std::fabs(c.x));
  }
  EXPECT_EQ(normal_quantile(0.5), 0.0);
}

TEST(NormalQuantile, EndsAndOutsideTheRange) {
  EXPECT_EQ(normal_quantile(0.0), -INF);
  EXPECT_EQ(normal_quantile(1.0), INF);
  for (double p : {-0.5, 1.5, -INF, INF, NaN}) {
    EXPECT_TRUE(std::isnan(normal_quantile(p))) << p;
  }
}

// An ulp of x moves Phi(x) by about (1 + x^2) ulps in the tail, and -x /
// sqrt(2) is rounded once: the tolerance grows with x^2.
TEST(NormalCdf, MatchesHighPrecisionValues) {
  struct {
    double x;
    double p;
  } cases[] = {
      {0.0, 0.5},
      {1.0, 0.84134474606854294859},
      {-1.0, 0.15865525393145705141},
      {2.5, 0.99379033467422386483},
      {-10.0, 7.619853024160526066e-24},
      {-30.0, 4.906713927148187059e-198},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x);
    EXPECT_NEAR(normal_cdf(c.x), c.p, 1e-15 * (1.0 + c.x * c.x) * c.p);
  }
}

}  // namespace
