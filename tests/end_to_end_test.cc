// Runs the built program over whole files and checks everything it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bars/bar_file.h"
#include "sweep/sweep.h"
#include "tests/test_support.h"
#include "results/text_output.h"

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// Compares two long texts line by line and reports the first difference
// rather than both texts whole.
void expect_same_text(const std::string &actual, const std::string &expected) {
  std::vector<std::string> a = lines_of(actual), e = lines_of(expected);
  for (size_t i = 0; i < a.size() && i < e.size(); ++i) {
    if (a[i] != e[i]) {
      ADD_FAILURE() << "line " << i + 1 << " differs:\n  got      " << a[i]
                    << "  expected " << e[i];
      return;
    }
  }
  EXPECT_EQ(a.size(), e.size()) << "line counts differ";
}

// Every bar of the fixture is dated Wednesday 2007-01-03 at 14:00, so that
// every table is keyed by the classes alone. Each cycle of six bars rises by
// a = 2^-5, b = 2^-9 and c = 2^-5 - 2^-9 from 1.25 and falls back by the
// same three steps; all closes and moves are exact in binary. Bodies of
// +-0.02 make the rising bars STRONG_UP (0) and the falling ones STRONG_DOWN
// (4) under every threshold pair of the grid.
const char *const CYCLE[] = {
    "2007.01.03,14:00,1.26125,1.28125,1.26125,1.28125,1\n",                  // +a
    "2007.01.03,14:00,1.263203125,1.283203125,1.263203125,1.283203125,1\n",  // +b
    "2007.01.03,14:00,1.2925,1.3125,1.2925,1.3125,1\n",                      // +c
    "2007.01.03,14:00,1.30125,1.30125,1.28125,1.28125,1\n",                  // -a
    "2007.01.03,14:00,1.299296875,1.299296875,1.279296875,1.279296875,1\n",  // -b
    "2007.01.03,14:00,1.27,1.27,1.25,1.25,1\n",                              // -c
};

std::string fixture(int cycles) {
  std::string text;
  for (int i = 0; i < cycles; ++i) {
    for (const char *line : CYCLE) text += line;
  }
  return text;
}

// The report after every build from 11 cycles. A sample is keyed by the
// classes of the three bars before it: (4 4 4) is followed by +a, (4 4 0) by
// +b, (4 0 0) by +c, each 10 times (the first cycle's rises have no three
// bars before them); (0 0 0) by -a, (0 0 4) by -b, (0 4 4) by -c, each 11
// times. Every cell moves one way only, so its shares and rates are 100 and
// 0. The weighted total is 21 * (a + b + c) = 21 * 0.0625 over 63 samples.
const char REPORT_OF_11_CYCLES[] =
    "-> 3 14 0 0 0: 11: 0%/100% 0%/100% -0.03125 \n"
    "-> 3 14 0 0 4: 11: 0%/100% 0%/100% -0.00195 \n"
    "-> 3 14 0 4 4: 11: 0%/100% 0%/100% -0.02930 \n"
    "-> 3 14 4 0 0: 10: 100%/0% 100%/0% 0.02930 \n"
    "-> 3 14 4 4 0: 10: 100%/0% 100%/0% 0.00195 \n"
    "-> 3 14 4 4 4: 10: 100%/0% 100%/0% 0.03125 \n"
    "=> 1.3125/63 = 0.02083 \n";

// Trading the same 11 cycles. The signal at a bar is the move that followed
// its own class and the two before it. With tmeo <= b: after +a (classes
// 4 4 0, mean +b) the walk buys at the ask; after +c (0 0 0, mean -a, below
// every tmec; three equal classes, so nothing new opens) it sells, b + c
// higher; after -a (0 0 4, mean -b) it sells short; after -c (4 4 4, mean
// +a, above every -tmec) it buys back, b + c lower. Each trade gains
// b + c - 0.0002 = 0.03105 per unit, 31.05; equity never falls. The first
// short is sold on bar 3 and the last is bought back on the last bar: 11
// shorts and 10 longs.
const char SUMMARY_SMALL_TMEO[] =
    "balance = 1652.05 (min 1000.00, max 1652.05); drawdown = 0.00; trades = 21 gross p/l = "
    "652.05/0.00; profit factor = inf; expected payoff = 31.05 ";
// With a larger tmeo the mean b cannot open: the walk buys after +b (4 0 0,
// mean +c) and sells short after -b (0 4 4, mean -c), one bar later each,
// and every trade gains c - 0.0002 = 0.029096875 per unit; again 21 trades.
const char SUMMARY_LARGE_TMEO[] =
    "balance = 1611.03 (min 1000.00, max 1611.03); drawdown = 0.00; trades = 21 gross p/l = "
    "611.03/0.00; profit factor = inf; expected payoff = 29.10 ";

std::string units(int ten_thousandths) {
  char text[16];
  snprintf(text, sizeof text, "%s0.%04d", ten_thousandths < 0 ? "-" : "",
           ten_thousandths < 0 ? -ten_thousandths : ten_thousandths);
  return text;
}

