// Built once per SIMD level; SIMD_COPY_NAME names this copy's functions.
#include "stats/ranking_loops.h"

#include <cmath>
#include <cstring>

#include "common/simd_level.h"

namespace {

// Four doubles or four masks (all ones or zero).
typedef double Doubles __attribute__((vector_size(32)));
typedef int64_t Masks __attribute__((vector_size(32)));
constexpr size_t WIDTH = 4;

// What count_around adds of four rows, by lane: their weights where the
// metric is below the value (NaN included) and where it equals it.
inline void count_four(Doubles metric, Masks weight, Doubles value, Masks *below, Masks *equal) {
  *below += ~(metric >= value) & weight;
  *equal += (metric == value) & weight;
}

// The same for one row.
inline void count_one(double metric, int64_t weight, double value, RankCounts *counts) {
  if (!(metric >= value)) counts->below += static_cast<size_t>(weight);
  if (metric == value) counts->equal += static_cast<size_t>(weight);
}

// Around a NaN value: the runs whose metric is NaN are equal to it, and none
// is below. metric(row) gives each row's metric.
template <typename Metric>
RankCounts count_around_nan(const Metric &metric, const int64_t *weight, size_t rows) {
  RankCounts counts = {0, 0};
  for (size_t row = 0; row < rows; ++row) {
    if (std::isnan(metric(row))) counts.equal += static_cast<size_t>(weight[row]);
  }
  return counts;
}

inline RankCounts lanes_added(Masks below, Masks equal) {
  RankCounts counts = {0, 0};
  for (size_t lane = 0; lane < WIDTH; ++lane) {
    counts.below += static_cast<size_t>(below[lane]);
    counts.equal += static_cast<size_t>(equal[lane]);
  }
  return counts;
}

}  // namespace

// Each lane keeps the first row of its highest, and the first of the lanes'
// rows that equal the highest wins: only the first occurrence decides.
size_t SIMD_COPY_NAME(add_column)(const double *before, const double *column, double *after,
                                  size_t rows) {
  Doubles best_of_lane = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
  Masks row_of_lane = {-1, -1, -1, -1};
  Masks row_index = {0, 1, 2, 3};
  const Masks step = {WIDTH, WIDTH, WIDTH, WIDTH};
  size_t row = 0;
  for (; row + WIDTH <= rows; row += WIDTH, row_index += step) {
    Doubles sum;
    std::memcpy(&sum, column + row, sizeof sum);
    if (before != nullptr) {
      Doubles b;
      std::memcpy(&b, before + row, sizeof b);
      sum = b + sum;
    }
    std::memcpy(after + row, &sum, sizeof sum);
    Masks higher = sum > best_of_lane;
    best_of_lane = higher ? sum : best_of_lane;
    row_of_lane = higher ? row_index : row_of_lane;
  }
  double best = -INFINITY;
  size_t best_row = SIZE_MAX;
  for (size_t lane = 0; lane < WIDTH; ++lane) {
    if (row_of_lane[lane] < 0) continue;
    size_t lane_row = static_cast<size_t>(row_of_lane[lane]);
    if (best_of_lane[lane] > best || (best_of_lane[lane] == best && lane_row < best_row)) {
      best = best_of_lane[lane];
      best_row = lane_row;
    }
  }
  for (; row < rows; ++row) {
    after[row] = before != nullptr ? before[row] + column[row] : column[row];
    if (after[row] > best) {
      best = after[row];
      best_row = row;
    }
  }
  if (best_row != SIZE_MAX) return best_row;
  // No sum above -inf: the first -inf, else row 0 (every sum NaN).
  for (row = 0; row < rows; ++row) {
    if (after[row] == -INFINITY) return row;
  }
  return 0;
}

void SIMD_COPY_NAME(sum_column)(const double *before, const double *column, double *after,
                                size_t rows) {
  if (before == nullptr) {
    std::memcpy(after, column, rows * sizeof(double));
    return;
  }
  size_t row = 0;
  for (; row + WIDTH <= rows; row += WIDTH) {
    Doubles sum, b;
    std::memcpy(&sum, column + row, sizeof sum);
    std::memcpy(&b, before + row, sizeof b);
    sum = b + sum;
    std::memcpy(after + row, &sum, sizeof sum);
  }
  for (; row < rows; ++row) after[row] = before[row] + column[row];
}

RankCounts SIMD_COPY_NAME(count_around)(const double *metric, const int64_t *weight,
                                        size_t rows, double value) {
  if (std::isnan(value)) {
    return count_around_nan([&](size_t row) { return metric[row]; }, weight, rows);
  }
  Doubles v = {value, value, value, value};
  Masks below = {}, equal = {};
  size_t row = 0;
  for (; row + WIDTH <= rows; row += WIDTH) {
    Doubles m;
    Masks w;
    std::memcpy(&m, metric + row, sizeof m);
    std::memcpy(&w, weight + row, sizeof w);
    count_four(m, w, v, &below, &equal);
  }
  RankCounts counts = lanes_added(below, equal);
  for (; row < rows; ++row) count_one(metric[row], weight[row], value, &counts);
  return counts;
}

RankCounts SIMD_COPY_NAME(count_sums_around)(const double *before, const double *column,
                                             const int64_t *weight, size_t rows, double value) {
  if (before == nullptr) return SIMD_COPY_NAME(count_around)(column, weight, rows, value);
  if (std::isnan(value)) {
    return count_around_nan([&](size_t row) { return before[row] + column[row]; }, weight, rows);
  }
  Doubles v = {value, value, value, value};
  Masks below = {}, equal = {};
  size_t row = 0;
  for (; row + WIDTH <= rows; row += WIDTH) {
    Doubles sum, b;
    Masks w;
    std::memcpy(&sum, column + row, sizeof sum);
    std::memcpy(&b, before + row, sizeof b);
    std::memcpy(&w, weight + row, sizeof w);
    count_four(b + sum, w, v, &below, &equal);
  }
  RankCounts counts = lanes_added(below, equal);
  for (; row < rows; ++row) count_one(before[row] + column[row], weight[row], value, &counts);
  return counts;
}
