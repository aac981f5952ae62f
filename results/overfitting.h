// How much of a sweep's best result is luck: the normal distribution, the
// moments of a run's per-bar returns, the probabilistic and deflated Sharpe
// ratios, and the block results of a run's equity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

// The standard normal distribution.

// Phi(x) = 0.5 * erfc(-x / sqrt(2)).
double normal_cdf(double x);

// The x with Phi(x) = p, to about 1e-15 relative for 1e-300 <= p < 1;
// -inf at 0, +inf at 1, NaN outside [0, 1].
double normal_quantile(double p);

// Moments of a run's returns.

// skewness and kurtosis come from the population central moments m_k =
// sum (r - mean)^k / count: skewness = m3 / m2^1.5, kurtosis = m4 / m2^2 (3
// for a normal distribution, not the excess). A run whose returns do not
// vary (fewer than two, or all equal) is not a trial: has_variance is false
// and variance, sharpe, skewness and kurtosis are NaN.
struct ReturnMoments {
  double count;
  double mean;       // NaN for no returns
  double variance;   // sample variance: sum (r - mean)^2 / (count - 1)
  double sharpe;     // mean / sqrt(variance), per bar
  double skewness;
  double kurtosis;
  bool has_variance;
};

// The per-bar returns of a run: r_t = E_t - E_{t-1} for each of the `bars`
// traded bars, with E_{-1} = start_balance. equity holds the equity after
// each of the first `marked` bars (marked <= bars); a run that stopped out
// has marked < bars, and its later returns are zero.
std::vector<double> bar_returns(const double *equity, size_t marked, size_t bars,
                                double start_balance);

// The reference: the mean in one pass, the sums of the deviations' powers
// in a second, moved to the mean as corrected by the deviations' own sum.
// The returns must be finite.
ReturnMoments moments_of_returns(const double *returns, size_t count);

// Running central moments for a one-pass walk: after each add_return, mean
// is the mean so far and m2, m3, m4 the sums of (r - mean)^2, ^3, ^4 over
// the returns so far. Start from all zeros. Every field is a double so that
// a walk can keep one accumulator per vector lane.
struct MomentAccumulator {
  double count;
  double mean;
  double m2;
  double m3;
  double m4;
};

void add_return(MomentAccumulator *accumulator, double r);

// The moments of the returns added so far, as moments_of_returns gives them.
ReturnMoments moments_of(const MomentAccumulator &accumulator);

// Sharpe ratio statistics.

constexpr double EULER_GAMMA = std::numbers::egamma;

// The expected maximum of `trials` independent standard normal draws,
// approximately: (1 - gamma) * PhiInv(1 - 1/N) + gamma * PhiInv(1 - 1/(N e)).
// NaN unless trials > 1.
double expected_max_bracket(double trials);

// SR0, the Sharpe ratio the best of `trials` unskilled trials reaches by luck:
// sqrt(variance) * expected_max_bracket(trials), where variance is the sample
// variance of the trials' Sharpe ratios (moments_of_returns over them gives it).
double expected_max_sharpe(double variance, double trials);

// The probability that the run's true Sharpe ratio exceeds `benchmark`:
// Phi((SR - SR*) * sqrt(count - 1) / sqrt(1 - skewness * SR + (kurtosis - 1) / 4 * SR^2)).
// Uses count, sharpe, skewness and kurtosis; NaN for a run without variance.
double probabilistic_sharpe(const ReturnMoments &run, double benchmark);

// The probabilistic Sharpe ratio against the luck of the best of `trials`:
// benchmark = expected_max_sharpe(sharpe_variance, trials).
double deflated_sharpe(const ReturnMoments &run, double sharpe_variance, double trials);

// Block results.

// The block, 0 to blocks - 1, of bar i of n traded bars: floor(i * blocks / n),
// in exact integer arithmetic. Needs i < n and n * blocks < 2^64.
uint64_t block_of_bar(uint64_t i, uint64_t n, uint64_t blocks);

// The result of each block: r_b = E_b - E_{b-1}, E_b the equity after the
// last bar of block b, E_{-1} = start_balance; an empty block (fewer bars
// than blocks) repeats the previous E, so its result is zero. equity,
// marked and bars are as for bar_returns: after a stop-out the equity stays
// at the stop bar's.
std::vector<double> block_results(const double *equity, size_t marked, size_t bars,
                                  double start_balance, size_t blocks);
