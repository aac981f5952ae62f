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
