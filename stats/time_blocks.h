// The time blocks of a run's bars: the statistics of how a result came about
// cut the traded bars into consecutive blocks of nearly equal length.
#pragma once

#include <cstdint>

// The block of bar i of n: floor(i * blocks / n) in exact 64-bit integers
// (n * blocks < 2^64).
inline uint64_t block_of_bar(uint64_t i, uint64_t n, uint64_t blocks) { return i * blocks / n; }
