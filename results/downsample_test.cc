/*
 * Checks downsample_extremes and the value-by-value ExtremeSampler. The first test asserts
 * properties of the kept indices: within the limit, strictly rising, both ends and the extremes
 * present. The second builds the expected indices with bucket_extremes, a plain scan over the
 * whole curve, and demands the same from both ways of sampling over many combinations of count and
 * limit. Its sampler is told the count first and then fed the values in order.
 */
#include "results/downsample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <random>
#include <vector>

namespace {

TEST(DownsampleExtremes, KeepsEveryExtremeAndTheEndsWithinTheLimit) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<double> walk(10000);
  for (size_t i = 1; i < walk.size(); ++i) walk[i] = walk[i - 1] + step(rng);
  // Spikes far enough apart to fall into buckets of their own.
  std::vector<double> spikes(10000, 0.0);
  // Index 500 gets 100, 1500 gets -100, and so on in turn up to 9500.
  for (size_t i = 500; i < spikes.size(); i += 1000) {
    spikes[i] = (i / 1000) % 2 == 0 ? 100.0 : -100.0;
  }

  struct {
    const char *name;
    std::vector<double> values;
    size_t max_points;
    std::vector<size_t> required;  // indices that must be kept
  } cases[] = {
      {"no values", {}, 10, {}},
      {"one value", {4.0}, 10, {0}},
      {"two values at the least limit", {4.0, 5.0}, 2, {0, 1}},
      {"exactly max_points", {3, 1, 4, 1, 5, 9, 2, 6}, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"one bucket", {5, 1, 9, 3, 7, 2, 8}, 4, {0, 1, 2, 6}},
      {"too few points for a bucket", {5, 1, 9, 3, 7, 2, 8}, 3, {0, 6}},
      {"constant", std::vector<double>(1000, 7.0), 50, {0, 999}},
      {"random walk", walk, 800, {}},
      {"spikes", spikes, 200, {500, 1500, 2500, 3500, 4500, 5500, 6500, 7500, 8500, 9500}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = c.values.size();
    std::vector<size_t> kept = downsample_extremes(c.values, c.max_points);
    // The two ends may stay even under a limit below two.
    EXPECT_LE(kept.size(), std::max<size_t>(c.max_points, 2));
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
    // adjacent_find sees only neighbours, so it proves there are no duplicates only because the
    // indices are sorted.
    EXPECT_EQ(std::adjacent_find(kept.begin(), kept.end()), kept.end());
    if (count <= c.max_points) {
      EXPECT_EQ(kept.size(), count);
    }
    if (count == 0) continue;
    EXPECT_EQ(kept.front(), 0u);
    EXPECT_EQ(kept.back(), count - 1);
    // Four points are the least that hold both ends and the low and high of one bucket.
    if (c.max_points >= 4) {
      size_t low = std::min_element(c.values.begin(), c.values.end()) - c.values.begin();
      size_t high = std::max_element(c.values.begin(), c.values.end()) - c.values.begin();
      EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), low));
      EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), high));
    }
    for (size_t i : c.required) {
      EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), i)) << i;
    }
  }
}

// The buckets cut straight from the whole curve, the way the rule reads.
std::vector<size_t> bucket_extremes(const std::vector<double> &values, size_t max_points) {
  const size_t count = values.size();
  std::vector<size_t> kept;
  // Past this return count is at least 3, so count - 2 cannot wrap around.
  if (count <= std::max<size_t>(max_points, 2)) {
    for (size_t i = 0; i < count; ++i) kept.push_back(i);
    return kept;
  }
  const size_t inner = count - 2;
  // Each bucket may keep two points besides the two ends: a limit of 8 gives 3 buckets, a limit of
  // 3 gives none.
  const size_t buckets = max_points >= 4 ? (max_points - 2) / 2 : 0;
  kept.push_back(0);
  for (size_t b = 0; b < buckets; ++b) {
    // Multiplying before dividing makes each bucket start where the last one ended. Ten values
    // with a limit of 8 have 8 inner ones in 3 buckets: [1, 3), [3, 6) and [6, 9).
    size_t begin = 1 + b * inner / buckets, end = 1 + (b + 1) * inner / buckets;
    size_t low = begin, high = begin;
    for (size_t i = begin + 1; i < end; ++i) {
      // Strict comparisons keep the first of equals. They are false for a NaN, so a NaN is passed
      // over unless it opens the bucket, where it stays both low and high.
      if (values[i] < values[low]) low = i;
      if (values[i] > values[high]) high = i;
    }
    kept.push_back(std::min(low, high));
    if (low != high) kept.push_back(std::max(low, high));
  }
  kept.push_back(count - 1);
  return kept;
}

// Value by value, the sampler keeps what the buckets of the whole curve
// keep, with the values and tags they were taken with; ties and NaNs keep
// the first of equals as a scan does.
TEST(ExtremeSampler, KeepsWhatTheWholeCurvesBucketsKeep) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> level(0, 6);
  // 600, 601 and 602 straddle the largest limit below.
  for (size_t count : {0, 1, 2, 3, 5, 9, 10, 11, 57, 600, 601, 602, 1000, 4099}) {
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i) {
      // Few distinct levels, so that a bucket's extremes tie.
      values[i] = level(rng) == 6 ? std::nan("") : static_cast<double>(level(rng));
    }
    for (size_t max_points : {0, 1, 2, 3, 4, 5, 8, 11, 50, 600}) {
      SCOPED_TRACE(std::to_string(count) + " values, at most " + std::to_string(max_points));
      std::vector<size_t> expected = bucket_extremes(values, max_points);
      EXPECT_EQ(downsample_extremes(values, max_points), expected);
      ExtremeSampler sampler = extreme_sampler(count, max_points);
      // Half the index is exact in a double and differs for each value, so a tag kept with the
      // wrong value shows.
      for (size_t i = 0; i < count; ++i) take_value(&sampler, values[i], 0.5 * i);
      ASSERT_EQ(sampler.taken, count);
      // The loop below indexes kept by the expected size, so a mismatch has to stop the test here.
      ASSERT_EQ(sampler.kept.size(), expected.size());
      for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(sampler.kept[k].index, expected[k]);
        EXPECT_EQ(sampler.kept[k].tag, 0.5 * expected[k]);
      }
    }
  }
}

}  // namespace
