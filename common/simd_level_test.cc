/*
 * Checks the rule that turns a setting into a level, then the level the process holds. The first
 * test passes the processor's best as an argument, so one machine covers both kinds of processor.
 * The second uses the real environment and processor, and puts back each level it forces because
 * the level is shared by the whole process.
 */
#include "common/simd_level.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(SimdLevel, SettingsAndWhatTheyGiveOnEachProcessor) {
  struct {
    const char *setting;
    SimdLevel best;
    SimdLevel level;
    bool warns;
  } cases[] = {
      {nullptr, SimdLevel::AVX2, SimdLevel::AVX2, false},
      {nullptr, SimdLevel::SSE2, SimdLevel::SSE2, false},
      {"", SimdLevel::AVX2, SimdLevel::AVX2, false},
      {"sse2", SimdLevel::AVX2, SimdLevel::SSE2, false},
      {"sse2", SimdLevel::SSE2, SimdLevel::SSE2, false},
      {"avx2", SimdLevel::AVX2, SimdLevel::AVX2, false},
      // A level the processor lacks, and names of no level.
      {"avx2", SimdLevel::SSE2, SimdLevel::SSE2, true},
      {"AVX2", SimdLevel::AVX2, SimdLevel::AVX2, true},
      {"avx512", SimdLevel::AVX2, SimdLevel::AVX2, true},
      {"sse2 ", SimdLevel::SSE2, SimdLevel::SSE2, true},
  };
  for (const auto &c : cases) {
    std::string label = c.setting == nullptr ? "unset" : std::string("\"") + c.setting + "\"";
    label += std::string(" on ") + simd_level_name(c.best);
    // Filled beforehand, so a case without a warning passes only if the call clears the string.
    std::string warning = "left from before";
    EXPECT_EQ(simd_level_for_setting(c.setting, c.best, &warning), c.level) << label;
    EXPECT_EQ(!warning.empty(), c.warns) << label << ": " << warning;
    if (c.warns) {
      EXPECT_NE(warning.find(c.setting), std::string::npos) << warning;
      EXPECT_NE(warning.find(std::string("using ") + simd_level_name(c.level)),
                std::string::npos)
          << warning;
    }
  }
}

TEST(SimdLevel, DecidedFromTheEnvironmentAndForcedByTests) {
  std::string warning;
  SimdLevel decided =
      simd_level_for_setting(getenv("PATTERNSWEEP_SIMD"), best_simd_level(), &warning);
  EXPECT_EQ(simd_level(), decided);
  EXPECT_TRUE(simd_level_supported(SimdLevel::SSE2));
  EXPECT_EQ(simd_level_supported(SimdLevel::AVX2), best_simd_level() == SimdLevel::AVX2);
  for (SimdLevel level : SIMD_LEVELS) {
    // Forcing a level the processor lacks would abort the test program.
    if (!simd_level_supported(level)) continue;
    SimdLevel before = force_simd_level(level);
    EXPECT_EQ(simd_level(), level);
    // The numbers 1 and 2 stand in for the SSE2 and AVX2 functions.
    EXPECT_EQ(pick_simd_copy(1, 2), level == SimdLevel::AVX2 ? 2 : 1);
    force_simd_level(before);
  }
  EXPECT_EQ(simd_level(), decided);
}

}  // namespace
