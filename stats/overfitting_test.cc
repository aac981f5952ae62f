// The overfitting statistics against values worked out by hand, published
// examples, high-precision quantiles and slow recomputations from their
// definitions.
#include "stats/overfitting.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/simd_level.h"
#include "sim/backtest.h"
#include "tests/test_support.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Uniform on [-1, 1), the same on every platform (unlike the standard
// distributions).
double uniform(std::mt19937_64 *rng) {
  return static_cast<double>((*rng)() >> 11) * 0x1p-52 - 1.0;
}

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

// The moments from the power sums of the returns, added up as the walks add
// them (RunPath).
ReturnMoments moments_by_power_sums(const double *returns, size_t count) {
  double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
  for (size_t t = 0; t < count; ++t) {
    double r = returns[t];
    s1 += r;
    s2 += r * r;
    s3 += (r * r) * r;
    s4 += (r * r) * (r * r);
  }
  return moments_of_sums(static_cast<double>(count), s1, s2, s3, s4);
}

// mean 4, deviations -3 -2 -1 0 6: sums of their squares, cubes and fourth
// powers 50, 180 and 1394, so m2 = 10, m3 = 36, m4 = 278.8.
TEST(ReturnMoments, WorkedExampleBothWays) {
  const double returns[] = {1.0, 2.0, 3.0, 4.0, 10.0};
  ReturnMoments ways[] = {moments_of_returns(returns, 5), moments_by_power_sums(returns, 5)};
  for (const ReturnMoments &m : ways) {
    EXPECT_TRUE(m.has_variance);
    EXPECT_EQ(m.count, 5.0);
    EXPECT_NEAR(m.mean, 4.0, 1e-15);
    EXPECT_NEAR(m.variance, 12.5, 1e-14);
    EXPECT_NEAR(m.sharpe, 4.0 / std::sqrt(12.5), 1e-15);
    EXPECT_NEAR(m.skewness, 36.0 / std::pow(10.0, 1.5), 1e-15);
    EXPECT_NEAR(m.kurtosis, 2.788, 1e-15);
  }
}

// Three times 0.1 sums to 0.30000000000000004, whose third is not 0.1: the
// deviations from that mean are not zero, yet the returns do not vary.
TEST(ReturnMoments, ReturnsThatDoNotVaryAreNoTrial) {
  const std::vector<double> cases[] = {{}, {5.0}, {0.1, 0.1, 0.1}, {0.0, 0.0, 0.0, 0.0}};
  for (const std::vector<double> &returns : cases) {
    SCOPED_TRACE(testing::Message() << returns.size() << " returns");
    ReturnMoments ways[] = {moments_of_returns(returns.data(), returns.size()),
                            moments_by_power_sums(returns.data(), returns.size())};
    for (const ReturnMoments &m : ways) {
      EXPECT_FALSE(m.has_variance);
      EXPECT_EQ(m.count, static_cast<double>(returns.size()));
      EXPECT_TRUE(std::isnan(m.variance));
      EXPECT_TRUE(std::isnan(m.sharpe));
      EXPECT_TRUE(std::isnan(m.skewness));
      EXPECT_TRUE(std::isnan(m.kurtosis));
      EXPECT_TRUE(std::isnan(probabilistic_sharpe(m, 0.0)));
    }
    EXPECT_EQ(std::isnan(ways[0].mean), returns.empty());
    EXPECT_EQ(std::isnan(ways[1].mean), returns.empty());
  }
}

