// The runs in process write what the program writes: the same standard
// output and the same result files, byte for byte (the report's run time
// aside), for a one-file sweep, a two-file sweep and walk-forward windows,
// and so do shards merged from their results in memory.
#include "app/run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "bars/bar_file.h"
#include "bars/parallel_load.h"
#include "results/run_stream.h"
#include "tests/test_support.h"

namespace {

// What was written to a temporary file, which is then closed.
std::string text_and_close(FILE *out) {
  // The run leaves the position at the end of what it wrote, so ftell gives the length of the
  // text.
  fflush(out);
  std::string text(static_cast<size_t>(ftell(out)), '\0');
  rewind(out);
  EXPECT_EQ(fread(text.data(), 1, text.size(), out), text.size());
  fclose(out);
  return text;
}

// The exit status of a run and what it wrote as standard output.
struct InProcess {
  int status;
  std::string out;
};

// The run as the program makes it, on lists loaded here, into files named
// by `prefix`.
InProcess run_here(const std::vector<std::string> &paths, int learn_months, int trade_months,
                   const std::string &prefix) {
  // The lists are owned here and the inputs hold bare pointers to them, so both must live until
  // the run has returned.
  ListPtr learning(load_bar_file_parallel(paths[0].c_str()));
  ListPtr second(paths.size() == 2 ? load_bar_file_parallel(paths[1].c_str()) : nullptr);
  // With one file, the same list serves for learning and for trading.
  const BarList *trading = second != nullptr ? second.get() : learning.get();
  EXPECT_NE(learning, nullptr);
  RunInputs inputs = {learning.get(), trading, paths, time_zone_name(), TOOL_VERSION, {}};
  ResultFiles files;
  EXPECT_TRUE(open_result_files(prefix + ".csv", prefix + ".html", prefix + ".json", &files));
  FILE *out = tmpfile();
  RunSettings settings;
  // Zero learning months stand for a plain sweep.
  int status = learn_months > 0
                   ? run_walk_forward(inputs, learn_months, trade_months, settings, &files, 3, out)
                   : run_one_sweep(inputs, settings, &files, 3, out);
  return {status, text_and_close(out)};
}

TEST(Run, InProcessRunsWriteWhatTheProgramWrites) {
  std::string example = std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv";
  std::string ticks = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  // The tick data may not be at hand everywhere, so the test is skipped and not failed.
  if (ticks.empty()) GTEST_SKIP() << "real data file absent";
  struct {
    const char *name;
    std::vector<std::string> paths;
    int learn_months, trade_months;
  } cases[] = {
      {"one file", {example}, 0, 0},
      {"two files", {example, ticks}, 0, 0},
      {"walk-forward", {ticks}, 6, 6},
  };
  ScopedTimeZone utc("UTC");   // as run_program runs the program
  std::string folder = fresh_temp_folder("run_test");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Separate names keep the files of both sides next to each other for the comparison.
    std::string tool = folder + "/tool", here = folder + "/here";
    std::vector<std::string> args = {"--csv", tool + ".csv", "--html", tool + ".html",
                                     "--summary", tool + ".json"};
    if (c.learn_months > 0) {
      args.push_back("--walk-forward");
      // The option takes the months as LEARN:TRADE, here '6:6'.
      args.push_back(std::to_string(c.learn_months) + ":" + std::to_string(c.trade_months));
    }
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    ProgramRun program = run_program(args);
    // Stops at once if the program failed, since its files would then be missing or incomplete;
    // its error text is shown.
    ASSERT_EQ(program.status, 0) << program.err;
    InProcess run = run_here(c.paths, c.learn_months, c.trade_months, here);
    EXPECT_EQ(run.status, 0);
    // Compared inside EXPECT_TRUE so that a difference prints one short line and not two whole
    // outputs.
    EXPECT_TRUE(run.out == program.out) << "standard output differs";
    EXPECT_TRUE(read_file(here + ".csv") == read_file(tool + ".csv")) << "the CSV differs";
    EXPECT_EQ(read_file(here + ".json"), read_file(tool + ".json"));
    std::string page = read_file(here + ".html");
    // The run time is taken out of both pages, as it differs between any two runs.
    EXPECT_TRUE(without_run_time(page) == without_run_time(read_file(tool + ".html")))
        << "the report differs";
    // Two empty or broken pages could also be equal; the closing tag shows that the report was
    // written to its end.
    EXPECT_NE(page.find("</html>"), std::string::npos);
  }
}

