// patternsweep: learns how the close moves after each weekday/hour/three-bar
// pattern of a bar file and sweeps a grid of simulated backtests, printing
// every profitable parameter set, and on request writes every run as CSV and
// the sweep as an HTML report.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bars/bar_file.h"
#include "driver/command_line.h"
#include "driver/parallel_sweep.h"
#include "driver/progress.h"
#include "driver/run_file.h"
#include "results/atomic_file.h"
#include "results/csv_output.h"
#include "results/html_report.h"
#include "results/report_inputs.h"
#include "results/run_collector.h"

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

BarList *load_with_progress(const char *path, const KeptYears &years) {
  loading_path = path;
  LoadHooks hooks = DEFAULT_LOAD_HOOKS;
  if (progress.enabled) hooks.progress = show_load_progress;
  BarList *list = load_bar_file_fast(path, hooks, years);
  clear_progress(&progress);
  return list;
}

std::string time_zone_name() {
  const char *zone = getenv("TZ");
  return zone != nullptr && zone[0] != '\0' ? zone : "the system's local time (TZ not set)";
}

// Writes the report of a finished sweep. The equity curves of the best runs
// are walked while the rest of the page is drawn.
void write_html_report(AtomicFile *file, const CommandLine &line, const SweepSetup &setup,
                       const RunCollector &collected, double run_seconds, unsigned threads) {
  std::vector<StrategyParams> best;
  for (size_t run : best_reported_runs(collected.runs, EQUITY_CURVE_COUNT)) {
    best.push_back(collected.runs[run].params);
  }
  std::vector<EquityCurve> curves;
  std::thread walks([&]() {
    curves = equity_curves(*learning, *trading, best, setup.constants, EQUITY_CURVE_POINTS);
  });
  ReportInput input;
  input.files.push_back(report_file(line.paths[0], *learning));
  if (line.paths.size() == 2) input.files.push_back(report_file(line.paths[1], *trading));
  input.time_zone = time_zone_name();
  input.run_seconds = run_seconds;
  input.version = PATTERNSWEEP_VERSION;
  input.runs = &collected.runs;
  input.pairs = &collected.pairs;
  input.threads = threads;
  HtmlReportDraft draft = draft_html_report(input);
  write_atomic_file(file, draft.before_curves);
  walks.join();
  write_atomic_file(file, equity_section(draft, curves));
  write_atomic_file(file, draft.after_curves);
}

// Reports a result file's failure; returns whether it was written.
bool finish_result_file(AtomicFile *file) {
  if (commit_atomic_file(file)) return true;
  fprintf(stderr, "%s\n", file->error.c_str());
  return false;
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
  // Result files are created first, so that a path that cannot be written
  // fails the run before any work.
  AtomicFile csv_file, html_file;
  bool want_csv = !line.csv_path.empty(), want_html = !line.html_path.empty();
  if (want_csv && !open_atomic_file(&csv_file, line.csv_path)) {
    fprintf(stderr, "%s\n", csv_file.error.c_str());
    return 1;
  }
  if (want_html && !open_atomic_file(&html_file, line.html_path)) {
    fprintf(stderr, "%s\n", html_file.error.c_str());
    if (want_csv) discard_atomic_file(&csv_file);
    return 1;
  }
  auto discard_results = [&]() {
    if (want_csv) discard_atomic_file(&csv_file);
    if (want_html) discard_atomic_file(&html_file);
  };

  // The sweep's per-pair tables are a few hundred KiB each: a fixed mmap
  // threshold hands them back to the system when freed, instead of letting
  // every worker's arena keep its own.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  progress = start_progress_line();

  bool two_files = line.paths.size() == 2;
  if (two_files) fprintf(stderr, "Parsing file #1: %s\n", line.paths[0].c_str());
  KeptYears years = {settings.first_year, settings.last_year};
  learning = load_with_progress(line.paths[0].c_str(), years);
  if (learning == nullptr) {
    discard_results();
    return 1;
  }
  trading = learning;
  if (two_files) {
    fprintf(stderr, "Parsing file #2: %s\n", line.paths[1].c_str());
    trading = load_with_progress(line.paths[1].c_str(), years);
    if (trading == nullptr) {
      discard_results();
      return 1;
    }
  }

  const SweepSetup &setup = settings.sweep;
  TextSweepOutput text = {stdout, &setup.constants, {}};
  CsvOutput csv = {&csv_file, {}};
  RunCollector collected;
  std::vector<SweepConsumer> consumers = {text_sweep_output(&text)};
  if (want_csv) consumers.push_back(csv_sweep_output(&csv));
  if (want_html) consumers.push_back(run_collector(&collected));

  auto started = std::chrono::steady_clock::now();
  progress = start_progress_line();
  unsigned threads = line.threads != 0 ? line.threads : available_cpus();
  run_sweep_parallel(*learning, *trading, setup, consumers, threads,
                     progress.enabled ? show_sweep_progress : nullptr, nullptr);
  clear_progress(&progress);
  double run_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // The complete CSV goes to disk while the report is drawn.
  bool csv_written = true;
  std::thread csv_commit;
  if (want_csv) csv_commit = std::thread([&]() { csv_written = commit_atomic_file(&csv_file); });
  if (want_html) write_html_report(&html_file, line, setup, collected, run_seconds, threads);
  int status = 0;
  if (want_csv) {
    csv_commit.join();
    if (!csv_written) {
      fprintf(stderr, "%s\n", csv_file.error.c_str());
      status = 1;
    }
  }
  if (want_html && !finish_result_file(&html_file)) status = 1;
  return finish_output(status);
}