// A run's returns are mostly zero (no position) with moves between: the
// power sums the walks keep give the two-pass moments.
TEST(ReturnMoments, PowerSumsAgreeWithTwoPass) {
  for (double active_share : {1.0, 0.1, 0.01}) {
    SCOPED_TRACE(active_share);
    std::mt19937_64 rng(23);
    std::vector<double> returns;
    for (size_t t = 0; t < 50000; ++t) {
      double r = uniform(&rng) < active_share ? 0.3 * (std::exp(uniform(&rng)) - 1.5) : 0.0;
      returns.push_back(r);
    }
    ReturnMoments two = moments_of_returns(returns.data(), returns.size());
    ReturnMoments sums = moments_by_power_sums(returns.data(), returns.size());
    ASSERT_TRUE(sums.has_variance);
    EXPECT_NEAR(sums.mean, two.mean, 1e-12 * std::sqrt(two.variance));
    EXPECT_NEAR(sums.variance, two.variance, 1e-12 * two.variance);
    EXPECT_NEAR(sums.sharpe, two.sharpe, 1e-10 * std::fabs(two.sharpe));
    EXPECT_NEAR(sums.skewness, two.skewness, 1e-10 * (1.0 + std::fabs(two.skewness)));
    EXPECT_NEAR(sums.kurtosis, two.kurtosis, 1e-10 * two.kurtosis);
  }
  EXPECT_FALSE(moments_of_sums(10.0, 0.0, 0.0, 0.0, 0.0).has_variance);
  EXPECT_FALSE(moments_of_sums(1.0, 2.0, 4.0, 8.0, 16.0).has_variance);
  EXPECT_FALSE(moments_of_sums(0.0, 0.0, 0.0, 0.0, 0.0).has_variance);
}

// The trials are ranked by sharpe_of_sums as they come: it must give what
// moments_of_sums gives, bit for bit, on runs alike and on edge cases.
TEST(ReturnMoments, SharpeOfSumsIsMomentsOfSumsBitForBit) {
  std::vector<std::vector<double>> sums = {
      {10.0, 0.0, 0.0, 0.0, 0.0},   {1.0, 2.0, 4.0, 8.0, 16.0}, {0.0, 0.0, 0.0, 0.0, 0.0},
      {-1.0, 1.0, 1.0, 1.0, 1.0},   {5.0, 20.0, 100.0, 500.0, 2600.0},
      {3.0, 0.9, 0.27, 0.081, 0.0243}, {7.0, NAN, 1.0, 1.0, 1.0},
      {7.0, INFINITY, INFINITY, INFINITY, INFINITY}, {7.0, 1.0, INFINITY, 1.0, 1.0}};
  std::mt19937_64 rng(41);
  for (int i = 0; i < 2000; ++i) {
    double count = std::floor(1.0 + 5000.0 * uniform(&rng));
    double sum = 40.0 * (uniform(&rng) - 0.5);
    double sum2 = sum * sum / count * (i % 7 == 0 ? 1.0 : 1.0 + 30.0 * uniform(&rng));
    sums.push_back({count, sum, sum2, uniform(&rng), uniform(&rng)});
  }
  auto bits = [](double value) { return std::bit_cast<uint64_t>(value); };
  for (const std::vector<double> &s : sums) {
    SCOPED_TRACE(testing::Message() << s[0] << " " << s[1] << " " << s[2]);
    ReturnMoments full = moments_of_sums(s[0], s[1], s[2], s[3], s[4]);
    ReturnMoments fast = sharpe_of_sums(s[0], s[1], s[2]);
    EXPECT_EQ(fast.has_variance, full.has_variance);
    EXPECT_EQ(bits(fast.count), bits(full.count));
    EXPECT_EQ(bits(fast.mean), bits(full.mean));
    EXPECT_EQ(bits(fast.variance), bits(full.variance));
    EXPECT_EQ(bits(fast.sharpe), bits(full.sharpe));
    EXPECT_TRUE(std::isnan(fast.skewness));
    EXPECT_TRUE(std::isnan(fast.kurtosis));
  }
}

// The path a walk records: its block equities give block_results' results
// and its power sums those of bar_returns' returns, bit for bit.
TEST(WalkPath, BlocksAndSumsOfTheEquityTrace) {
  std::mt19937_64 rng(5);
  for (size_t bars : {0u, 1u, 3u, 15u, 16u, 17u, 100u, 1001u}) {
    for (bool stopped : {false, true}) {
      std::vector<double> equity;
      double e = 1000.0;
      size_t marked = stopped ? bars / 2 : bars;
      for (size_t i = 0; i < marked; ++i) {
        if (uniform(&rng) < 0.3) e += uniform(&rng) - 0.5;
        equity.push_back(e);
      }
      SCOPED_TRACE(testing::Message() << bars << " bars, " << marked << " marked");
      RunPath path = walk_path(equity, bars, 1000.0);
      std::vector<double> expected =
          block_results(equity.data(), marked, bars, 1000.0, PATH_BLOCKS);
      double previous = 1000.0;
      for (size_t b = 0; b < PATH_BLOCKS; ++b) {
        EXPECT_EQ(bits_of(path.block_equity[b] - previous), bits_of(expected[b])) << "block " << b;
        previous = path.block_equity[b];
      }
      double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
      for (double r : bar_returns(equity.data(), marked, bars, 1000.0)) {
        s1 += r;
        s2 += r * r;
        s3 += (r * r) * r;
        s4 += (r * r) * (r * r);
      }
      EXPECT_EQ(bits_of(path.return_sum), bits_of(s1));
      EXPECT_EQ(bits_of(path.return_sum2), bits_of(s2));
      EXPECT_EQ(bits_of(path.return_sum3), bits_of(s3));
      EXPECT_EQ(bits_of(path.return_sum4), bits_of(s4));
    }
  }
}

