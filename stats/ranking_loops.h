// The ranking loops of CSCV (stats/overfitting): sums, comparisons and
// counts over the distinct rows, four rows at a time, which the compiler does
// not vectorise on its own. They are built once for every SIMD level
// (common/simd_level); every copy gives the same results, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

// after = before + column, row by row (after = column when before is null);
// returns the first row with the highest sum, NaN below every number, and
// row 0 when every sum is NaN. -0.0 and 0.0 are equal there.
size_t add_column_sse2(const double *before, const double *column, double *after, size_t rows);
size_t add_column_avx2(const double *before, const double *column, double *after, size_t rows);

// after = before + column, row by row (after = column when before is null),
// as add_column sums them, for sums whose highest is not wanted.
void sum_column_sse2(const double *before, const double *column, double *after, size_t rows);
void sum_column_avx2(const double *before, const double *column, double *after, size_t rows);

struct RankCounts {
  size_t below;
  size_t equal;
};

// The runs whose metric is below `value` (NaN included) and equal to it:
// each distinct row counts as many runs as its weight. Around a NaN value,
// the runs whose metric is NaN are equal to it and none is below.
RankCounts count_around_sse2(const double *metric, const int64_t *weight, size_t rows,
                             double value);
RankCounts count_around_avx2(const double *metric, const int64_t *weight, size_t rows,
                             double value);

// count_around of the sums before + column (column when before is null), as
// sum_column adds them, without storing them.
RankCounts count_sums_around_sse2(const double *before, const double *column,
                                  const int64_t *weight, size_t rows, double value);
RankCounts count_sums_around_avx2(const double *before, const double *column,
                                  const int64_t *weight, size_t rows, double value);