// A sweep over columns alone (no lists, as the program runs without --html)
// against the same sweep over lists: the same standard output, CSV and
// summary, for one file and for two.
InProcess sweep_here(const std::vector<std::string> &paths, bool columns,
                     const std::string &prefix) {
  LoadForm form = columns ? LoadForm::COLUMNS : LoadForm::LIST;
  LoadedBars learning, second;
  // For a single path, second stays empty and is not used for trading.
  EXPECT_TRUE(load_bars_parallel(paths[0].c_str(), form, &learning));
  if (paths.size() == 2) {
    EXPECT_TRUE(load_bars_parallel(paths[1].c_str(), form, &second));
  }
  const LoadedBars &trading = paths.size() == 2 ? second : learning;
  // Each loaded list gets exactly one owner. trading has none of its own, since with one file it
  // is the same object as learning and its list would be freed twice.
  ListPtr learning_list(learning.list), second_list(second.list);
  RunInputs inputs = {learning.list, trading.list, paths, time_zone_name(), TOOL_VERSION, {}};
  // Both column pointers are set together, as sweep_run_inputs needs them. They lead into the
  // local LoadedBars, which outlive the run.
  if (columns) {
    inputs.learning_columns = &learning.columns;
    inputs.trading_columns = &trading.columns;
  }
  ResultFiles files;
  EXPECT_TRUE(open_result_files(prefix + ".csv", "", prefix + ".json", &files));
  FILE *out = tmpfile();
  int status = run_one_sweep(inputs, RunSettings(), &files, 3, out);
  return {status, text_and_close(out)};
}

TEST(Run, SweepsOverColumnsWriteWhatSweepsOverListsWrite) {
  std::string example = std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv";
  std::string ticks = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  if (ticks.empty()) GTEST_SKIP() << "real data file absent";
  ScopedTimeZone zone("Europe/Berlin");
  std::string folder = fresh_temp_folder("run_columns_test");
  // In the second case learning is on the tick data and trading on the example, so a mix-up of the
  // two would show in the output.
  for (const std::vector<std::string> &paths :
       {std::vector<std::string>{example}, std::vector<std::string>{ticks, example}}) {
    SCOPED_TRACE(paths.size() == 1 ? "one file" : "two files");
    InProcess lists = sweep_here(paths, false, folder + "/lists");
    InProcess columns = sweep_here(paths, true, folder + "/columns");
    EXPECT_EQ(lists.status, 0);
    EXPECT_EQ(columns.status, 0);
    // Without this, two runs that both wrote nothing would pass as equal.
    EXPECT_NE(lists.out, "");
    EXPECT_TRUE(columns.out == lists.out) << "standard output differs";
    EXPECT_TRUE(read_file(folder + "/columns.csv") == read_file(folder + "/lists.csv"))
        << "the CSV differs";
    EXPECT_EQ(read_file(folder + "/columns.json"), read_file(folder + "/lists.json"));
  }
}

