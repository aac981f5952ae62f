// How much of a sweep's best result is luck: the normal distribution, the
// moments of a run's per-bar returns, the probabilistic and deflated Sharpe
// ratios, the block results of a run's equity, and the probability of
// backtest overfitting by combinatorially symmetric cross-validation (CSCV)
// of those block results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include "stats/time_blocks.h"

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

// The moments of `count` returns from their power sums (as a RunPath keeps
// them): the walks can keep these exactly, and a return of zero adds
// nothing. Fine for returns whose mean is small against their spread, as a
// run's equity changes are.
ReturnMoments moments_of_sums(double count, double sum, double sum2, double sum3, double sum4);

// What ranks the trials, and no more: moments_of_sums's count, mean,
// has_variance, variance and sharpe, bit for bit, with skewness and kurtosis
// NaN (they need a pow each).
ReturnMoments sharpe_of_sums(double count, double sum, double sum2);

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

// The result of each block: r_b = E_b - E_{b-1}, E_b the equity after the
// last bar of block b, E_{-1} = start_balance; an empty block (fewer bars
// than blocks) repeats the previous E, so its result is zero. equity,
// marked and bars are as for bar_returns: after a stop-out the equity stays
// at the stop bar's.
std::vector<double> block_results(const double *equity, size_t marked, size_t bars,
                                  double start_balance, size_t blocks);

// Combinatorially symmetric cross-validation (stats/cscv.cc).

// C(24, 12) is 2,704,156 splits, each kept in the result.
constexpr size_t CSCV_MAX_BLOCKS = 24;

// One way to split the blocks into halves. A run's metric on a half is the
// sum of that half's block results added left to right in increasing block
// order. The winner n* is the first run (in run order) with the highest
// in-sample metric; its out-of-sample rank among all runs is (runs below it)
// + (runs equal to it, itself included, + 1) / 2, so 1 when it is alone at
// the bottom; omega = rank / (runs + 1). A NaN metric ranks below every
// number and equal to another NaN: it wins only when every run's is NaN,
// and then the winner is run 0.
struct CscvSplit {
  uint32_t in_sample;         // bit b set when block b is in-sample
  size_t winner;              // n*
  double in_sample_metric;    // n*'s
  double out_of_sample_metric;
  double logit;               // lambda = ln(omega / (1 - omega))
  bool overfit;               // omega <= 1/2
};

struct CscvResult {
  size_t combinations;        // C(blocks, blocks / 2)
  double pbo;                 // share of the splits that are overfit
  // Share of the splits whose winner's out-of-sample metric is below 0 (a
  // NaN is not).
  double prob_oos_loss;
  // Least-squares slope of the winner's out-of-sample metric on its
  // in-sample metric over the splits; NaN when every split's in-sample
  // metric is the same, or a winner's metric is NaN.
  double degradation_slope;
  std::vector<CscvSplit> splits;  // in increasing order of in_sample
};

// The block results of many runs, each distinct row once, in the order of
// its first run: runs that never trade, or trade alike, share a row, and a
// split judges each row once. Rows are the same when their bits are.
struct BlockRows {
  size_t blocks;
  size_t runs;                      // rows added, distinct or not
  std::vector<double> results;      // the distinct rows, row-major
  std::vector<int64_t> runs_of;     // how many runs share each row
  std::vector<size_t> first_run;    // of each row
  std::vector<uint32_t> buckets;    // the index of rows by their bits (a hash table)
  // The row the last run added shares or made, + 1 (0 before any): a sweep's
  // neighbouring runs often trade alike, so the next run is compared with it
  // before the look-up.
  uint32_t last;
};

// No rows yet, of 1 to CSCV_MAX_BLOCKS blocks (else the process aborts).
BlockRows block_rows(size_t blocks);

// Adds the next run's row of `blocks` results.
void add_block_row(BlockRows *rows, const double *row);

// CSCV of the rows: blocks must be even and at least 2, and a row must have
// been added (else the process aborts). The work is shared among `threads`
// threads (0 counts as 1) as CscvSharing::BY_WORKING_MEMORY says; every
// result is the same, bit for bit, for any number of threads and at every
// SIMD level.
CscvResult cscv_of_rows(const BlockRows &rows, unsigned threads);

// How the threads of CSCV share the work; every way gives the same results,
// bit for bit. BY_SPLITS: each thread walks some of the splits over every
// row, with working memory of its own (2 * blocks / 2 * rows doubles).
// BY_ROWS: the threads share ranges of at most CSCV_RANGE_ROWS rows, each
// walked over every split twice (for the winners, then for the ranks), in
// working memory of a range a thread; the few rows likeliest to win are
// walked by splits first, so that only the rows that may win are walked for
// the winners. BY_WORKING_MEMORY: by splits, unless the threads' working
// memory would exceed CSCV_SPLITS_MEMORY bytes, or one thread's would exceed
// CSCV_THREAD_SPLITS_MEMORY, beyond which a core's caches hold too little of
// it (cscv_of_rows).
enum class CscvSharing { BY_SPLITS, BY_ROWS, BY_WORKING_MEMORY };
constexpr size_t CSCV_SPLITS_MEMORY = size_t{32} << 20;
constexpr size_t CSCV_THREAD_SPLITS_MEMORY = size_t{4} << 20;
// A range's stacks and columns, 2 * blocks * rows doubles (512 KB at 16
// blocks), then stay in a core's second-level cache.
constexpr size_t CSCV_RANGE_ROWS = 2048;

CscvResult cscv_of_rows_shared(const BlockRows &rows, unsigned threads, CscvSharing sharing);
