// The program under a low address-space limit (RLIMIT_AS): a run whose
// result files cannot fit is refused before any work, and an allocation
// that fails ends the run with a message and status 1, never an abort, and
// leaves no result file, temporary or not.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

// The soft address-space limit for a scope: the programs started in it
// inherit it. The hard limit stays, so the old soft one comes back.
class ScopedAddressSpaceLimit {
 public:
  explicit ScopedAddressSpaceLimit(rlim_t bytes) {
    getrlimit(RLIMIT_AS, &previous_);
    struct rlimit lower = previous_;
    lower.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_AS, &lower) == 0;
  }
  ~ScopedAddressSpaceLimit() {
    if (set_) setrlimit(RLIMIT_AS, &previous_);
  }
  bool set() const { return set_; }

 private:
  struct rlimit previous_;
  bool set_ = false;
};

// About 15 million runs (the built-in 51 pairs, tmeo and tmec in finer
// steps), whose Sharpe ratios --summary holds room for, 8 bytes each: 123
// MB.
const char BIG_GRID[] =
    "[grid]\n"
    "tmeo = { from = 0.0003, step = 0.00005, to = 0.0100001 }\n"
    "tmec = { from = -0.0047, step = 0.000005, to = 0.0030001 }\n";

std::vector<std::string> files_in(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(MemoryLimit, OutputsThatCannotFitAreRefusedAndAFailedAllocationEndsTheRun) {
  std::string bars = std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv";
  std::string grid = write_temp_file("big_grid.toml", BIG_GRID);
  struct {
    const char *name;
    rlim_t limit;
    std::string error;
  } cases[] = {
      // 123 MB do not fit in 100 MB: refused before the bars are loaded.
      {"refused", 100000000,
       "patternsweep: the result files would hold 123 MB for the grid's runs; the process "
       "may use 100 MB\n"},
      // 123 MB fit in 130 MB, but not beside the program itself: the room
      // cannot be had when the sweep begins.
      {"allocation fails", 130000000,
       "patternsweep: out of memory: an allocation failed; the process may use 130 MB\n"},
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a low address-space limit";
#endif
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = fresh_temp_folder(std::string("memory_limit_") + c.name);
    ProgramRun run;
    {
      ScopedAddressSpaceLimit limit(c.limit);
      ASSERT_TRUE(limit.set());
      run = run_program({"--threads", "2", "--grid", grid, "--csv", folder + "/runs.csv",
                         "--summary", folder + "/summary.json", bars});
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(files_in(folder), std::vector<std::string>()) << "no file, not even a temporary one";
  }
}

// Under a low limit, threads that cannot be started for want of address
// space for their stacks (64 of 8 MB do not fit) leave their work to those
// that could be, and an allocation that then fails ends the run as any
// does: the run either gives the outputs of a run without the limit, or a
// message and status 1 with no file left; it never aborts.
TEST(MemoryLimit, ThreadsThatCannotStartNeverAbortTheRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a low address-space limit";
#endif
  std::string bars = std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv";
  std::string folder = fresh_temp_folder("memory_limit_threads");
  std::vector<std::string> arguments = {"--threads", "64", "--csv", folder + "/runs.csv",
                                        "--summary", folder + "/summary.json", bars};
  ProgramRun free_run = run_program(arguments);
  ASSERT_EQ(free_run.status, 0) << free_run.err;
  std::string csv = read_file(folder + "/runs.csv");
  std::string summary = read_file(folder + "/summary.json");
  for (rlim_t megabytes : {250, 400, 600, 1000}) {
    SCOPED_TRACE(std::to_string(megabytes) + " MB");
    std::filesystem::remove(folder + "/runs.csv");
    std::filesystem::remove(folder + "/summary.json");
    ProgramRun limited;
    {
      ScopedAddressSpaceLimit limit(megabytes * 1000000);
      ASSERT_TRUE(limit.set());
      limited = run_program(arguments);
    }
    if (limited.status == 0) {
      EXPECT_EQ(limited.err, "");
      EXPECT_EQ(limited.out, free_run.out);
      EXPECT_EQ(read_file(folder + "/runs.csv"), csv);
      EXPECT_EQ(read_file(folder + "/summary.json"), summary);
    } else {
      EXPECT_EQ(limited.status, 1);
      EXPECT_EQ(limited.err, "patternsweep: out of memory: an allocation failed; the process may use " +
                                 std::to_string(megabytes) + " MB\n");
      EXPECT_EQ(files_in(folder), std::vector<std::string>()) << "no file, not even a temporary one";
    }
  }
}

}  // namespace
