#include "results/overfitting.h"

#include <cmath>
#include <numbers>

namespace {

constexpr double INV_SQRT_2PI = std::numbers::inv_sqrtpi / std::numbers::sqrt2;

double normal_density(double x) { return INV_SQRT_2PI * std::exp(-0.5 * (x * x)); }

// Abramowitz and Stegun 26.2.23: the t with Phi(-t) = q for 0 < q <= 1/2,
// within 4.5e-4.
double rough_lower_quantile(double q) {
  double t = std::sqrt(-2.0 * std::log(q));
  double numerator = 2.515517 + t * (0.802853 + t * 0.010328);
  double denominator = 1.0 + t * (1.432788 + t * (0.189269 + t * 0.001308));
  return -(t - numerator / denominator);
}

}  // namespace

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::numbers::sqrt2); }

double normal_quantile(double p) {
  if (p == 0.0) return -INFINITY;
  if (p == 1.0) return INFINITY;
  if (!(p > 0.0 && p < 1.0)) return NAN;
  // Solve on the lower half, where q carries p's full precision (1 - p is
  // exact for p >= 1/2), and mirror.
  double q = p > 0.5 ? 1.0 - p : p;
  double x = rough_lower_quantile(q);
  // Halley steps on Phi(x) - q: the error goes from 4.5e-4 to below 1e-8
  // and then to rounding. Near the middle the residual comes from erf
  // against q - 1/2 (exact for q >= 1/4), which keeps it relative to x.
  for (int step = 0; step < 2; ++step) {
    double residual = q >= 0.25 ? 0.5 * std::erf(x / std::numbers::sqrt2) - (q - 0.5)
                                : normal_cdf(x) - q;
    double u = residual / normal_density(x);
    x = x - u / (1.0 + 0.5 * x * u);
  }
  return p > 0.5 ? -x : x;
}