// Shards swept into results in memory and merged write what one sweep
// writes: standard output, CSV, summary and report, whole pairs and parts of
// pairs, with the paths recorded or, for the files without the statistics,
// without them.
TEST(Run, ShardsResultsInMemoryMergeIntoTheOneMachineRun) {
  std::string example = std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv";
  ScopedTimeZone zone("Europe/Berlin");
  std::string folder = fresh_temp_folder("run_streams_test");
  ListPtr list(load_bar_file_parallel(example.c_str()));
  ASSERT_NE(list, nullptr);
  std::vector<std::string> paths = {example};
  RunInputs inputs = {list.get(), list.get(), paths, time_zone_name(), TOOL_VERSION, {}};
  RunSettings few_pairs;   // 3 pairs of 4 points: 7 shards take parts of pairs
  few_pairs.sweep.grid.t_small = {0.0002, 0.0003, 0.0007001};
  few_pairs.sweep.grid.t_large = {0.001, 0.001, 0.0010001};
  // tmeo takes 0.0003 and 0.0008, tmec -0.0047 and -0.0042, which makes 2 * 2 = 4 points. Each end
  // lies slightly past the last value, so that rounding in the added steps cannot drop it.
  few_pairs.sweep.grid.tmeo = {0.0003, 0.0005, 0.0008001};
  few_pairs.sweep.grid.tmec = {-0.0047, 0.0005, -0.0041999};
  struct Case {
    const char *name;
    RunSettings settings;
    uint32_t shards;
    bool paths;
  };
  // Between them the cases have more shards than pairs, fewer shards, and a run without recorded
  // paths.
  const Case cases[] = {{"built-in grid, 3 shards", RunSettings(), 3, true},
                        {"built-in grid, 7 shards, no paths", RunSettings(), 7, false},
                        {"few pairs, 7 shards", few_pairs, 7, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = folder + "/whole", merged = folder + "/merged";
    // Without the paths there is no report and no summary, so their names stay empty.
    std::string html = c.paths ? ".html" : "", json = c.paths ? ".json" : "";
    ResultFiles files;
    ASSERT_TRUE(open_result_files(whole + ".csv", c.paths ? whole + html : "",
                                  c.paths ? whole + json : "", &files));
    FILE *out = tmpfile();
    ASSERT_EQ(run_one_sweep(inputs, c.settings, &files, 3, out), 0);
    std::string one_machine = text_and_close(out);

    // The merge reads these strings through views, so they must not change until it has returned.
    std::vector<std::string> streams(c.shards);
    for (uint32_t k = 0; k < c.shards; ++k) {
      RunSettings shard = c.settings;
      // Shards are numbered from 0, so with three the last is {2, 3}. The settings are copied for
      // each one, which leaves those of the case undivided for the merge.
      shard.sweep.shard = {k, c.shards};
      std::string error;
      ASSERT_TRUE(sweep_into_run_stream(inputs, shard, c.paths, 2, RunHooks(), &streams[k],
                                        &error))
          << error;
    }
    // Hands over a shard's bytes when the merge asks for them. All shards are finished by now, so
    // it never has to wait or report a failure.
    auto arrival = [&](uint32_t shard, std::string_view *bytes) {
      *bytes = streams[shard];
      return true;
    };
    ResultFiles merged_files;
    ASSERT_TRUE(open_result_files(merged + ".csv", c.paths ? merged + html : "",
                                  c.paths ? merged + json : "", &merged_files));
    // The earlier stream was closed by text_and_close, so a new one is needed.
    out = tmpfile();
    // Takes the undivided settings, the same as the one-machine run had, with the number of shards
    // beside them.
    EXPECT_EQ(run_from_run_streams(inputs, c.settings, arrival, c.shards, &merged_files, 3, out),
              0);
    EXPECT_TRUE(text_and_close(out) == one_machine) << "standard output differs";
    EXPECT_TRUE(read_file(merged + ".csv") == read_file(whole + ".csv")) << "the CSV differs";
    if (c.paths) {
      EXPECT_EQ(read_file(merged + ".json"), read_file(whole + ".json"));
      EXPECT_TRUE(without_run_time(read_file(merged + ".html")) ==
                  without_run_time(read_file(whole + ".html")))
          << "the report differs";
    }
  }
}

// A walk-forward run's shards through their results in memory write what
// the one-machine run writes; results that lack a window or a shard are
// refused before anything is written.
TEST(Run, WalkForwardShardsResultsInMemoryMergeIntoTheOneMachineRun) {
  std::string ticks = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  if (ticks.empty()) GTEST_SKIP() << "real data file absent";
  ScopedTimeZone zone("Europe/Berlin");
  std::string folder = fresh_temp_folder("walk_streams_test");
  ListPtr list(load_bar_file_parallel(ticks.c_str()));
  ASSERT_NE(list, nullptr);
  std::vector<std::string> paths = {ticks};
  RunInputs inputs = {list.get(), list.get(), paths, time_zone_name(), TOOL_VERSION, {}};
  RunSettings few_pairs;   // 3 pairs: 7 shards take parts of pairs
  few_pairs.sweep.grid.t_small = {0.0002, 0.0003, 0.0007001};
  few_pairs.sweep.grid.t_large = {0.001, 0.001, 0.0010001};
  // Runs one way of producing the results under a given prefix and returns its status, with the
  // standard output in *text. Both sides and the refused runs go through it, so they differ in
  // nothing but the call they make.
  auto outputs = [&](const std::string &prefix, const std::function<int(ResultFiles *, FILE *)> &run,
                     std::string *text) {
    ResultFiles files;
    EXPECT_TRUE(open_result_files(prefix + ".csv", "", prefix + ".json", &files));
    FILE *out = tmpfile();
    int status = run(&files, out);
    *text = text_and_close(out);
    return status;
  };
  struct Case {
    const char *name;
    RunSettings settings;
    uint32_t shards;
  };
  for (const Case &c : {Case{"built-in grid, 3 shards", RunSettings(), 3},
                        Case{"few pairs, 7 shards", few_pairs, 7}}) {
    SCOPED_TRACE(c.name);
    std::string whole_text, merged_text;
    // Learns on 6 months and trades on 3, so the windows differ in shape from the 6:6 of the
    // earlier test.
    ASSERT_EQ(outputs(folder + "/whole", [&](ResultFiles *files, FILE *out) {
      return run_walk_forward(inputs, 6, 3, c.settings, files, 3, out);
    }, &whole_text), 0);
    std::vector<std::string> results(c.shards);
    for (uint32_t k = 0; k < c.shards; ++k) {
      RunSettings shard = c.settings;
      shard.sweep.shard = {k, c.shards};
      std::string error;
      ASSERT_TRUE(walk_forward_into_run_stream(inputs, 6, 3, shard, 2, RunHooks(), &results[k],
                                               &error))
          << error;
    }
    // The views point into results, which therefore stays untouched from here on.
    std::vector<std::string_view> views(results.begin(), results.end());
    EXPECT_EQ(outputs(folder + "/merged", [&](ResultFiles *files, FILE *out) {
      return run_walk_forward_from_run_streams(inputs, 6, 3, c.settings, views, c.shards, files,
                                               3, out);
    }, &merged_text), 0);
    EXPECT_TRUE(merged_text == whole_text) << "standard output differs";
    EXPECT_TRUE(read_file(folder + "/merged.csv") == read_file(folder + "/whole.csv"));
    EXPECT_EQ(read_file(folder + "/merged.json"), read_file(folder + "/whole.json"));

    // A shard's results cut after its first window; a shard missing.
    std::vector<WalkWindowStream> windows;
    std::string error;
    ASSERT_TRUE(read_walk_stream(results[1], &windows, &error));
    // With a single window, keeping the first would cut nothing off and the refusal could not be
    // tested.
    ASSERT_GT(windows.size(), 1u);
    std::string first_window;
    // The short results are built anew by the writer's own functions. They are well formed and
    // merely lack windows, so it is the count of windows that is tested and not the handling of
    // damaged bytes.
    begin_walk_stream(&first_window);
    append_walk_window(&first_window, windows[0].found, windows[0].run, windows[0].net_profit,
                       std::string(windows[0].stream));
    // Both are copies, so views itself keeps all shards. Leaving out the last one makes the
    // expected message name shard 2 of 3 in the first case and shard 6 of 7 in the second.
    std::vector<std::string_view> cut = views, missing(views.begin(), views.end() - 1);
    cut[1] = first_window;
    const std::string shards = std::to_string(c.shards);
    // Pairs each faulty set of results with the exact message it must give.
    for (const auto &[given, message] :
         {std::pair{cut, "walk-forward results 1 hold 1 windows of the run's " +
                             std::to_string(windows.size())},
          std::pair{missing, "window 1: the results of shard " +
                                 std::to_string(c.shards - 1) + " of " + shards +
                                 " are missing"}}) {
      std::string failure, text;
      RunHooks hooks;
      // Collects the reason for the refusal, so it can be compared word for word.
      hooks.failure = &failure;
      // The loops use the same name again and again; removing a leftover makes sure that the check
      // below speaks of this call.
      remove((folder + "/refused.csv").c_str());
      EXPECT_EQ(outputs(folder + "/refused", [&](ResultFiles *files, FILE *out) {
        return run_walk_forward_from_run_streams(inputs, 6, 3, c.settings, given, c.shards,
                                                 files, 3, out, hooks);
      }, &text), 1);
      EXPECT_EQ(failure, message);
      // A refusal must come before any output: nothing on standard output and, below, no CSV, even
      // though the result files had been opened successfully.
      EXPECT_EQ(text, "");
      EXPECT_FALSE(std::filesystem::exists(folder + "/refused.csv"));
    }
  }
}

}  // namespace
