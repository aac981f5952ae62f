// --summary and --walk-forward run as a user runs them: the windows are the
// two-file runs of their months, their choices the in-sample best, and the
// summary's figures those of the library on the same bars.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "bars/bar_file.h"
#include "sweep/sweep.h"
#include "sweep/walk_forward.h"
#include "results/summary.h"
#include "tests/test_support.h"
#include "results/text_output.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Checks the program's walk-forward and summary results against the library called in this
// process. The reference functions sweep a learning and a trading list, one gathering the text
// output and the other the net profits in run order. The walk-forward test cuts the same windows
// from the same bars, chooses the best run itself, and compares with the program's standard
// output, JSON, CSV and report. UTC must be in force before the bars are loaded here, so that both
// sides read the same times.
constexpr int MOST_WINDOWS = 2;
#else
// Limits the windows whose net profits are recomputed, at two more sweeps each; the address
// sanitizer makes those slow. The text of every window is compared either way.
constexpr int MOST_WINDOWS = 100;
#endif

// The text output writes to a FILE, so it goes through a temporary one and is read back as a
// string.
std::string reference_text(const BarList &learning, const BarList &trading) {
  FILE *out = tmpfile();
  SweepSetup setup;
  // The output keeps a pointer to the setup's constants, and the consumer one to this struct, so
  // both must outlive run_sweep.
  TextSweepOutput text = {out, &setup.constants, {}};
  SweepConsumer consumers[] = {text_sweep_output(&text)};
  run_sweep(learning, trading, setup, consumers);
  fflush(out);
  // After writing from start to end, the position is the size in bytes. It has to be taken before
  // rewind sets it to zero.
  std::string bytes(static_cast<size_t>(ftell(out)), '\0');
  rewind(out);
  EXPECT_EQ(fread(bytes.data(), 1, bytes.size(), out), bytes.size());
  fclose(out);
  return bytes;
}

// Net profit of every run of the reference sweep.
std::vector<double> reference_net_profits(const BarList &learning, const BarList &trading) {
  std::vector<double> nets;
  SweepSetup setup;
  // The callbacks are lambdas without captures, and reach the vector through the context pointer
  // that comes first here.
  SweepConsumer consumers[] = {
      {&nets, [](void *, const SweepPair &) {},
       [](void *context, const SweepRun &run) {
         static_cast<std::vector<double> *>(context)->push_back(
             run_figures(*run.account).net_profit);
       },
       [](void *) {}}};
  run_sweep(learning, trading, setup, consumers);
  return nets;
}