TEST(BarReturns, ZeroAfterTheStopOut) {
  const double equity[] = {1010.0, 1005.0, 1020.0};
  EXPECT_EQ(bar_returns(equity, 3, 5, 1000.0),
            (std::vector<double>{10.0, -5.0, 15.0, 0.0, 0.0}));
  EXPECT_EQ(bar_returns(equity, 3, 3, 1000.0), (std::vector<double>{10.0, -5.0, 15.0}));
  EXPECT_EQ(bar_returns(equity, 0, 2, 1000.0), (std::vector<double>{0.0, 0.0}));
}

// SR0 = sqrt(0.5 / 250) * 2.5306 = 0.11317; the statistic is then
// (0.15811 - 0.11317) * sqrt(1249) / sqrt(1 + 3 * 0.15811 + 9 / 4 * 0.025) = 1.2839.
TEST(SharpeStatistics, DeflatedSharpeRatioPaperExample) {
  EXPECT_NEAR(expected_max_bracket(100.0), 2.5306028932, 1e-9);
  double sr0 = expected_max_sharpe(0.5 / 250.0, 100.0);
  EXPECT_NEAR(sr0, 0.1132, 5e-5);
  ReturnMoments run = {1250.0, NaN, NaN, 2.5 / std::sqrt(250.0), -3.0, 10.0, true};
  EXPECT_NEAR(deflated_sharpe(run, 0.5 / 250.0, 100.0), 0.9004, 5e-5);
}

TEST(SharpeStatistics, ProbabilisticSharpeRatioPaperExample) {
  ReturnMoments run = {24.0, NaN, NaN, 0.458, -2.448, 10.164, true};
  EXPECT_NEAR(probabilistic_sharpe(run, 0.0), 0.913, 1e-3);
  EXPECT_EQ(probabilistic_sharpe(run, run.sharpe), 0.5);
}

TEST(SharpeStatistics, BracketNeedsMoreThanOneTrial) {
  for (double trials : {1.0, 0.5, 0.0, -3.0, NaN}) {
    EXPECT_TRUE(std::isnan(expected_max_bracket(trials))) << trials;
  }
  // PhiInv(1 - 1/2) = 0 and PhiInv(1 - 1/(2e)) = 0.90045259663779034115.
  EXPECT_NEAR(expected_max_bracket(2.0), 0.51975534428059392454, 1e-15);
}

TEST(BlockOfBar, FloorOfTheExactProduct) {
  const uint64_t big = uint64_t{1} << 59;
  struct {
    uint64_t i, n, blocks, expected;
  } cases[] = {
      {0, 10, 4, 0}, {2, 10, 4, 0}, {3, 10, 4, 1}, {4, 10, 4, 1}, {5, 10, 4, 2},
      {7, 10, 4, 2}, {8, 10, 4, 3}, {9, 10, 4, 3}, {1, 3, 4, 1},  {2, 3, 4, 2},
      {15, 16, 16, 15},
      // i / n rounds to 1 in doubles here and would give block 16.
      {big - 1, big, 16, 15}, {3 * (big / 16) - 1, big, 16, 2}, {3 * (big / 16), big, 16, 3},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(block_of_bar(c.i, c.n, c.blocks), c.expected)
        << "bar " << c.i << " of " << c.n << " in " << c.blocks << " blocks";
  }
}

