// patternsweep: learns how the close moves after each weekday/hour/three-bar
// pattern of a bar file and sweeps a grid of simulated backtests, printing
// every profitable parameter set; on request it writes every run as CSV, the
// sweep as an HTML report and its overfitting statistics as JSON, or runs
// walk-forward windows.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bars/bar_file.h"
#include "common/heap_setup.h"
#include "app/command_line.h"
#include "sweep/parallel_sweep.h"
#include "app/progress.h"
#include "app/run_file.h"
#include "sweep/walk_forward.h"
#include "results/atomic_file.h"
#include "results/csv_output.h"
#include "results/html_report.h"
#include "results/report_inputs.h"
#include "results/walk_forward_page.h"
#include "results/run_collector.h"
#include "results/summary.h"
#include "results/text_output.h"

#ifndef PATTERNSWEEP_VERSION
#define PATTERNSWEEP_VERSION "unknown"
#endif

namespace {

constexpr uint64_t MAX_REPORT_RUNS = 1000000;

// The loaded lists live until the process ends; held here, they stay
// reachable to the end (as leak checkers expect of memory kept on purpose).
BarList *learning = nullptr;
BarList *trading = nullptr;

ProgressLine progress;
const char *loading_path;

void show_load_progress(uint64_t bytes_read, uint64_t file_size) {
  if (file_size == 0) return;
  char text[512];
  snprintf(text, sizeof text, "loading %s: %d%%", loading_path,
           static_cast<int>(100.0 * static_cast<double>(bytes_read) / file_size));
  draw_progress(&progress, text, false);
}

void show_sweep_progress(const SweepProgress &done, void *) {
  char text[256];
  format_sweep_progress(done, progress_elapsed(progress), text, sizeof text);
  draw_progress(&progress, text, false);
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

BarList *load_with_progress(const char *path, const KeptYears &years, unsigned threads) {
  loading_path = path;
  LoadHooks hooks = DEFAULT_LOAD_HOOKS;
  if (progress.enabled) hooks.progress = show_load_progress;
  BarList *list = load_bar_file_parallel(path, hooks, years, threads);
  clear_progress(&progress);
  return list;
}

std::string time_zone_name() {
  const char *zone = getenv("TZ");
  return zone != nullptr && zone[0] != '\0' ? zone : "the system's local time (TZ not set)";
}

// Writes the report of a finished sweep and returns its overfitting
// statistics. The equity curves of the best runs are walked, and the
// statistics found (find_overfitting), while the rest of the page is drawn.
template <typename FindOverfitting>
OverfittingSummary write_html_report(AtomicFile *file, std::vector<ReportFile> report_files,
                       const SweepSetup &setup,
                       HeatmapCollector &report, FindOverfitting find_overfitting,
                       const std::vector<SummaryRun> &summary_runs, double run_seconds) {
  ReportInput input;
  input.files = std::move(report_files);
  input.time_zone = time_zone_name();
  input.run_seconds = run_seconds;
  input.version = PATTERNSWEEP_VERSION;
  input.summary_runs = &summary_runs;
  return write_report_page(file, std::move(input), &report, *learning, *trading, setup.constants,
                           find_overfitting);
}

// Reports a result file's failure; returns whether it was written.
bool finish_result_file(AtomicFile *file) {
  if (commit_atomic_file(file)) return true;
  fprintf(stderr, "%s\n", file->error.c_str());
  return false;
}

// The result files asked for, open from the start so that a path that cannot
// be written fails the run before any work.
struct ResultFiles {
  bool want_csv, want_html, want_summary;
  AtomicFile csv, html, summary;
};

bool open_result_files(const CommandLine &line, ResultFiles *files) {
  files->want_csv = !line.csv_path.empty();
  files->want_html = !line.html_path.empty();
  files->want_summary = !line.summary_path.empty();
  struct {
    bool wanted;
    const std::string &path;
    AtomicFile *file;
  } all[] = {{files->want_csv, line.csv_path, &files->csv},
             {files->want_html, line.html_path, &files->html},
             {files->want_summary, line.summary_path, &files->summary}};
  for (size_t i = 0; i < 3; ++i) {
    if (!all[i].wanted || open_atomic_file(all[i].file, all[i].path)) continue;
    fprintf(stderr, "%s\n", all[i].file->error.c_str());
    for (size_t j = 0; j < i; ++j) {
      if (all[j].wanted) discard_atomic_file(all[j].file);
    }
    return false;
  }
  return true;
}

void discard_result_files(ResultFiles *files) {
  if (files->want_csv) discard_atomic_file(&files->csv);
  if (files->want_html) discard_atomic_file(&files->html);
  if (files->want_summary) discard_atomic_file(&files->summary);
}

void write_json(AtomicFile *file, const nlohmann::ordered_json &json) {
  write_atomic_file(file, json.dump(2) + "\n");
}

// One sweep of the learning and the trading list, with its results.
int run_single(const CommandLine &line, const RunSettings &settings, ResultFiles *files,
               unsigned threads) {
  // The report has the overfitting section, so it needs the paths too.
  SweepSetup setup = settings.sweep;
  setup.record_paths = files->want_summary || files->want_html;
  TextSweepOutput text = {stdout, &setup.constants, {}};
  CsvOutput csv = {&files->csv, {}, 0};
  if (files->want_csv) write_csv_header(&csv);
  HeatmapCollector report;
  SummaryCollector summarised = summary_collector_for(setup.constants.start_balance);
  // Room for every run from the start: growing the lists copies them and
  // faults in fresh pages again, on the thread that takes the results.
  uint64_t grid_runs = sweep_grid_size(setup.grid).runs;
  if (grid_runs <= MAX_REPORT_RUNS) {
    if (files->want_html) report.collected.runs.reserve(grid_runs);
    if (setup.record_paths) summarised.runs.reserve(grid_runs);
  }
  std::vector<SweepConsumer> consumers = {text_sweep_output(&text)};
  if (files->want_csv) consumers.push_back(csv_sweep_output(&csv));
  if (files->want_html) consumers.push_back(heatmap_collector(&report));
  if (setup.record_paths) consumers.push_back(summary_collector(&summarised));

  // What the results tell of the files is found while the sweep runs: a
  // long list takes milliseconds to walk.
  uint64_t trading_bars = 0;
  std::vector<ReportFile> report_files;
  std::thread describe_files;
  if (setup.record_paths) {
    describe_files = std::thread([&]() {
      if (!files->want_html) {
        trading_bars = bar_count(*trading);
        return;
      }
      report_files.push_back(report_file(line.paths[0], *learning));
      if (line.paths.size() == 2) report_files.push_back(report_file(line.paths[1], *trading));
      trading_bars = report_files.back().bars;   // the last file is the trading one
    });
  }

  auto started = std::chrono::steady_clock::now();
  progress = start_progress_line();
  run_sweep_parallel(*learning, *trading, setup, consumers, threads,
                     progress.enabled ? show_sweep_progress : nullptr, nullptr);
  clear_progress(&progress);
  if (describe_files.joinable()) describe_files.join();
  double run_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // The CSV's last rows are written, and the file goes to disk, while the
  // report is drawn.
  bool csv_written = true;
  std::thread csv_commit;
  if (files->want_csv) {
    csv_commit = std::thread([&]() {
      finish_csv_output(&csv);
      csv_written = commit_atomic_file(&files->csv);
    });
  }
  // Beside the report, the statistics leave a CPU to each equity walk and
  // one to the drawing: the walks take longest.
  unsigned statistics_threads =
      files->want_html && threads > EQUITY_CURVE_COUNT + 1
          ? threads - static_cast<unsigned>(EQUITY_CURVE_COUNT) - 1
          : threads;
  auto find_overfitting = [&]() {
    return overfitting_summary(summarised, trading_bars, statistics_threads);
  };
  OverfittingSummary summary =
      files->want_html ? write_html_report(&files->html, std::move(report_files), setup, report,
                                           find_overfitting, summarised.runs, run_seconds)
      : files->want_summary ? find_overfitting()
                            : OverfittingSummary();
  if (files->want_summary) write_json(&files->summary, summary_json(summary, summarised.runs));
  int status = 0;
  if (files->want_csv) {
    csv_commit.join();
    if (!csv_written) {
      fprintf(stderr, "%s\n", files->csv.error.c_str());
      status = 1;
    }
  }
  if (files->want_summary && !finish_result_file(&files->summary)) status = 1;
  if (files->want_html && !finish_result_file(&files->html)) status = 1;
  return status;
}

// The run of the best net profit, the first in sweep order among equals.
struct BestRun {
  bool found;
  uint64_t index;
  StrategyParams params;
  double net_profit;
};

void best_pair(void *, const SweepPair &) {}

void best_run(void *context, const SweepRun &run) {
  auto *best = static_cast<BestRun *>(context);
  double net = run_figures(*run.account).net_profit;
  if (!best->found || net > best->net_profit) *best = {true, run.index, *run.params, net};
}

void best_end(void *) {}

// The net profit of the run with a given index.
struct RunNetProfit {
  uint64_t index;
  double net_profit;
};

void net_profit_run(void *context, const SweepRun &run) {
  auto *wanted = static_cast<RunNetProfit *>(context);
  if (run.index == wanted->index) wanted->net_profit = run_figures(*run.account).net_profit;
}

// The walk-forward windows of the learning list, each a two-file run of its
// learn and trade months, after the in-sample sweep that chooses its run.
int run_walk_forward(const CommandLine &line, const RunSettings &settings, ResultFiles *files,
                     unsigned threads) {
  const SweepSetup &setup = settings.sweep;
  auto started = std::chrono::steady_clock::now();
  WalkForwardReportInput report;
  JoinedEquity joined = {setup.constants.start_balance, {}, {}};
  CsvOutput csv = {&files->csv, {}, 1};
  if (files->want_csv) write_csv_header(&csv);
  nlohmann::ordered_json windows = nlohmann::ordered_json::array();
  double total_is = 0.0, total_oos = 0.0;
  WalkWindow window;
  for (int number = 1;
       walk_window(*learning, line.learn_months, line.trade_months, number, &window); ++number) {
    fputs(walk_window_line(window).c_str(), stdout);
    BestRun chosen = {false, 0, {}, 0.0};
    SweepConsumer in_sample[] = {{&chosen, best_pair, best_run, best_end}};
    run_sweep_parallel(*window.learn, *window.learn, setup, in_sample, threads);

    TextSweepOutput text = {stdout, &setup.constants, {}};
    csv.window = number;
    RunNetProfit out_of_sample = {chosen.index, NAN};
    std::vector<SweepConsumer> consumers = {text_sweep_output(&text),
                                            {&out_of_sample, best_pair, net_profit_run, best_end}};
    if (files->want_csv) consumers.push_back(csv_sweep_output(&csv));
    run_sweep_parallel(*window.learn, *window.trade, setup, consumers, threads);

    nlohmann::ordered_json entry = {{"window", number},
                            {"learn_from", month_text(window.learn_first)},
                            {"learn_to", month_text(window.learn_last)},
                            {"learn_bars", window.learn_bars},
                            {"trade_from", month_text(window.trade_first)},
                            {"trade_to", month_text(window.trade_last)},
                            {"trade_bars", window.trade_bars}};
    if (chosen.found) {
      entry["best"] = parameters_json(chosen.params);
      entry["is_net_profit"] = chosen.net_profit;
      entry["oos_net_profit"] = out_of_sample.net_profit;
      total_is += chosen.net_profit;
      total_oos += out_of_sample.net_profit;
    } else {
      entry["best"] = nullptr;
      entry["is_net_profit"] = nullptr;
      entry["oos_net_profit"] = nullptr;
    }
    windows.push_back(entry);
    if (files->want_html) {
      report.windows.push_back({number, month_text(window.learn_first),
                                month_text(window.learn_last), month_text(window.trade_first),
                                month_text(window.trade_last), window.learn_bars,
                                window.trade_bars, chosen.found, chosen.params,
                                chosen.net_profit, out_of_sample.net_profit});
      if (chosen.found) {
        append_joined_walk(&joined, *window.learn, *window.trade, chosen.params,
                           setup.constants);
      }
    }
    free_walk_window(&window);
  }
  if (files->want_html) {
    report.file = report_file(line.paths[0], *learning);
    report.time_zone = time_zone_name();
    report.run_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    report.version = PATTERNSWEEP_VERSION;
    report.learn_months = line.learn_months;
    report.trade_months = line.trade_months;
    report.joined_equity = joined_points(joined, 2000);
    write_atomic_file(&files->html, render_walk_forward_report(report));
  }
  int status = 0;
  if (files->want_csv) finish_csv_output(&csv);
  if (files->want_csv && !finish_result_file(&files->csv)) status = 1;
  if (files->want_html && !finish_result_file(&files->html)) status = 1;
  if (files->want_summary) {
    nlohmann::ordered_json summary = {{"walk_forward", windows},
                              {"windows", windows.size()},
                              {"total_is_net_profit", total_is},
                              {"total_oos_net_profit", total_oos}};
    double efficiency = total_oos / total_is;
    summary["walk_forward_efficiency"] =
        std::isfinite(efficiency) ? nlohmann::ordered_json(efficiency) : nlohmann::ordered_json(nullptr);
    if (!std::isfinite(efficiency)) {
      summary["note"] = "the in-sample net profits sum to zero: no walk-forward efficiency";
    }
    write_json(&files->summary, summary);
    if (!finish_result_file(&files->summary)) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  CommandLine line;
  std::string error;
  if (!parse_command_line(argc, argv, &line, &error)) {
    fprintf(stderr, "patternsweep: %s\n", error.c_str());
    return 1;
  }
  if (line.help) {
    fputs(USAGE, stdout);
    return finish_output(0);
  }
  if (line.version) {
    printf("patternsweep %s\n", PATTERNSWEEP_VERSION);
    return finish_output(0);
  }
  if (line.print_grid) {
    fputs(BUILTIN_RUN_FILE, stdout);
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
  RunSettings settings;
  if (!line.grid_path.empty() && !read_run_file(line.grid_path, &settings, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // The report draws a cell for every run and keeps every run in memory.
  uint64_t runs = sweep_grid_size(settings.sweep.grid).runs;
  if (!line.html_path.empty() && runs > MAX_REPORT_RUNS) {
    fprintf(stderr,
            "patternsweep: --html draws every run of the grid, at most %llu; this grid has "
            "%llu (--csv keeps them all)\n",
            static_cast<unsigned long long>(MAX_REPORT_RUNS),
            static_cast<unsigned long long>(runs));
    return 1;
  }
  ResultFiles files;
  if (!open_result_files(line, &files)) return 1;

  set_up_heap(HeapPhase::LOADING);
  unsigned threads = line.threads != 0 ? line.threads : available_cpus();

  progress = start_progress_line();
  bool two_files = line.paths.size() == 2;
  if (two_files) fprintf(stderr, "Parsing file #1: %s\n", line.paths[0].c_str());
  KeptYears years = {settings.first_year, settings.last_year};
  learning = load_with_progress(line.paths[0].c_str(), years, threads);
  if (learning == nullptr) {
    discard_result_files(&files);
    return 1;
  }
  trading = learning;
  if (two_files) {
    fprintf(stderr, "Parsing file #2: %s\n", line.paths[1].c_str());
    trading = load_with_progress(line.paths[1].c_str(), years, threads);
    if (trading == nullptr) {
      discard_result_files(&files);
      return 1;
    }
  }

  set_up_heap(HeapPhase::SWEEPING);
  int status = walk_forward ? run_walk_forward(line, settings, &files, threads)
                            : run_single(line, settings, &files, threads);
  return finish_output(status);
}
