// patternsweep: learns how the close moves after each weekday/hour/three-bar
// pattern of a bar file and sweeps a grid of simulated backtests, printing
// every profitable parameter set; on request it writes every run as CSV, the
// sweep as an HTML report and its overfitting statistics as JSON, or runs
// walk-forward windows.
//
// This file checks the command line, loads the bars and hands them to one of
// the runs of run.h.

#include <cstdio>
#include <new>
#include <system_error>
#include <string>

#include "app/command_line.h"
#include "app/output_memory.h"
#include "app/progress.h"
#include "app/result_files.h"
#include "app/run.h"
#include "app/run_file.h"
#include "bars/bar_file.h"
#include "bars/parallel_load.h"
#include "common/heap_setup.h"
#include "sweep/parallel_sweep.h"

namespace {

// The loaded bars live until the process ends; held here, they stay
// reachable to the end (as leak checkers expect of memory kept on purpose).
LoadedBars learning;
LoadedBars trading;

// The load's progress calls carry no context: the line and the path are here.
ProgressLine load_progress;
const char *loading_path;

void show_load_progress(uint64_t bytes_read, uint64_t file_size) {
  if (file_size == 0) return;
  char text[512];
  snprintf(text, sizeof text, "loading %s: %d%%", loading_path,
           static_cast<int>(100.0 * static_cast<double>(bytes_read) / file_size));
  draw_progress(&load_progress, text, false);
}

bool load_with_progress(const char *path, const KeptYears &years, unsigned threads,
                        LoadForm form, LoadedBars *loaded) {
  loading_path = path;
  load_progress = start_progress_line();
  LoadHooks hooks = DEFAULT_LOAD_HOOKS;
  if (load_progress.enabled) hooks.progress = show_load_progress;
  bool ok = load_bars_parallel(path, form, loaded, hooks, years, threads);
  clear_progress(&load_progress);
  return ok;
}

void show_sweep_progress(const SweepProgress &done, void *context) {
  auto *progress = static_cast<ProgressLine *>(context);
  char text[256];
  format_sweep_progress(done, progress_elapsed(*progress), text, sizeof text);
  draw_progress(progress, text, false);
}

void show_stage(const char *text, void *context) {
  draw_progress(static_cast<ProgressLine *>(context), text, true);
}

// The exit status once standard output is complete: output that could not be
// written is reported and fails the run, so that nothing lost ends as a
// success.
int finish_output(int status) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("write");
    return 1;
  }
  return status;
}

}  // namespace