TEST(BlockResults, EquityAtTheLastBarOfEachBlock) {
  const double equity[] = {1001.0, 1003.0, 1006.0, 1010.0, 1015.0, 1021.0, 1028.0, 1036.0};
  struct {
    const char *name;
    size_t marked, bars, blocks;
    std::vector<double> expected;
  } cases[] = {
      {"two bars a block", 8, 8, 4, {3.0, 7.0, 11.0, 15.0}},
      {"blocks of three, three and two bars", 8, 8, 3, {6.0, 15.0, 15.0}},
      {"stopped out in the second block", 3, 8, 4, {3.0, 3.0, 0.0, 0.0}},
      {"stopped out at the first bar", 1, 8, 2, {1.0, 0.0}},
      // Bars 0 and 1 fall in blocks 0 and 2: blocks 1 and 3 repeat them.
      {"more blocks than bars", 2, 2, 4, {1.0, 0.0, 2.0, 0.0}},
      {"no bars", 0, 0, 2, {0.0, 0.0}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(block_results(equity, c.marked, c.bars, 1000.0, c.blocks), c.expected) << c.name;
  }
}

// CSCV from its definition: every mask in increasing order, every sum and
// every comparison written out.
CscvResult slow_cscv(const std::vector<double> &results, size_t runs, size_t blocks) {
  // a ranks above b: NaN below every number, NaNs equal.
  auto above = [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a > b; };
  CscvResult slow = {0, 0.0, 0.0, NaN, {}};
  size_t overfit = 0, losses = 0;
  for (uint32_t mask = 0; mask < (uint32_t{1} << blocks); ++mask) {
    if (static_cast<size_t>(std::popcount(mask)) != blocks / 2) continue;
    std::vector<double> in(runs), out(runs);
    for (size_t run = 0; run < runs; ++run) {
      bool first_in = true, first_out = true;
      for (size_t b = 0; b < blocks; ++b) {
        double r = results[run * blocks + b];
        if (mask >> b & 1) {
          in[run] = first_in ? r : in[run] + r;
          first_in = false;
        } else {
          out[run] = first_out ? r : out[run] + r;
          first_out = false;
        }
      }
    }
    size_t winner = 0;
    for (size_t run = 1; run < runs; ++run) {
      if (above(in[run], in[winner])) winner = run;
    }
    double below = 0.0, equal = 0.0;
    for (size_t run = 0; run < runs; ++run) {
      if (above(out[winner], out[run])) {
        below += 1.0;
      } else if (!above(out[run], out[winner])) {
        equal += 1.0;
      }
    }
    double rank = below + (equal + 1.0) / 2.0;
    double omega = rank / static_cast<double>(runs + 1);
    slow.splits.push_back({mask, winner, in[winner], out[winner],
                           std::log(omega / (1.0 - omega)), omega <= 0.5});
    overfit += omega <= 0.5;
    losses += out[winner] < 0.0;
  }
  slow.combinations = slow.splits.size();
  double n = static_cast<double>(slow.combinations);
  slow.pbo = static_cast<double>(overfit) / n;
  slow.prob_oos_loss = static_cast<double>(losses) / n;
  double sum_x = 0.0, sum_y = 0.0;
  for (const CscvSplit &split : slow.splits) {
    sum_x += split.in_sample_metric;
    sum_y += split.out_of_sample_metric;
  }
  double sxx = 0.0, sxy = 0.0;
  for (const CscvSplit &split : slow.splits) {
    sxx += (split.in_sample_metric - sum_x / n) * (split.in_sample_metric - sum_x / n);
    sxy += (split.in_sample_metric - sum_x / n) * (split.out_of_sample_metric - sum_y / n);
  }
  if (sxx > 0.0) slow.degradation_slope = sxy / sxx;
  return slow;
}

// Bit for bit, but any NaN equals any other.
bool same(double a, double b) { return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b)); }

