// Run files on the command line: the built-in run file gives the built-in
// run, bad files are refused before any loading, and the examples do what
// they are for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

std::string source_file(const char *name) { return std::string(SOURCE_DIR) + "/" + name; }

// Saves the output of --print-grid to a temporary file and returns its path, ready for --grid. The
// checks are EXPECT_ because ASSERT_ does not compile in a function that returns a value; after a
// failed one the test goes on with whatever was printed.
std::string printed_grid() {
  ProgramRun printed = run_program({"--print-grid"});
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.err, "");
  return write_temp_file("builtin.toml", printed.out);
}

TEST(GridOption, BuiltInRunFileIsTheBuiltInRunOnEveryFile) {
  std::string builtin = printed_grid();
  // An empty run file must leave every built-in setting in force, so it is held to the same output
  // as the printed one.
  std::string empty = write_temp_file("empty.toml", "");
  std::vector<std::string> files = shared_data_files();
  // The example comes with the sources, so at least one file is compared even when no shared data
  // is present.
  files.push_back(source_file("examples/eurusd_h1_example.csv"));
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    ProgramRun plain = run_program({file});
    ASSERT_EQ(plain.status, 0);
    for (const std::string &grid : {builtin, empty}) {
      ProgramRun configured = run_program({"--grid", grid, file});
      EXPECT_EQ(configured.status, 0);
      EXPECT_EQ(configured.err, plain.err);
      // Compared as a bool, so that a failure prints the grid's path and not two whole outputs.
      EXPECT_TRUE(configured.out == plain.out) << "the output differs with " << grid;
    }
  }
}

// Also through a pipe, as `--grid <(patternsweep --print-grid)` gives it.
TEST(GridOption, RunFileFromAPipe) {
  std::string bars = source_file("examples/eurusd_h1_example.csv");
  // The pipeline's status is that of cmp, its last command: 0 only when both outputs are the same
  // bytes. TZ=UTC is set on each of the two sweeps, so that both run in the same time zone.
  std::string command = std::string("TZ=UTC ") + PATTERNSWEEP_BINARY + " --grid <(" +
                        PATTERNSWEEP_BINARY + " --print-grid) " + bars + " | cmp - <(TZ=UTC " +
                        PATTERNSWEEP_BINARY + " " + bars + ")";
  // system() hands its command to sh, which need not know <( ), so the line goes into a script
  // that bash runs.
  std::string script = write_temp_file("pipe.sh", command + "\n");
  EXPECT_EQ(system(("bash " + script).c_str()), 0) << command;
}

TEST(GridOption, BadRunFileIsRefusedBeforeLoading) {
  std::string bars = source_file("examples/eurusd_h1_example.csv");
  // The zero step stands on the second line of the file, hence the ":2:" in the expected message.
  std::string bad = write_temp_file("bad.toml", "[grid]\ntmeo = { from = 0.1, step = 0, to = 1 }\n");
  // With two bar files a run reports "Parsing file #1" on standard error as it loads, so the exact
  // match below also shows that loading never began.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--grid", bad, bars},
        std::vector<std::string>{"--grid", bad, bars, bars}}) {
    ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, bad + ":2: grid.tmeo.step must be positive, or the loop would never end\n");
  }
  ProgramRun absent = run_program({"--grid", bad + ".absent", bars});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, bad + ".absent: No such file or directory\n");
}

// From 0.0 to 0.1 in steps of 0.00001 gives 10001 values of tmeo, both ends included; times the
// 816 combinations of the other settings that makes the 8160816 runs in the message.
TEST(GridOption, ReportOfAGridTooLargeToDrawIsRefused) {
  std::string grid =
      write_temp_file("large.toml", "[grid]\ntmeo = { from = 0.0, step = 0.00001, to = 0.1 }\n");
  ProgramRun run = run_program(
      {"--grid", grid, "--html", write_temp_file("report.html", "older"),
       source_file("examples/eurusd_h1_example.csv")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "patternsweep: --html draws every run of the grid, at most 1000000; this grid has "
            "8160816 (--csv keeps them all)\n");
}

TEST(GridOption, UsdJpyExampleReportsRuns) {
  std::string bars = shared_data_file("usdjpy_m1_2007_01.csv");
  if (bars.empty()) GTEST_SKIP() << "real data file absent";
  ProgramRun builtin = run_program({bars});
  ProgramRun scaled = run_program({"--grid", source_file("examples/usdjpy_run.toml"), bars});
  ASSERT_EQ(scaled.status, 0);
  EXPECT_EQ(builtin.out.find("balance = "), std::string::npos)
      << "the built-in constants should report nothing on a pair quoted near 120";
  // The same bars must report runs once the run file replaces the constants, so the silence above
  // comes from the settings and not from the data.
  EXPECT_NE(scaled.out.find("balance = "), std::string::npos);
  EXPECT_NE(scaled.out.find("SL=10.0000 TP=10.0000 T=0.0200/0.1200"), std::string::npos);
}

TEST(GridOption, RecentYearsExampleKeepsBarsAfter2007) {
  // A rising Monday bar after three flat ones, six weeks of 2021: enough
  // samples for every threshold pair to print its notable context.
  std::string bytes;
  // Six Mondays, each seven days after the one before, with four hourly bars a day: 24 bars in
  // all.
  for (const char *day : {"2021.01.04", "2021.01.11", "2021.01.18", "2021.01.25", "2021.02.01",
                          "2021.02.08"}) {
    for (const char *hour : {"07:00", "08:00", "09:00"}) {
      bytes += std::string(day) + "," + hour + ",1.0000,1.0000,1.0000,1.0000,1\n";
    }
    // Opens at 1.0000 and closes at its high of 1.0100, a rise of 1%.
    bytes += std::string(day) + ",10:00,1.0000,1.0100,1.0000,1.0100,1\n";
  }
  std::string bars = write_temp_file("bars_2021.csv", bytes);
  ProgramRun builtin = run_program({bars});
  // Having no bars left is not an error: the run ends with status 0 and prints nothing.
  EXPECT_EQ(builtin.status, 0);
  EXPECT_EQ(builtin.out, "") << "the built-in years drop every bar";
  ProgramRun recent = run_program({"--grid", source_file("examples/recent_years.toml"), bars});
  EXPECT_EQ(recent.status, 0);
  EXPECT_NE(recent.out.find("-> 1 10 2 2 2: "), std::string::npos) << recent.out;
}

}  // namespace