static int run_tool(int argc, char **argv) {
  CommandLine line;
  std::string error;
  if (!parse_command_line(argc, argv, &line, &error)) {
    fprintf(stderr, "patternsweep: %s\n", error.c_str());
    return 1;
  }
  if (line.help) {
    fputs(usage_text().c_str(), stdout);
    return finish_output(0);
  }
  if (line.version) {
    printf("patternsweep %s\n", TOOL_VERSION);
    return finish_output(0);
  }
  if (line.print_grid) {
    fputs(builtin_run_file().c_str(), stdout);
    return finish_output(0);
  }
  if (line.paths.size() != 1 && line.paths.size() != 2) {
    fprintf(stderr, "Wrong number of arguments\n");
    return 1;
  }
  bool walk_forward = line.learn_months > 0;
  if (walk_forward && line.paths.size() != 1) {
    fprintf(stderr, "patternsweep: --walk-forward takes one bar file, whose months it splits\n");
    return 1;
  }
  if (!line.from_db_paths.empty() && line.sharded) {
    fprintf(stderr, "patternsweep: --from-db merges the shards' databases: it takes no --shard\n");
    return 1;
  }
  if (walk_forward && !line.runs_db_path.empty() && !line.from_db_paths.empty()) {
    fprintf(stderr, "patternsweep: --walk-forward with --from-db writes no merged database: "
                    "it takes no --runs-db\n");
    return 1;
  }
  RunSettings settings;
  if (!line.grid_path.empty() && !read_run_file(line.grid_path, &settings, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  settings.sweep.shard = line.shard;
  uint64_t runs = sweep_grid_size(settings.sweep.grid).runs;
  if (!line.html_path.empty() && runs > MAX_REPORT_RUNS) {
    fprintf(stderr,
            "patternsweep: --html draws every run of the grid, at most %llu; this grid has "
            "%llu (--csv keeps them all)\n",
            static_cast<unsigned long long>(MAX_REPORT_RUNS),
            static_cast<unsigned long long>(runs));
    return 1;
  }
  // Walk-forward windows keep no record of each run.
  std::string too_large;
  if (!walk_forward &&
      !outputs_fit(output_bytes(sweep_shard_runs(settings.sweep.grid, settings.sweep.shard),
                                !line.html_path.empty(), !line.summary_path.empty()),
                   usable_memory_bytes(), &too_large)) {
    fprintf(stderr, "%s\n", too_large.c_str());
    return 1;
  }
  ResultFiles files;
  if (!open_result_files(line.csv_path, line.html_path, line.summary_path, &files)) return 1;
  discard_on_allocation_failure(&files);

  set_up_heap(HeapPhase::LOADING);
  unsigned threads = line.threads != 0 ? line.threads : available_cpus();

  // The sweep reads columns, and the report their times too. Walk-forward
  // windows are cut by the bars' months, from the columns' times, or from the
  // list that the walk-forward report re-walks.
  LoadForm form = walk_forward ? (line.html_path.empty() ? LoadForm::COLUMNS_AND_TIMES
                                                         : LoadForm::LIST)
                  : !line.html_path.empty() ? LoadForm::COLUMNS_AND_TIMES
                                            : LoadForm::COLUMNS;
  bool two_files = line.paths.size() == 2;
  if (two_files) fprintf(stderr, "Parsing file #1: %s\n", line.paths[0].c_str());
  KeptYears years = {settings.first_year, settings.last_year};
  if (!load_with_progress(line.paths[0].c_str(), years, threads, form, &learning)) {
    discard_result_files(&files);
    return 1;
  }
  const LoadedBars *traded = &learning;
  if (two_files) {
    fprintf(stderr, "Parsing file #2: %s\n", line.paths[1].c_str());
    if (!load_with_progress(line.paths[1].c_str(), years, threads, form, &trading)) {
      discard_result_files(&files);
      return 1;
    }
    traded = &trading;
  }

  set_up_heap(HeapPhase::SWEEPING);
  RunInputs inputs = {learning.list, traded->list, line.paths, time_zone_name(), TOOL_VERSION,
                      {}};
  if (form != LoadForm::LIST) {
    inputs.learning_columns = &learning.columns;
    inputs.trading_columns = &traded->columns;
  }
  int status;
  if (walk_forward) {
    int learn = line.learn_months, trade = line.trade_months;
    if (!line.from_db_paths.empty()) {
      status = run_walk_forward_from_databases(inputs, learn, trade, settings,
                                               line.from_db_paths, &files, threads, stdout);
    } else if (!line.runs_db_path.empty()) {
      status = run_walk_forward_into_database(inputs, learn, trade, settings, line.runs_db_path,
                                              &files, threads, stdout);
    } else {
      status = run_walk_forward(inputs, learn, trade, settings, &files, threads, stdout);
    }
  } else {
    ProgressLine sweep_progress = start_progress_line();
    RunHooks hooks;
    if (sweep_progress.enabled) {
      hooks.progress = show_sweep_progress;
      hooks.progress_context = &sweep_progress;
      hooks.stage = show_stage;
    }
    if (!line.from_db_paths.empty()) {
      status = run_from_databases(inputs, settings, line.from_db_paths, line.runs_db_path,
                                  &files, threads, stdout);
    } else if (!line.runs_db_path.empty()) {
      status = run_into_database(inputs, settings, line.runs_db_path, &files, threads, stdout,
                                 hooks);
    } else {
      status = run_one_sweep(inputs, settings, &files, threads, stdout, hooks);
    }
    clear_progress(&sweep_progress);
  }
  return finish_output(status);
}

// An allocation that fails on this thread ends the run as one on any other
// thread does (discard_on_allocation_failure): a message, the result files
// discarded, status 1.
int main(int argc, char **argv) {
  try {
    return run_tool(argc, argv);
  } catch (const std::bad_alloc &) {
    end_after_allocation_failure();
  } catch (const std::system_error &failure) {
    if (!is_allocation_failure(failure)) throw;
    end_after_allocation_failure();
  }
}