// "" when the two results agree bit for bit, else the first difference.
std::string cscv_difference(const CscvResult &expected, const CscvResult &actual) {
  testing::Message message;
  if (actual.combinations != expected.combinations || actual.splits.size() != expected.splits.size()) {
    return (message << "combinations " << actual.combinations << " (" << actual.splits.size()
                    << " splits), expected " << expected.combinations)
        .GetString();
  }
  struct {
    const char *name;
    double expected, actual;
  } totals[] = {{"pbo", expected.pbo, actual.pbo},
                {"prob_oos_loss", expected.prob_oos_loss, actual.prob_oos_loss},
                {"degradation_slope", expected.degradation_slope, actual.degradation_slope}};
  for (const auto &t : totals) {
    if (!same(t.actual, t.expected)) {
      return (message << t.name << " " << describe_double(t.actual) << ", expected "
                      << describe_double(t.expected))
          .GetString();
    }
  }
  for (size_t k = 0; k < expected.splits.size(); ++k) {
    const CscvSplit &e = expected.splits[k], &a = actual.splits[k];
    if (a.in_sample != e.in_sample || a.winner != e.winner || a.overfit != e.overfit ||
        !same(a.in_sample_metric, e.in_sample_metric) ||
        !same(a.out_of_sample_metric, e.out_of_sample_metric) || !same(a.logit, e.logit)) {
      return (message << "split " << k << ": mask " << a.in_sample << " winner " << a.winner
                      << " IS " << describe_double(a.in_sample_metric) << " OOS "
                      << describe_double(a.out_of_sample_metric) << " logit "
                      << describe_double(a.logit) << " overfit " << a.overfit << "; expected mask "
                      << e.in_sample << " winner " << e.winner << " IS "
                      << describe_double(e.in_sample_metric) << " OOS "
                      << describe_double(e.out_of_sample_metric) << " logit "
                      << describe_double(e.logit) << " overfit " << e.overfit)
          .GetString();
    }
  }
  return "";
}

// CSCV of a matrix of block results, row-major (results[run * blocks + b]),
// through the rows as a sweep's summary adds them.
CscvResult cscv(const double *results, size_t runs, size_t blocks, unsigned threads,
                CscvSharing sharing = CscvSharing::BY_WORKING_MEMORY) {
  BlockRows rows = block_rows(blocks);
  for (size_t run = 0; run < runs; ++run) add_block_row(&rows, results + run * blocks);
  return cscv_of_rows_shared(rows, threads, sharing);
}

const CscvSharing SHARINGS[] = {CscvSharing::BY_SPLITS, CscvSharing::BY_ROWS,
                                CscvSharing::BY_WORKING_MEMORY};

// Every SIMD level this processor runs.
std::vector<SimdLevel> runnable_levels() {
  std::vector<SimdLevel> levels;
  for (SimdLevel level : SIMD_LEVELS) {
    if (simd_level_supported(level)) levels.push_back(level);
  }
  return levels;
}

std::vector<double> noise_matrix(uint64_t seed, size_t runs, size_t blocks) {
  std::mt19937_64 rng(seed);
  std::vector<double> results(runs * blocks);
  for (double &r : results) r = uniform(&rng);
  return results;
}

