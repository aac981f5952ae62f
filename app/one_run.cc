#include "app/run.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "results/csv_output.h"
#include "results/html_report.h"
#include "results/overfitting_section.h"
#include "results/report_inputs.h"
#include "results/run_collector.h"
#include "results/summary.h"
#include "results/text_output.h"
#include "sweep/parallel_sweep.h"

std::string time_zone_name() {
  const char *zone = getenv("TZ");
  return zone != nullptr && zone[0] != '\0' ? zone : "the system's local time (TZ not set)";
}

void report_failure(const RunHooks &hooks, const std::string &message) {
  if (hooks.failure != nullptr) {
    *hooks.failure = message;
  } else {
    fprintf(stderr, "%s\n", message.c_str());
  }
}

int run_one_sweep(const RunInputs &inputs, const RunSettings &settings, ResultFiles *files,
                  unsigned threads, FILE *out, const RunHooks &hooks) {
  // The report has the overfitting section, so it needs the paths too.
  SweepSetup setup = settings.sweep;
  setup.record_paths = files->want_summary || files->want_html;
  TextSweepOutput text = {out, &setup.constants, {}};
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
  consumers.insert(consumers.end(), hooks.consumers.begin(), hooks.consumers.end());

  // What the results tell of the files is found while the sweep runs: a
  // long list takes milliseconds to walk.
  uint64_t trading_bars = 0;
  std::vector<ReportFile> report_files;
  std::thread describe_files;
  if (setup.record_paths) {
    describe_files = std::thread([&]() {
      if (!files->want_html) {
        trading_bars = bar_count(*inputs.trading);
        return;
      }
      report_files.push_back(report_file(inputs.paths[0], *inputs.learning));
      if (inputs.paths.size() == 2) {
        report_files.push_back(report_file(inputs.paths[1], *inputs.trading));
      }
      trading_bars = report_files.back().bars;   // the last file is the trading one
    });
  }

  auto started = std::chrono::steady_clock::now();
  setup.stop = hooks.stop;
  std::string source_error;
  bool completed =
      hooks.source ? hooks.source(setup, consumers, &source_error)
                   : run_sweep_parallel(*inputs.learning, *inputs.trading, setup, consumers,
                                        threads, hooks.progress, hooks.progress_context);
  if (describe_files.joinable()) describe_files.join();
  if (!completed) {
    if (!source_error.empty()) report_failure(hooks, source_error);
    if (files->want_csv) finish_csv_output(&csv);
    finish_heatmaps(&report);
    discard_result_files(files);
    return 1;
  }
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
  OverfittingSummary summary;
  if (files->want_html) {
    ReportInput input;
    input.files = std::move(report_files);
    input.time_zone = inputs.time_zone;
    input.run_seconds = run_seconds;
    input.version = inputs.version;
    input.summary_runs = &summarised.runs;
    summary = write_report_page(&files->html, std::move(input), &report, *inputs.learning,
                                *inputs.trading, setup.constants, find_overfitting, threads);
  } else if (files->want_summary) {
    summary = find_overfitting();
  }
  if (hooks.verdict != nullptr && setup.record_paths) {
    append_overfitting_verdict(hooks.verdict, summary);
  }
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
