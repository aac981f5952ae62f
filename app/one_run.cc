#include "app/run.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "results/csv_output.h"
#include "results/html_report.h"
#include "results/overfitting_report.h"
#include "results/report_inputs.h"
#include "results/run_collector.h"
#include "results/summary.h"
#include "results/text_output.h"
#include "sweep/parallel_sweep.h"

std::string time_zone_name() {
  const char *zone = getenv("TZ");
  return zone != nullptr && zone[0] != '\0' ? zone : "the system's local time (TZ not set)";
}

namespace {

// Writes the report of a finished sweep and returns its overfitting
// statistics. The equity curves of the best runs are walked, and the
// statistics found (find_overfitting), while the rest of the page is drawn.
template <typename FindOverfitting>
OverfittingSummary write_html_report(AtomicFile *file, const RunInputs &inputs,
                                     std::vector<ReportFile> report_files,
                                     const SweepSetup &setup, ReportCollector &report,
                                     FindOverfitting find_overfitting,
                                     const std::vector<SummaryRun> &summary_runs,
                                     double run_seconds) {
  const RunCollector &collected = report.collected;
  std::vector<StrategyParams> best;
  for (size_t run : best_reported_runs(collected.runs, EQUITY_CURVE_COUNT)) {
    best.push_back(collected.runs[run].params);
  }
  std::vector<EquityCurve> curves;
  std::thread walks([&]() {
    curves = equity_curves(*inputs.learning, *inputs.trading, best, setup.constants,
                           EQUITY_CURVE_POINTS);
  });
  OverfittingSummary overfitting;
  std::thread statistics([&]() { overfitting = find_overfitting(); });
  ReportInput input;
  input.files = std::move(report_files);
  input.time_zone = inputs.time_zone;
  input.run_seconds = run_seconds;
  input.version = inputs.version;
  input.runs = &collected.runs;
  input.pairs = &collected.pairs;
  finish_heatmaps(&report);
  input.heatmaps = &report.heatmaps;
  // The draft only links the section; it is drawn once the statistics are found.
  input.overfitting = &overfitting;
  input.summary_runs = &summary_runs;
  HtmlReportDraft draft = draft_html_report(input);
  write_atomic_file(file, draft.before_curves);
  walks.join();
  write_atomic_file(file, equity_section(draft, curves));
  write_atomic_file(file, draft.after_curves);
  statistics.join();
  std::string section;
  append_overfitting_section(&section, overfitting, summary_runs);
  write_atomic_file(file, section);
  write_atomic_file(file, draft.closing);
  return overfitting;
}

}  // namespace

int run_one_sweep(const RunInputs &inputs, const RunSettings &settings, ResultFiles *files,
                  unsigned threads, FILE *out, const RunHooks &hooks) {
  // The report has the overfitting section, so it needs the paths too.
  SweepSetup setup = settings.sweep;
  setup.record_paths = files->want_summary || files->want_html;
  TextSweepOutput text = {out, &setup.constants, {}};
  CsvOutput csv = {&files->csv, {}, 0};
  if (files->want_csv) write_csv_header(&csv);
  ReportCollector report;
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
  if (files->want_html) consumers.push_back(report_collector(&report));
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
  bool completed = run_sweep_parallel(*inputs.learning, *inputs.trading, setup, consumers,
                                      threads, hooks.progress, hooks.progress_context);
  if (describe_files.joinable()) describe_files.join();
  if (!completed) {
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
  OverfittingSummary summary =
      files->want_html ? write_html_report(&files->html, inputs, std::move(report_files), setup,
                                           report, find_overfitting, summarised.runs,
                                           run_seconds)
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
