// The options of the command line and the result files they ask for, run as
// a user would run them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

std::string example_bars() { return std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv"; }


std::vector<std::string> folder_entries(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Options, BadOptionsAreRefusedBeforeAnyWork) {
  struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--threads", "0", "x.csv"}, "patternsweep: --threads: '0' is not a positive whole number of threads\n"},
      {{"--threads", "-2", "x.csv"}, nullptr},
      {{"--threads", "2.5", "x.csv"}, "patternsweep: --threads: '2.5' is not a positive whole number of threads\n"},
      {{"--threads", "many", "x.csv"}, "patternsweep: --threads: 'many' is not a positive whole number of threads\n"},
      {{"--threads", "", "x.csv"}, "patternsweep: --threads: '' is not a positive whole number of threads\n"},
      {{"--threads", "99999999999", "x.csv"}, nullptr},
      {{"--threads"}, nullptr},
      {{"--csv"}, nullptr},
      {{"--colour", "x.csv"}, nullptr},
      {{"-x"}, nullptr},
  };
  for (const auto &c : cases) {
    std::string label;
    for (const std::string &arg : c.args) label += "[" + arg + "]";
    SCOPED_TRACE(label);
    ProgramRun run = run_program(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // One line that names the tool, and no attempt to open x.csv.
    EXPECT_EQ(run.err.rfind("patternsweep: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    if (c.message != nullptr) {
      EXPECT_EQ(run.err, c.message);
    }
  }
}

TEST(Options, PathsAfterTheOptionsOrAfterTheEndMarker) {
  std::string folder = fresh_temp_folder("paths");
  std::string bars = read_file(example_bars());
  std::string dashed = folder + "/-bars.csv";
  {
    FILE *file = fopen(dashed.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fwrite(bars.data(), 1, bars.size(), file);
    fclose(file);
  }
  ProgramRun plain = run_program({example_bars()});
  ASSERT_EQ(plain.status, 0);
  ProgramRun threads = run_program({"--threads", "2", example_bars()});
  EXPECT_EQ(threads.status, 0);
  EXPECT_EQ(threads.out, plain.out);
  ProgramRun marker = run_program({"--threads=1", "--", dashed});
  EXPECT_EQ(marker.status, 0);
  EXPECT_EQ(marker.out, plain.out);
  // An option after a path is no option: it counts as a path.
  ProgramRun late = run_program({example_bars(), "--threads", "2"});
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.err, "Wrong number of arguments\n");
}

TEST(Options, ResultFilesLeaveStandardOutputAsItWas) {
  std::string folder = fresh_temp_folder("results");
  ProgramRun plain = run_program({example_bars()});
  ASSERT_EQ(plain.status, 0);
  ProgramRun with_files = run_program(
      {"--csv", folder + "/runs.csv", "--html", folder + "/report.html", example_bars()});
  EXPECT_EQ(with_files.status, 0);
  EXPECT_EQ(with_files.err, "");
  EXPECT_EQ(with_files.out, plain.out);
  // Only the two results remain: no temporary file is left behind.
  EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"report.html", "runs.csv"}));
  std::string csv = read_file(folder + "/runs.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 16321);
  EXPECT_EQ(csv.rfind("t_small,t_large,sl,tp,tcto,tmeo,tctc,tmec,balance,", 0), 0u);
  struct stat status;
  ASSERT_EQ(stat((folder + "/runs.csv").c_str(), &status), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask) << "as readable as any file the user creates";
}

// A result that cannot be written ends the run with status 1 and a message
// naming the file, and leaves an older file of that name as it was.
TEST(Options, ResultFilesThatCannotBeWritten) {
  std::string folder = fresh_temp_folder("failures");
  std::string older = folder + "/older.csv";
  {
    FILE *file = fopen(older.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("an older result\n", file);
    fclose(file);
  }
  std::string missing = folder + "/no/such/folder/runs.csv";
  struct {
    std::vector<std::string> args;
    std::string message;
    bool sweeps;   // the failure shows only once the file is written
  } cases[] = {
      {{"--csv", missing}, missing + ": No such file or directory\n", false},
      {{"--html", missing}, missing + ": No such file or directory\n", false},
      {{"--csv", "/dev/full"}, "/dev/full: No space left on device\n", true},
      {{"--html", "/dev/full"}, "/dev/full: No space left on device\n", true},
      {{"--csv", older, "--html", "/dev/full"}, "/dev/full: No space left on device\n", true},
  };
  ProgramRun plain = run_program({example_bars()});
  for (const auto &c : cases) {
    std::string label;
    for (const std::string &arg : c.args) label += arg + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args = c.args;
    args.push_back(example_bars());
    ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, c.sweeps ? plain.out : "");
  }
  // The CSV of the last case is complete and replaced the older file; the
  // failing report left nothing behind.
  EXPECT_EQ(read_file(older).rfind("t_small,", 0), 0u);
  EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"older.csv"}));

  // A run that fails before its results are complete keeps the older file.
  FILE *file = fopen(older.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs("an older result\n", file);
  fclose(file);
  ProgramRun failed_load = run_program({"--csv", older, folder + "/absent-bars.csv"});
  EXPECT_EQ(failed_load.status, 1);
  EXPECT_EQ(failed_load.err, "fopen: No such file or directory\n");
  EXPECT_EQ(read_file(older), "an older result\n");
  EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"older.csv"}));
}

}  // namespace
