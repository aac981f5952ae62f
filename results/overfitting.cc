#include "results/overfitting.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <thread>
#include <unordered_map>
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

ReturnMoments moments_from_central(double count, double mean, double m2, double m3,
                                   double m4) {
  ReturnMoments moments = {count, mean, NAN, NAN, NAN, NAN, false};
  if (count < 2.0 || !(m2 > 0.0)) return moments;
  moments.has_variance = true;
  moments.variance = m2 / (count - 1.0);
  moments.sharpe = mean / std::sqrt(moments.variance);
  double population_m2 = m2 / count;
  moments.skewness = (m3 / count) / std::pow(population_m2, 1.5);
  moments.kurtosis = (m4 / count) / (population_m2 * population_m2);
  return moments;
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

void add_return(MomentAccumulator *accumulator, double r) {
  MomentAccumulator &a = *accumulator;
  double previous_count = a.count;
  a.count = previous_count + 1.0;
  double n = a.count;
  double delta = r - a.mean;
  double delta_n = delta / n;
  double delta_n2 = delta_n * delta_n;
  double term = delta * delta_n * previous_count;
  a.mean = a.mean + delta_n;
  // Each sum moves by the new return's share and by the shift of the mean,
  // which needs the lower sums from before this return.
  a.m4 = a.m4 + term * delta_n2 * (n * n - 3.0 * n + 3.0) + 6.0 * delta_n2 * a.m2 -
         4.0 * delta_n * a.m3;
  a.m3 = a.m3 + term * delta_n * (n - 2.0) - 3.0 * delta_n * a.m2;
  a.m2 = a.m2 + term;
}

ReturnMoments moments_of(const MomentAccumulator &accumulator) {
  const MomentAccumulator &a = accumulator;
  return moments_from_central(a.count, a.count > 0.0 ? a.mean : NAN, a.m2, a.m3, a.m4);
}

ReturnMoments moments_of_sums(double count, double sum, double sum2, double sum3, double sum4) {
  if (!(count > 0.0)) return moments_from_central(count, NAN, 0.0, 0.0, 0.0);
  double mean = sum / count;
  double mean2 = mean * mean;
  double m2 = sum2 - mean * sum;
  double m3 = sum3 - 3.0 * mean * sum2 + 2.0 * mean2 * sum;
  double m4 = sum4 - 4.0 * mean * sum3 + 6.0 * mean2 * sum2 - 3.0 * mean2 * mean * sum;
  return moments_from_central(count, mean, m2, m3, m4);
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

namespace {

// Runs whose half sums are built together, so that the partial sums stay in
// the first-level cache while the block columns stream past.
constexpr size_t SUM_TILE_RUNS = 512;

// The masks with exactly half of the blocks set, in increasing order. A
// mask's complement has the same number of bits and the reverse position:
// masks[count - 1 - k] is the complement of masks[k].
std::vector<uint32_t> half_masks(size_t blocks) {
  std::vector<uint32_t> masks;
  for (uint32_t mask = 0; mask < (uint32_t{1} << blocks); ++mask) {
    if (static_cast<size_t>(std::popcount(mask)) == blocks / 2) masks.push_back(mask);
  }
  return masks;
}

// Each run's sum of the listed blocks, left to right. columns is the block
// results block-major: columns[b * runs + run].
void half_sums(const double *columns, size_t runs, const uint32_t *half_blocks, size_t half,
               double *sums) {
  for (size_t start = 0; start < runs; start += SUM_TILE_RUNS) {
    size_t end = std::min(runs, start + SUM_TILE_RUNS);
    const double *first = columns + half_blocks[0] * runs;
    for (size_t run = start; run < end; ++run) sums[run] = first[run];
    for (size_t j = 1; j < half; ++j) {
      const double *column = columns + half_blocks[j] * runs;
      for (size_t run = start; run < end; ++run) sums[run] = sums[run] + column[run];
    }
  }
}

// Two doubles or two masks (all ones or zero), one SSE2 register: the
// ranking loops are comparisons and counts that the compiler does not
// vectorise on its own.
typedef double Doubles __attribute__((vector_size(16)));
typedef int64_t Masks __attribute__((vector_size(16)));
constexpr size_t WIDTH = 2;

// The first run with the highest metric, NaN below every number. The
// maximum does not depend on the order it is searched in: only its first
// occurrence decides, and -0.0 equals 0.0 there.
size_t best_run(const double *metric, size_t runs) {
  Doubles best_of_lane = {-INFINITY, -INFINITY};
  size_t run = 0;
  for (; run + WIDTH <= runs; run += WIDTH) {
    Doubles m;
    std::memcpy(&m, metric + run, sizeof m);
    best_of_lane = m > best_of_lane ? m : best_of_lane;
  }
  double best = -INFINITY;
  for (size_t lane = 0; lane < WIDTH; ++lane) {
    best = best_of_lane[lane] > best ? best_of_lane[lane] : best;
  }
  for (; run < runs; ++run) best = metric[run] > best ? metric[run] : best;
  for (run = 0; run < runs; ++run) {
    if (metric[run] == best) return run;
  }
  return 0;  // every metric is NaN
}

struct RankCounts {
  size_t below;
  size_t equal;
};

// The runs whose metric is below `value` (NaN included) and equal to it,
// for a value that is a number: each distinct row counts as many runs as
// share it.
RankCounts count_around(const double *metric, const int64_t *weight, size_t rows, double value) {
  Doubles v = {value, value};
  Masks below = {}, equal = {};
  size_t row = 0;
  for (; row + WIDTH <= rows; row += WIDTH) {
    Doubles m;
    Masks w;
    std::memcpy(&m, metric + row, sizeof m);
    std::memcpy(&w, weight + row, sizeof w);
    below += ~(m >= v) & w;
    equal += (m == v) & w;
  }
  RankCounts counts = {0, 0};
  for (size_t lane = 0; lane < WIDTH; ++lane) {
    counts.below += static_cast<size_t>(below[lane]);
    counts.equal += static_cast<size_t>(equal[lane]);
  }
  for (; row < rows; ++row) {
    if (!(metric[row] >= value)) counts.below += static_cast<size_t>(weight[row]);
    if (metric[row] == value) counts.equal += static_cast<size_t>(weight[row]);
  }
  return counts;
}

// The distinct rows of block results, in the order of their first run: runs
// that never trade, or trade alike, share a row, and a split judges each row
// once. The first run of the first row with the highest metric is the first
// run with it, as the rows keep their runs' order.
struct DistinctRows {
  std::vector<double> results;      // row-major, like the runs'
  std::vector<int64_t> runs_of;     // how many runs share each row
  std::vector<size_t> first_run;
};

DistinctRows distinct_rows(const double *results, size_t runs, size_t blocks) {
  struct RowHash {
    size_t operator()(const std::vector<uint64_t> &bits) const {
      uint64_t h = 1469598103934665603ull;
      for (uint64_t b : bits) h = (h ^ b) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  std::unordered_map<std::vector<uint64_t>, size_t, RowHash> index;
  DistinctRows rows;
  std::vector<uint64_t> bits(blocks);
  for (size_t run = 0; run < runs; ++run) {
    std::memcpy(bits.data(), results + run * blocks, blocks * sizeof(double));
    auto [found, added] = index.emplace(bits, rows.first_run.size());
    if (added) {
      rows.results.insert(rows.results.end(), results + run * blocks,
                          results + (run + 1) * blocks);
      rows.runs_of.push_back(0);
      rows.first_run.push_back(run);
    }
    rows.runs_of[found->second] += 1;
  }
  return rows;
}

// The split whose in-sample metrics are `in` and out-of-sample ones `out`,
// over the distinct rows of `runs` runs.
CscvSplit judge_split(uint32_t in_sample, const double *in, const double *out,
                      const DistinctRows &rows, size_t runs) {
  size_t count = rows.first_run.size();
  size_t winner = best_run(in, count);
  double value = out[winner];
  RankCounts counts = {0, 0};
  if (std::isnan(value)) {
    for (size_t row = 0; row < count; ++row) {
      if (std::isnan(out[row])) counts.equal += static_cast<size_t>(rows.runs_of[row]);
    }
  } else {
    counts = count_around(out, rows.runs_of.data(), count, value);
  }
  double rank = static_cast<double>(counts.below) + static_cast<double>(counts.equal + 1) * 0.5;
  double omega = rank / static_cast<double>(runs + 1);
  return {in_sample, rows.first_run[winner], in[winner], value,
          std::log(omega / (1.0 - omega)), 2 * counts.below + counts.equal <= runs};
}

// Least-squares slope of y on x, NaN when x does not vary.
double slope_of(const std::vector<CscvSplit> &splits) {
  double n = static_cast<double>(splits.size());
  double sum_x = 0.0, sum_y = 0.0;
  bool x_varies = false;
  for (const CscvSplit &split : splits) {
    sum_x += split.in_sample_metric;
    sum_y += split.out_of_sample_metric;
    x_varies = x_varies || split.in_sample_metric != splits[0].in_sample_metric;
  }
  if (!x_varies) return NAN;
  double mean_x = sum_x / n, mean_y = sum_y / n;
  double sxx = 0.0, sxy = 0.0;
  for (const CscvSplit &split : splits) {
    double dx = split.in_sample_metric - mean_x;
    sxx += dx * dx;
    sxy += dx * (split.out_of_sample_metric - mean_y);
  }
  return sxx == 0.0 ? NAN : sxy / sxx;
}

}  // namespace

CscvResult cscv(const double *results, size_t runs, size_t blocks, unsigned threads) {
  if (runs == 0 || blocks < 2 || blocks > CSCV_MAX_BLOCKS || blocks % 2 != 0) abort();
  std::vector<uint32_t> masks = half_masks(blocks);
  size_t count = masks.size();
  DistinctRows rows = distinct_rows(results, runs, blocks);
  size_t distinct = rows.first_run.size();
  std::vector<double> columns(blocks * distinct);
  for (size_t row = 0; row < distinct; ++row) {
    for (size_t b = 0; b < blocks; ++b) {
      columns[b * distinct + row] = rows.results[row * blocks + b];
    }
  }

  CscvResult result = {count, 0.0, 0.0, NAN, std::vector<CscvSplit>(count)};
  // A split and its complement share their two half sums, swapped: each
  // task is such a pair, and every split is found by one thread alone, so
  // the thread count changes nothing.
  size_t pairs = count / 2;
  std::atomic<size_t> next_pair{0};
  auto work = [&]() {
    std::vector<double> first(distinct), second(distinct);
    uint32_t in_blocks[CSCV_MAX_BLOCKS / 2], out_blocks[CSCV_MAX_BLOCKS / 2];
    for (size_t pair; (pair = next_pair.fetch_add(1)) < pairs;) {
      uint32_t mask = masks[pair];
      size_t in = 0, out = 0;
      for (size_t b = 0; b < blocks; ++b) {
        if (mask >> b & 1) {
          in_blocks[in++] = static_cast<uint32_t>(b);
        } else {
          out_blocks[out++] = static_cast<uint32_t>(b);
        }
      }
      half_sums(columns.data(), distinct, in_blocks, blocks / 2, first.data());
      half_sums(columns.data(), distinct, out_blocks, blocks / 2, second.data());
      result.splits[pair] = judge_split(mask, first.data(), second.data(), rows, runs);
      result.splits[count - 1 - pair] =
          judge_split(masks[count - 1 - pair], second.data(), first.data(), rows, runs);
    }
  };
  size_t workers = std::min<size_t>(std::max(threads, 1u), pairs);
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < workers; ++i) helpers.emplace_back(work);
  work();
  for (std::thread &helper : helpers) helper.join();

  size_t overfit = 0, losses = 0;
  for (const CscvSplit &split : result.splits) {
    overfit += split.overfit;
    losses += split.out_of_sample_metric < 0.0;
  }
  result.pbo = static_cast<double>(overfit) / static_cast<double>(count);
  result.prob_oos_loss = static_cast<double>(losses) / static_cast<double>(count);
  result.degradation_slope = slope_of(result.splits);
  return result;
}
