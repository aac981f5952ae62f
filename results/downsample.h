// Fewer points of a long curve for a chart, without losing an extreme.
#pragma once

#include <cstddef>
#include <vector>

// Which of `count` values to keep so that at most max_points remain (at
// least 2 when count >= 2): the values are cut into buckets of consecutive
// indices and each bucket keeps the index of its minimum and of its maximum,
// in index order, so that no extreme is lost. The first and last index are
// always kept. All indices when count <= max_points.
std::vector<size_t> downsample_extremes(const std::vector<double> &values, size_t max_points);

// The same choice made value by value, for a curve that is not kept whole:
// once `count` values have been taken, `kept` holds those downsample_extremes
// keeps of them, in index order, each with the tag it was taken with.
struct KeptValue {
  size_t index;
  double value;
  double tag;
};

struct ExtremeSampler {
  size_t count;
  bool keep_all;
  size_t buckets;
  size_t inner;             // the values between the two ends
  size_t taken = 0;         // values taken so far
  size_t bucket = 0;        // the bucket the next inner value belongs to
  size_t bucket_begin = 1;
  size_t bucket_end = 1;
  KeptValue low = {};       // of the bucket so far
  KeptValue high = {};
  std::vector<KeptValue> kept;
};

ExtremeSampler extreme_sampler(size_t count, size_t max_points);

// Takes the next value; at most `count` are taken.
void take_any_value(ExtremeSampler *sampler, double value, double tag);

// take_any_value, but a value inside its bucket, neither its first nor its
// last, that is neither below the bucket's minimum nor above its maximum
// changes nothing but the count and is only counted.
inline void take_value(ExtremeSampler *sampler, double value, double tag) {
  const size_t i = sampler->taken;
  if (!sampler->keep_all && i != 0 && i != sampler->bucket_begin && i + 1 < sampler->bucket_end &&
      !(value < sampler->low.value) && !(value > sampler->high.value)) {
    sampler->taken = i + 1;
    return;
  }
  take_any_value(sampler, value, tag);
}