TEST(Cscv, AgreesWithTheSlowComputation) {
  enum Kind { NOISE, SMALL_INTEGERS, WITH_NAN, REPEATED_ROWS };
  struct {
    const char *name;
    size_t runs, blocks;
    Kind kind;
  } cases[] = {
      {"noise", 30, 8, NOISE},
      {"one run", 1, 6, NOISE},
      {"two blocks", 5, 2, NOISE},
      {"more runs than a vector's multiple", 41, 10, NOISE},
      {"small integers, many ties", 30, 8, SMALL_INTEGERS},
      {"one block result in ten is NaN", 12, 6, WITH_NAN},
      // Runs that never trade or trade alike share their rows, as in a sweep.
      {"rows repeated and all-zero rows", 60, 8, REPEATED_ROWS},
      {"sixteen blocks, as a sweep's summary has", 40, 16, REPEATED_ROWS},
      // By rows, more ranges than threads, and ties between ranges.
      {"more rows than the ranges of the walk by rows hold", 4 * CSCV_RANGE_ROWS + 7, 6, NOISE},
      {"many rows of small integers", 4 * CSCV_RANGE_ROWS + 7, 6, SMALL_INTEGERS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(99);
    std::vector<double> results(c.runs * c.blocks);
    for (double &r : results) {
      switch (c.kind) {
        case NOISE: r = uniform(&rng); break;
        case SMALL_INTEGERS: r = static_cast<double>(rng() % 5) - 2.0; break;
        case WITH_NAN: r = rng() % 10 == 0 ? NaN : uniform(&rng); break;
        case REPEATED_ROWS: r = uniform(&rng); break;
      }
    }
    if (c.kind == REPEATED_ROWS) {
      for (size_t run = 0; run < c.runs; ++run) {
        size_t kind = rng() % 3;
        for (size_t b = 0; b < c.blocks; ++b) {
          double &r = results[run * c.blocks + b];
          if (kind == 0) r = 0.0;                                   // never trades
          if (kind == 1 && run >= 5) r = results[(run % 5) * c.blocks + b];  // like an earlier run
        }
      }
    }
    for (SimdLevel level : runnable_levels()) {
      SimdLevel before = force_simd_level(level);
      for (CscvSharing sharing : SHARINGS) {
        EXPECT_EQ(cscv_difference(slow_cscv(results, c.runs, c.blocks),
                                  cscv(results.data(), c.runs, c.blocks, 3, sharing)),
                  "")
            << "level " << simd_level_name(level) << ", sharing "
            << static_cast<int>(sharing);
      }
      force_simd_level(before);
    }
  }
}

TEST(Cscv, SameResultsOnAnyNumberOfThreadsAndAtEveryLevel) {
  std::vector<double> results = noise_matrix(5, 300, 16);
  SimdLevel before = force_simd_level(SimdLevel::SSE2);
  CscvResult one = cscv(results.data(), 300, 16, 1);
  EXPECT_EQ(one.combinations, 12870u);
  for (SimdLevel level : runnable_levels()) {
    force_simd_level(level);
    for (unsigned threads : {0u, 1u, 2u, 7u}) {
      for (CscvSharing sharing : SHARINGS) {
        EXPECT_EQ(cscv_difference(one, cscv(results.data(), 300, 16, threads, sharing)), "")
            << threads << " threads, level " << simd_level_name(level) << ", sharing "
            << static_cast<int>(sharing);
      }
    }
  }
  force_simd_level(before);
}

// Walked by rows, the rows that cannot win are left out of the winners' walk.
// Run 0's in-sample metric on blocks {0, 1, 2} is (2^-53 + 2^-53) + 1 =
// 1 + 2^-52, though its highest three results add up, highest first, to 1;
// run 1's is 1 + 2^-52 on every split. Run 0 ties run 1 there and wins, as
// the first; the noise below them never wins.
TEST(Cscv, ARowThatRoundsUpToATieStillWins) {
  const size_t blocks = 6;
  const double third = 0x1.5555555555557p-2;   // (third + third) + third = 1 + 2^-52
  std::vector<double> results = {0x1p-53, 0x1p-53, 1.0, -1.0, -1.0, -1.0,
                                 third,   third,   third, third, third, third};
  std::mt19937_64 rng(12);
  for (size_t run = 0; run < 40; ++run) {
    for (size_t b = 0; b < blocks; ++b) results.push_back(uniform(&rng) * 0.1);
  }
  const size_t runs = results.size() / blocks;
  CscvResult expected = slow_cscv(results, runs, blocks);
  auto split = std::find_if(expected.splits.begin(), expected.splits.end(),
                            [](const CscvSplit &s) { return s.in_sample == 0b000111; });
  ASSERT_NE(split, expected.splits.end());
  ASSERT_EQ(split->winner, 0u);
  for (CscvSharing sharing : SHARINGS) {
    EXPECT_EQ(cscv_difference(expected, cscv(results.data(), runs, blocks, 4, sharing)), "")
        << "sharing " << static_cast<int>(sharing);
  }
}

// Run 7 gains 10 in every block, the others noise within [-1, 1): it wins
// every split and is the best out of sample too, rank N of N.
TEST(Cscv, RunThatWinsEveryBlockIsNeverOverfit) {
  const size_t runs = 50, blocks = 16;
  std::vector<double> results = noise_matrix(3, runs, blocks);
  for (size_t b = 0; b < blocks; ++b) results[7 * blocks + b] += 10.0;
  CscvResult result = cscv(results.data(), runs, blocks, 2);
  EXPECT_EQ(result.pbo, 0.0);
  EXPECT_EQ(result.prob_oos_loss, 0.0);
  for (const CscvSplit &split : result.splits) {
    ASSERT_EQ(split.winner, 7u);
    ASSERT_NEAR(split.logit, std::log(50.0), 1e-12);
  }
}

// Run 0's block results sum to zero and no eight of them do (they are
// powers of two and minus the sum of the others), run 1's are all zero: the
// two runs' totals are equal, so the one ahead in sample is behind out of
// sample. Run 0 wins exactly when block 15 is out of sample, half the splits.
TEST(Cscv, WinnerThatAlwaysLosesOutOfSample) {
  std::vector<double> results(32, 0.0);
  for (size_t b = 0; b < 15; ++b) results[b] = std::ldexp(1.0, static_cast<int>(b));
  results[15] = -32767.0;
  CscvResult result = cscv(results.data(), 2, 16, 4);
  EXPECT_EQ(result.pbo, 1.0);
  EXPECT_EQ(result.prob_oos_loss, 0.5);
  // Every point lies on OOS = -IS, and the negations are exact.
  EXPECT_EQ(result.degradation_slope, -1.0);
  for (const CscvSplit &split : result.splits) {
    bool block_15_out = (split.in_sample >> 15 & 1) == 0;
    ASSERT_EQ(split.winner, block_15_out ? 0u : 1u);
    ASSERT_EQ(split.logit, std::log((1.0 / 3.0) / (1.0 - 1.0 / 3.0)));
  }
}

// Equal runs tie everywhere: the first one wins, and its rank (0 + N + 1) / 2
// puts omega at exactly one half, which counts as overfit.
TEST(Cscv, RunsThatAllTie) {
  const size_t runs = 9, blocks = 8;
  std::vector<double> results = noise_matrix(8, runs, blocks);
  for (size_t run = 1; run < runs; ++run) {
    for (size_t b = 0; b < blocks; ++b) results[run * blocks + b] = results[b];
  }
  CscvResult result = cscv(results.data(), runs, blocks, 2);
  EXPECT_EQ(result.pbo, 1.0);
  for (const CscvSplit &split : result.splits) {
    ASSERT_EQ(split.winner, 0u);
    ASSERT_EQ(split.logit, 0.0);
    ASSERT_TRUE(split.overfit);
  }
  EXPECT_FALSE(std::isnan(result.degradation_slope));

  // Every half sums the same four values: no in-sample spread, no slope,
  // although the mean of the sums, 0.4 rounded, differs from them.
  std::vector<double> constant(runs * blocks, 0.1);
  EXPECT_TRUE(std::isnan(cscv(constant.data(), runs, blocks, 2).degradation_slope));
}

// Run 0 would win every split by far, but its block 0 is NaN: it wins only
// the splits with block 0 out of sample, and there it ranks alone at the
// bottom (1 of 3) without counting as a loss.
TEST(Cscv, NaNNeverWinsAndRanksLast) {
  std::vector<double> results = noise_matrix(4, 3, 6);
  for (size_t b = 0; b < 6; ++b) results[b] = 100.0;
  results[0] = NaN;
  CscvResult result = cscv(results.data(), 3, 6, 1);
  for (const CscvSplit &split : result.splits) {
    if (split.in_sample & 1) {
      ASSERT_NE(split.winner, 0u);
      ASSERT_FALSE(std::isnan(split.in_sample_metric));
    } else {
      ASSERT_EQ(split.winner, 0u);
      ASSERT_TRUE(std::isnan(split.out_of_sample_metric));
      ASSERT_EQ(split.logit, std::log(0.25 / 0.75));
    }
  }
  EXPECT_TRUE(std::isnan(result.degradation_slope));

  std::vector<double> all_nan(12, NaN);
  CscvResult none = cscv(all_nan.data(), 3, 4, 1);
  EXPECT_EQ(none.pbo, 1.0);  // run 0 wins and ties with the others
  EXPECT_EQ(none.prob_oos_loss, 0.0);
  for (const CscvSplit &split : none.splits) ASSERT_EQ(split.winner, 0u);
}

// Under noise the winner's out-of-sample rank is uniform, so each split is
// overfit with probability 1/2 (ranks 1 to 100 of 200). The splits of one
// matrix share its blocks, so one matrix's PBO spreads widely: the band is
// for the mean of 16 matrices, nearly four of its standard deviations wide
// on either side.
TEST(Cscv, NoiseIsOverfitHalfTheTime) {
  double pbo = 0.0, losses = 0.0;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    std::vector<double> results = noise_matrix(seed, 200, 16);
    CscvResult result = cscv(results.data(), 200, 16, 4);
    pbo += result.pbo / 16.0;
    losses += result.prob_oos_loss / 16.0;
  }
  EXPECT_NEAR(pbo, 0.5, 0.12);
  EXPECT_NEAR(losses, 0.5, 0.12);
}

}  // namespace
