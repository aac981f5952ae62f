#include "results/downsample.h"

#include <algorithm>

std::vector<size_t> downsample_extremes(const std::vector<double> &values, size_t max_points) {
  const size_t count = values.size();
  std::vector<size_t> kept;
  if (count <= std::max<size_t>(max_points, 2)) {
    for (size_t i = 0; i < count; ++i) kept.push_back(i);
    return kept;
  }
  // The ends, and between them buckets of two points each; every bucket holds
  // at least two values, since inner > max_points - 2 >= 2 * buckets.
  const size_t inner = count - 2;
  const size_t buckets = max_points >= 4 ? (max_points - 2) / 2 : 0;
  kept.push_back(0);
  for (size_t b = 0; b < buckets; ++b) {
    size_t begin = 1 + b * inner / buckets;
    size_t end = 1 + (b + 1) * inner / buckets;
    size_t low = begin, high = begin;
    for (size_t i = begin + 1; i < end; ++i) {
      if (values[i] < values[low]) low = i;
      if (values[i] > values[high]) high = i;
    }
    kept.push_back(std::min(low, high));
    if (low != high) kept.push_back(std::max(low, high));
  }
  kept.push_back(count - 1);
  return kept;
}