TEST(WalkForwardOption, WindowsAreTheirTwoFileRunsAndChooseTheInSampleBest) {
  std::string path = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  if (path.empty()) GTEST_SKIP() << "real data file absent";
  std::string summary_path = write_temp_file("summary.json", "");
  std::string csv_path = write_temp_file("runs.csv", "");
  std::string html_path = write_temp_file("report.html", "");
  ProgramRun run = run_program({"--walk-forward", "6:3", "--summary", summary_path, "--csv",
                                csv_path, "--html", html_path, path});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  nlohmann::json summary = nlohmann::json::parse(read_file(summary_path));

  // Must precede load_bar_file, which would otherwise read the bar times in this machine's zone.
  ScopedTimeZone utc("UTC");
  ListPtr bars(load_bar_file(path.c_str()));
  ASSERT_NE(bars, nullptr);
  std::string expected;
  WalkWindow window;
  int windows = 0;
  double total_is = 0.0, total_oos = 0.0;
  const WalkBars walk = walk_bars(*bars);
  // Windows count from 1, and the loop ends when walk_window finds no further one; `windows` is
  // then the number of the last.
  for (int k = 1; walk_window(walk, 6, 3, k, true, &window); ++k, ++windows) {
    SCOPED_TRACE(testing::Message() << "window " << k);
    expected += walk_window_line(window);
    expected += reference_text(*window.learn, *window.trade);
    if (k <= MOST_WINDOWS) {
      // In sample, the learning bars serve as trading bars too. Both sweeps use the same grid, so
      // one index means the same parameters in each.
      std::vector<double> in_sample = reference_net_profits(*window.learn, *window.learn);
      size_t best = 0;
      for (size_t i = 1; i < in_sample.size(); ++i) {
        // The strict comparison keeps the first of equal profits: 5, 9, 9 gives index 1. The
        // program must settle ties the same way.
        if (in_sample[i] > in_sample[best]) best = i;
      }
      std::vector<double> out_of_sample = reference_net_profits(*window.learn, *window.trade);
      const nlohmann::json &entry = summary["walk_forward"][k - 1];
      EXPECT_EQ(entry["window"], k);
      EXPECT_EQ(entry["learn_bars"], window.learn_bars);
      EXPECT_EQ(entry["trade_bars"], window.trade_bars);
      // Compared exactly, which works because the JSON library writes doubles with enough digits
      // to read back the same value.
      EXPECT_EQ(entry["is_net_profit"].get<double>(), in_sample[best]);
      EXPECT_EQ(entry["oos_net_profit"].get<double>(), out_of_sample[best]);
      // Added in window order, since another order could round differently and fail the exact
      // comparison of the totals.
      total_is += in_sample[best];
      total_oos += out_of_sample[best];
    }
    // Comes after the last use of the window's lists, and is needed on every pass because
    // walk_window fills the same struct again.
    free_walk_window(&window);
  }
  // Without a lower bound, a loop that ended at once would leave little to compare.
  EXPECT_GE(windows, 4);
  // The report: a row per window and the joined out-of-sample equity.
  std::string page = read_file(html_path);
  EXPECT_NE(page.find("<table id=\"windows\">"), std::string::npos);
  size_t rows = 0;
  // Counts over the whole page, so no other table may open its rows with these exact tags.
  for (size_t at = page.find("<tr><td>"); at != std::string::npos;
       at = page.find("<tr><td>", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, static_cast<size_t>(windows));
  EXPECT_NE(page.find("data-equity=\"walk-forward\""), std::string::npos);
  // The report must stand by itself, with no web address in it.
  EXPECT_EQ(page.find("http"), std::string::npos);
  EXPECT_TRUE(run.out == expected) << "the windows differ from their two-file runs";
  EXPECT_EQ(summary["windows"], windows);
  // The sums cover only the recomputed windows, so they equal the program's totals only when none
  // was left out.
  if (windows <= MOST_WINDOWS) {
    EXPECT_EQ(summary["total_is_net_profit"].get<double>(), total_is);
    EXPECT_EQ(summary["total_oos_net_profit"].get<double>(), total_oos);
    EXPECT_EQ(summary["walk_forward_efficiency"].get<double>(), total_oos / total_is);
  }
  // Every window's runs in the CSV, numbered in a first column.
  std::stringstream csv(read_file(csv_path));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line.rfind("window,t_small,t_large,", 0), 0u);
  // One slot more than there are windows, as they count from 1; slot 0 stays at zero.
  std::vector<int> rows_per_window(windows + 1, 0);
  while (std::getline(csv, line)) ++rows_per_window[std::stoi(line.substr(0, line.find(',')))];
  for (int k = 1; k <= windows; ++k) EXPECT_EQ(rows_per_window[k], 16320) << "window " << k;
}

TEST(WalkForwardOption, BadUsesAreRefused) {
  std::string bars = std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv";
  struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--walk-forward", "6", bars},
       "patternsweep: --walk-forward: '6' is not L:T, two positive whole numbers of months "
       "(learn, trade)\n"},
      {{"--walk-forward", "0:3", bars},
       "patternsweep: --walk-forward: '0:3' is not L:T, two positive whole numbers of months "
       "(learn, trade)\n"},
      {{"--walk-forward", "2:1", bars, bars},
       "patternsweep: --walk-forward takes one bar file, whose months it splits\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    ProgramRun run = run_program(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The whole message is compared, so a change of its wording must be made here as well.
    EXPECT_EQ(run.err, c.message);
  }
}

// The tool's summary of a file is the library's of the same bars.
TEST(SummaryOption, SameAsTheLibraryOnTheSameBars) {
  std::string path = std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv";
  std::string summary_path = write_temp_file("summary.json", "");
  ProgramRun plain = run_program({path});
  ProgramRun run = run_program({"--summary", summary_path, path});
  ASSERT_EQ(run.status, 0) << run.err;
  // Asking for a summary must leave standard output as it is without one.
  EXPECT_EQ(run.out, plain.out);
  // The ordered type keeps the keys as they stand in the file, so comparing the dumps checks their
  // order too.
  nlohmann::ordered_json tool = nlohmann::ordered_json::parse(read_file(summary_path));

  ScopedTimeZone utc("UTC");
  ListPtr bars(load_bar_file(path.c_str()));
  SweepSetup setup;
  setup.record_paths = true;
  SummaryCollector collector = summary_collector_for(1000.0, bar_count(*bars));
  SweepConsumer consumers[] = {summary_collector(&collector)};
  // With a single file, the same bars serve for learning and trading.
  run_sweep(*bars, *bars, setup, consumers);
  nlohmann::ordered_json library = summary_json(overfitting_summary(collector, 1));
  EXPECT_EQ(tool.dump(), library.dump());
  // Strictly between 0 and 1, so the equality above is not just that of two summaries at an
  // extreme.
  EXPECT_GT(tool["pbo"].get<double>(), 0.0);
  EXPECT_LT(tool["pbo"].get<double>(), 1.0);
}

}  // namespace