// The sweep's output for a learning file whose report is `report`, when
// every backtest of the grid gives summary_small_tmeo for tmeo up to
// 0.0018 and summary_large_tmeo beyond (an empty summary: not reported).
std::string sweep_output(const std::string &report, const std::string &summary_small_tmeo,
                         const std::string &summary_large_tmeo) {
  std::string out;
  for (int t_small = 2; t_small <= 17; t_small += 3) {
    for (int t_large = t_small + 10; t_large <= 99; t_large += 10) {
      out += report;
      for (int tmeo = 3; tmeo <= 98; tmeo += 5) {
        const std::string &summary = tmeo <= 18 ? summary_small_tmeo : summary_large_tmeo;
        for (int tmec = -47; tmec <= 28; tmec += 5) {
          if (summary.empty()) continue;
          out += summary + "SL=0.1000 TP=0.1000 T=" + units(t_small) + "/" + units(t_large) +
                 " TCTO=3 TMEO=" + units(tmeo) + " TCTC=3 TMEC=" + units(tmec) + "\n";
        }
      }
    }
  }
  return out;
}

// The output of the single-threaded sweep in this process, over the file
// loaded under UTC as both learning and trading list.
std::string reference_sweep(const std::string &path) {
  ScopedTimeZone utc("UTC");
  BarList *list = load_bar_file(path.c_str());
  if (list == nullptr) {
    ADD_FAILURE() << "cannot load " << path;
    return "";
  }
  FILE *out = tmpfile();
  if (out == nullptr) {
    ADD_FAILURE() << "no temporary file";
    free_bar_list(list);
    return "";
  }
  SweepSetup setup;
  TextSweepOutput text_output = {out, &setup.constants, {}};
  SweepConsumer consumers[] = {text_sweep_output(&text_output)};
  run_sweep(*list, *list, setup, consumers);
  std::string text(static_cast<size_t>(ftell(out)), '\0');
  rewind(out);
  EXPECT_EQ(fread(text.data(), 1, text.size(), out), text.size());
  fclose(out);
  free_bar_list(list);
  return text;
}

TEST(EndToEnd, OneFileWithReportedRuns) {
  std::string path = write_temp_file("cycles.csv", fixture(11));
  ProgramRun run = run_program({path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");

  // The first lines in full: the first pair's report, then the first point
  // of the grid, reported.
  std::string first_lines = std::string(REPORT_OF_11_CYCLES) + SUMMARY_SMALL_TMEO +
                            "SL=0.1000 TP=0.1000 T=0.0002/0.0012 TCTO=3 TMEO=0.0003 TCTC=3 "
                            "TMEC=-0.0047\n";
  EXPECT_EQ(run.out.substr(0, first_lines.size()), first_lines);

  std::string expected =
      sweep_output(REPORT_OF_11_CYCLES, SUMMARY_SMALL_TMEO, SUMMARY_LARGE_TMEO);
  expect_same_text(run.out, expected);

  // The straightforward sweep in this process writes the same.
  expect_same_text(reference_sweep(path), expected);
}

TEST(EndToEnd, TwoFilesLearnFromTheFirstAndTradeTheSecond) {
  // Trading 10 cycles makes 19 trades under every parameter set: no run is
  // reported, and the output is the report of the 11 learned cycles, 51 times.
  std::string learning = write_temp_file("learning.csv", fixture(11));
  std::string trading = write_temp_file("trading.csv", fixture(10));
  ProgramRun run = run_program({learning, trading});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Parsing file #1: " + learning + "\nParsing file #2: " + trading + "\n");
  expect_same_text(run.out, sweep_output(REPORT_OF_11_CYCLES, "", ""));
}

TEST(EndToEnd, FullOutputDeviceFailsTheRun) {
  std::string path = write_temp_file("cycles.csv", fixture(11));
  ProgramRun run = run_program({path}, "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "write: No space left on device\n");
}

TEST(EndToEnd, RealDataFileRunsToTheEnd) {
  std::string path = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  if (path.empty()) GTEST_SKIP() << "real data file absent";
  ProgramRun run = run_program({path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Only report lines and reported runs, each a whole line.
  int closing_lines = 0;
  for (const std::string &line : lines_of(run.out)) {
    ASSERT_EQ(line.back(), '\n');
    bool known = line.rfind("-> ", 0) == 0 || line.rfind("=> ", 0) == 0 ||
                 (line.rfind("balance = ", 0) == 0 && line.find(" SL=0.1000 TP=0.1000 T=") !=
                                                          std::string::npos);
    ASSERT_TRUE(known) << line;
    closing_lines += line.rfind("=> ", 0) == 0;
  }
  EXPECT_LE(closing_lines, 51);
  // The program's sweep is the straightforward one, byte for byte.
  expect_same_text(run.out, reference_sweep(path));
}

}  // namespace
