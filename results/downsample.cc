/*
 * Thins a curve to its two ends and the lowest and highest value of each bucket between them. The
 * layout is fixed from the count beforehand, so values can be taken one at a time in index order,
 * and the vector form runs the same sampler. The count must be exact, as the last value is
 * recognised by it.
 */
#include "results/downsample.h"

#include <algorithm>

ExtremeSampler extreme_sampler(size_t count, size_t max_points) {
  ExtremeSampler sampler;
  sampler.count = count;
  sampler.keep_all = count <= std::max<size_t>(max_points, 2);
  // The ends, and between them buckets of two points each; every bucket holds
  // at least two values, since inner > max_points - 2 >= 2 * buckets.
  sampler.inner = sampler.keep_all ? 0 : count - 2;
  sampler.buckets = !sampler.keep_all && max_points >= 4 ? (max_points - 2) / 2 : 0;
  if (sampler.buckets > 0) sampler.bucket_end = 1 + sampler.inner / sampler.buckets;
  return sampler;
}

void take_any_value(ExtremeSampler *sampler, double value, double tag) {
  const size_t i = sampler->taken++;
  const KeptValue taken = {i, value, tag};
  if (sampler->keep_all || i == 0 || i + 1 == sampler->count) {
    sampler->kept.push_back(taken);
    return;
  }
  if (sampler->bucket == sampler->buckets) return;   // no bucket holds inner values
  if (i == sampler->bucket_begin) {
    sampler->low = taken;
    sampler->high = taken;
  } else {
    // Strict comparisons keep the earliest of equal values.
    if (value < sampler->low.value) sampler->low = taken;
    if (value > sampler->high.value) sampler->high = taken;
  }
  if (i + 1 < sampler->bucket_end) return;
  // The bucket's last value: its minimum and maximum, in index order.
  const KeptValue &first = sampler->low.index <= sampler->high.index ? sampler->low : sampler->high;
  const KeptValue &second = &first == &sampler->low ? sampler->high : sampler->low;
  sampler->kept.push_back(first);
  // A bucket of equal values yields one point.
  if (second.index != first.index) sampler->kept.push_back(second);
  ++sampler->bucket;
  sampler->bucket_begin = sampler->bucket_end;
  // With 12 values and 8 points, inner is 10 and buckets 3, so the ends are 4, 7 and 11, the last
  // being the final value's index.
  sampler->bucket_end = 1 + (sampler->bucket + 1) * sampler->inner / sampler->buckets;
}

std::vector<size_t> downsample_extremes(const std::vector<double> &values, size_t max_points) {
  ExtremeSampler sampler = extreme_sampler(values.size(), max_points);
  for (double value : values) take_value(&sampler, value, 0.0);
  std::vector<size_t> kept;
  kept.reserve(sampler.kept.size());
  for (const KeptValue &k : sampler.kept) kept.push_back(k.index);
  return kept;
}
