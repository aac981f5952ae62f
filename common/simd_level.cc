/*
 * Holds the process's SIMD level in one atomic, which simd_level reads and force_simd_level
 * replaces. Its first value comes from simd_level_for_setting, which takes the processor's best as
 * an argument and so can be tried for processors other than the one it runs on.
 */
#include "common/simd_level.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<SimdLevel> &level_in_use() {
  // A local static is initialised once even when several threads make the first call together, so
  // the warning is printed at most once.
  static std::atomic<SimdLevel> level = [] {
    std::string warning;
    SimdLevel decided =
        simd_level_for_setting(getenv("PATTERNSWEEP_SIMD"), best_simd_level(), &warning);
    if (!warning.empty()) fprintf(stderr, "%s\n", warning.c_str());
    return decided;
  }();
  return level;
}

}  // namespace

const char *simd_level_name(SimdLevel level) {
  return level == SimdLevel::AVX2 ? "avx2" : "sse2";
}

bool simd_level_supported(SimdLevel level) {
  // SSE2 is part of x86-64.
  return level == SimdLevel::SSE2 || __builtin_cpu_supports("avx2");
}

SimdLevel best_simd_level() {
  return simd_level_supported(SimdLevel::AVX2) ? SimdLevel::AVX2 : SimdLevel::SSE2;
}

SimdLevel simd_level_for_setting(const char *setting, SimdLevel best, std::string *warning) {
  warning->clear();
  if (setting == nullptr || *setting == '\0') return best;
  for (SimdLevel level : SIMD_LEVELS) {
    if (strcmp(setting, simd_level_name(level)) != 0) continue;
    // Relies on the enumerators standing in ascending order, SSE2 before AVX2.
    if (level <= best) return level;
    *warning = std::string("patternsweep: PATTERNSWEEP_SIMD=") + setting +
               ", but this processor lacks it; using " + simd_level_name(best);
    return best;
  }
  *warning = std::string("patternsweep: PATTERNSWEEP_SIMD=") + setting +
             " names no level (sse2, avx2); using " + simd_level_name(best);
  return best;
}

SimdLevel simd_level() { return level_in_use().load(std::memory_order_relaxed); }

SimdLevel force_simd_level(SimdLevel level) {
  if (!simd_level_supported(level)) {
    fprintf(stderr, "force_simd_level: this processor lacks %s\n", simd_level_name(level));
    abort();
  }
  return level_in_use().exchange(level);
}
