// Which copy of the vector code runs. A source with vector code is built once
// for every SIMD level (patternsweep_simd_copies in CMakeLists.txt): its
// entry points are named SIMD_COPY_NAME(name), and their callers take the
// copy of the level in use through pick_simd_copy. This is the one place
// that decides the level.
//
// The level is decided once, at the first call of simd_level(): the
// processor's best, unless the environment variable PATTERNSWEEP_SIMD names
// another ("sse2" or "avx2"). A setting that names no level, or a level the
// processor lacks, is reported once on standard error and the processor's
// best is used; an empty setting counts as none. Every level gives the same
// results, bit for bit.
#pragma once

#include <string>

enum class SimdLevel { SSE2, AVX2 };

constexpr SimdLevel SIMD_LEVELS[] = {SimdLevel::SSE2, SimdLevel::AVX2};

// "sse2" or "avx2", as PATTERNSWEEP_SIMD names them.
const char *simd_level_name(SimdLevel level);

// Whether this processor runs the level's copies.
bool simd_level_supported(SimdLevel level);

// The highest level this processor supports.
SimdLevel best_simd_level();

// The level for a PATTERNSWEEP_SIMD setting (null when unset) on a processor
// whose best level is `best`. *warning gets the line to report when the
// setting cannot be followed, and is left empty otherwise.
SimdLevel simd_level_for_setting(const char *setting, SimdLevel best, std::string *warning);

// The level in use.
SimdLevel simd_level();

// For tests: from now on simd_level() gives `level`, which the processor must
// support (else the process aborts); returns the level it gave before.
SimdLevel force_simd_level(SimdLevel level);

// The copy of a level, among a source's copies.
template <typename Function>
Function simd_copy(SimdLevel level, Function sse2, Function avx2) {
  return level == SimdLevel::AVX2 ? avx2 : sse2;
}

// The copy of the level in use.
template <typename Function>
Function pick_simd_copy(Function sse2, Function avx2) {
  return simd_copy(simd_level(), sse2, avx2);
}

// In a source built once per level: the name of this copy's entry point.
#if defined(PATTERNSWEEP_SIMD_COPY_AVX2)
#ifndef __AVX2__
#error "the AVX2 copy must be compiled with -mavx2"
#endif
#define SIMD_COPY_NAME(name) name##_avx2
#else
#define SIMD_COPY_NAME(name) name##_sse2
#endif
