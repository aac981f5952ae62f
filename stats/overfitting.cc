#include "stats/overfitting.h"

#include <cmath>
#include <numbers>
#include <vector>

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

std::vector<double> bar_returns(const double *equity, size_t marked, size_t bars,
                                double start_balance) {
  std::vector<double> returns(bars, 0.0);
  double previous = start_balance;
  for (size_t t = 0; t < marked; ++t) {
    returns[t] = equity[t] - previous;
    previous = equity[t];
  }
  return returns;
}

namespace {

// The count, the mean and, for a run that is a trial, the variance and the
// Sharpe ratio of the central moment m2 = sum (r - mean)^2; skewness and
// kurtosis NaN.
ReturnMoments spread_from_central(double count, double mean, double m2) {
  ReturnMoments moments = {count, mean, NAN, NAN, NAN, NAN, false};
  if (count < 2.0 || !(m2 > 0.0)) return moments;
  moments.has_variance = true;
  moments.variance = m2 / (count - 1.0);
  moments.sharpe = mean / std::sqrt(moments.variance);
  return moments;
}

// Skewness and kurtosis of a trial's moments from its central moments.
void add_shape(ReturnMoments *moments, double m2, double m3, double m4) {
  if (!moments->has_variance) return;
  double count = moments->count;
  double population_m2 = m2 / count;
  moments->skewness = (m3 / count) / std::pow(population_m2, 1.5);
  moments->kurtosis = (m4 / count) / (population_m2 * population_m2);
}

ReturnMoments moments_from_central(double count, double mean, double m2, double m3,
                                   double m4) {
  ReturnMoments moments = spread_from_central(count, mean, m2);
  add_shape(&moments, m2, m3, m4);
  return moments;
}

// The mean and m2 of moments_of_sums.
struct SumCentre {
  double mean;
  double m2;
};

SumCentre centre_of_sums(double count, double sum, double sum2) {
  double mean = sum / count;
  return {mean, sum2 - mean * sum};
}

}  // namespace

ReturnMoments moments_of_returns(const double *returns, size_t count) {
  double n = static_cast<double>(count);
  double sum = 0.0;
  bool all_equal = true;
  for (size_t t = 0; t < count; ++t) {
    sum += returns[t];
    all_equal = all_equal && returns[t] == returns[0];
  }
  double mean = sum / n;
  // Equal returns are no trial even when the rounded mean misses them.
  if (all_equal) return moments_from_central(n, mean, 0.0, 0.0, 0.0);
  double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
  for (size_t t = 0; t < count; ++t) {
    double d = returns[t] - mean;
    double d2 = d * d;
    s1 += d;
    s2 += d2;
    s3 += d2 * d;
    s4 += d2 * d2;
  }
  // The deviations' own sum is the first pass's rounding error, large when
  // the returns sit far from zero; moving the sums to the corrected mean
  // removes it.
  double shift = s1 / n;
  double m2 = s2 - shift * s1;
  double m3 = s3 - 3.0 * shift * s2 + 2.0 * (shift * shift) * s1;
  double m4 = s4 - 4.0 * shift * s3 + 6.0 * (shift * shift) * s2 -
              3.0 * (shift * shift * shift) * s1;
  return moments_from_central(n, mean + shift, m2, m3, m4);
}

ReturnMoments moments_of_sums(double count, double sum, double sum2, double sum3, double sum4) {
  if (!(count > 0.0)) return moments_from_central(count, NAN, 0.0, 0.0, 0.0);
  SumCentre centre = centre_of_sums(count, sum, sum2);
  double mean = centre.mean;
  double mean2 = mean * mean;
  double m3 = sum3 - 3.0 * mean * sum2 + 2.0 * mean2 * sum;
  double m4 = sum4 - 4.0 * mean * sum3 + 6.0 * mean2 * sum2 - 3.0 * mean2 * mean * sum;
  return moments_from_central(count, mean, centre.m2, m3, m4);
}

ReturnMoments sharpe_of_sums(double count, double sum, double sum2) {
  if (!(count > 0.0)) return spread_from_central(count, NAN, 0.0);
  SumCentre centre = centre_of_sums(count, sum, sum2);
  return spread_from_central(count, centre.mean, centre.m2);
}

double expected_max_bracket(double trials) {
  if (!(trials > 1.0)) return NAN;
  // PhiInv(1 - x) = -PhiInv(x), without rounding 1 - x.
  double first = -normal_quantile(1.0 / trials);
  double second = -normal_quantile(1.0 / (trials * std::numbers::e));
  return (1.0 - EULER_GAMMA) * first + EULER_GAMMA * second;
}

double expected_max_sharpe(double variance, double trials) {
  return std::sqrt(variance) * expected_max_bracket(trials);
}

double probabilistic_sharpe(const ReturnMoments &run, double benchmark) {
  if (!run.has_variance) return NAN;
  double sr = run.sharpe;
  double spread = 1.0 - run.skewness * sr + (run.kurtosis - 1.0) / 4.0 * (sr * sr);
  return normal_cdf((sr - benchmark) * std::sqrt(run.count - 1.0) / std::sqrt(spread));
}

double deflated_sharpe(const ReturnMoments &run, double sharpe_variance, double trials) {
  return probabilistic_sharpe(run, expected_max_sharpe(sharpe_variance, trials));
}


std::vector<double> block_results(const double *equity, size_t marked, size_t bars,
                                  double start_balance, size_t blocks) {
  std::vector<double> block_equity(blocks);
  std::vector<bool> has_bar(blocks, false);
  double current = start_balance;
  for (size_t i = 0; i < bars; ++i) {
    if (i < marked) current = equity[i];
    size_t block = block_of_bar(i, bars, blocks);
    block_equity[block] = current;
    has_bar[block] = true;
  }
  std::vector<double> results(blocks);
  double previous = start_balance;
  for (size_t b = 0; b < blocks; ++b) {
    if (!has_bar[b]) block_equity[b] = previous;
    results[b] = block_equity[b] - previous;
    previous = block_equity[b];
  }
  return results;
}
