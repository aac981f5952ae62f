#include "app/output_memory.h"
#include "app/run.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <span>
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

namespace {

// The run's consumers behind one that catches what they throw (an
// allocation that failed): the first exception is kept and stops the sweep
// (unless the caller has a stop flag of its own), later results go nowhere,
// and the caller rethrows it once the sweep has ended, its workers joined.
struct GuardedConsumers {
  std::span<const SweepConsumer> consumers;
  std::exception_ptr failure;
  std::atomic<bool> stop{false};
};

template <typename Call>
void guarded(GuardedConsumers *guard, Call call) {
  if (guard->failure != nullptr) return;
  try {
    for (const SweepConsumer &consumer : guard->consumers) call(consumer);
  } catch (...) {
    guard->failure = std::current_exception();
    guard->stop.store(true);
  }
}

void guarded_begin_pair(void *context, const SweepPair &pair) {
  guarded(static_cast<GuardedConsumers *>(context),
          [&](const SweepConsumer &c) { c.begin_pair(c.context, pair); });
}

void guarded_end_run(void *context, const SweepRun &run) {
  guarded(static_cast<GuardedConsumers *>(context),
          [&](const SweepConsumer &c) { c.end_run(c.context, run); });
}

void guarded_end_sweep(void *context) {
  guarded(static_cast<GuardedConsumers *>(context),
          [&](const SweepConsumer &c) { c.end_sweep(c.context); });
}

// The bars the report reads: the run's lists when it has them, else its
// columns, which then hold their times.
ReportBars report_bars_of(const BarList *list, const BarColumns *columns) {
  return list != nullptr ? ReportBars{list, nullptr} : ReportBars{nullptr, columns};
}

}  // namespace

int run_one_sweep(const RunInputs &inputs, const RunSettings &settings, ResultFiles *files,
                  unsigned threads, FILE *out, const RunHooks &hooks) {
  // The report has the overfitting section, so it needs the paths too.
  SweepSetup setup = settings.sweep;
  bool statistics = files->want_summary || files->want_html;
  setup.record_paths = statistics || hooks.record_paths;
  uint64_t shard_runs = sweep_shard_runs(setup.grid, setup.shard);
  TextSweepOutput text = {out, &setup.constants, {}};
  // Beside the workers, the lines of a large grid are formatted on a thread
  // of their own; on a small one the lines it would hold at the sweep's end
  // cost more than it saves.
  text.threaded = threads > 1 && shard_runs >= TEXT_THREAD_MIN_RUNS;
  CsvOutput csv = {&files->csv, csv_format_threads(threads), 0};
  if (files->want_csv) write_csv_header(&csv);
  HeatmapCollector report;
  // The statistics need the count of traded bars from the first run on; it
  // is found beside the sweep's start (describe_files).
  std::promise<uint64_t> traded_bars;
  SummaryCollector summarised =
      summary_collector_for(setup.constants.start_balance, traded_bars.get_future().share());
  // Room for every run from the start: growing the lists copies them and
  // faults in fresh pages again, on the thread that takes the results.
  if (files->want_html && shard_runs <= MAX_REPORT_RUNS) report.collected.runs.reserve(shard_runs);
  if (statistics) reserve_summary_runs(&summarised, shard_runs);
  std::vector<SweepConsumer> consumers = {text_sweep_output(&text)};
  if (files->want_csv) consumers.push_back(csv_sweep_output(&csv));
  if (files->want_html) consumers.push_back(heatmap_collector(&report));
  if (statistics) consumers.push_back(summary_collector(&summarised));
  consumers.insert(consumers.end(), hooks.consumers.begin(), hooks.consumers.end());

  // What the results tell of the files is found while the sweep runs: a
  // long list is slow to walk.
  std::vector<ReportFile> report_files;
  const ReportBars report_learning = report_bars_of(inputs.learning, inputs.learning_columns);
  const ReportBars report_trading = report_bars_of(inputs.trading, inputs.trading_columns);
  std::jthread describe_files;
  std::exception_ptr describe_failure;
  if (statistics) {
    describe_files = std::jthread([&]() {
      try {
        if (!files->want_html) {
          traded_bars.set_value(trading_bar_count(inputs));
          return;
        }
        report_files.push_back(report_file(inputs.paths[0], report_learning));
        if (inputs.paths.size() == 2) {
          report_files.push_back(report_file(inputs.paths[1], report_trading));
        }
        traded_bars.set_value(report_files.back().bars);   // the last file is the trading one
      } catch (...) {
        // Handed to the sweep's collector (which waits for the count) and to
        // this thread's owner.
        describe_failure = std::current_exception();
        traded_bars.set_exception(describe_failure);
      }
    });
  }

  auto started = std::chrono::steady_clock::now();
  GuardedConsumers guard = {consumers, nullptr};
  const SweepConsumer guarded_consumers[] = {
      {&guard, guarded_begin_pair, guarded_end_run, guarded_end_sweep}};
  setup.stop = hooks.stop != nullptr ? hooks.stop : &guard.stop;
  std::string source_error;
  bool completed =
      hooks.source ? hooks.source(setup, guarded_consumers, &source_error)
                   : sweep_run_inputs(inputs, setup, guarded_consumers, threads, hooks.progress,
                                      hooks.progress_context);
  finish_text_output(&text);
  if (describe_files.joinable()) describe_files.join();
  if (describe_failure != nullptr) std::rethrow_exception(describe_failure);
  if (guard.failure != nullptr) std::rethrow_exception(guard.failure);
  if (!completed) {
    if (!source_error.empty()) report_failure(hooks, source_error);
    if (files->want_csv) finish_csv_output(&csv);
    finish_heatmaps(&report);
    discard_result_files(files);
    return 1;
  }
  double run_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (hooks.stage != nullptr && statistics) {
    // On a big grid the statistics take a while after the last run.
    char text[160];
    snprintf(text, sizeof text, "%s %llu runs",
             files->want_html ? "drawing the report and the overfitting statistics of"
                              : "finding the overfitting statistics of",
             static_cast<unsigned long long>(summarised.runs));
    hooks.stage(text, hooks.progress_context);
  }

  // The CSV's last rows are written, and the file goes to disk, while the
  // report is drawn.
  bool csv_written = true;
  std::exception_ptr csv_failure;
  std::jthread csv_commit;
  if (files->want_csv) {
    csv_commit = std::jthread([&]() {
      try {
        finish_csv_output(&csv);
        csv_written = commit_atomic_file(&files->csv);
      } catch (...) {
        csv_failure = std::current_exception();
      }
    });
  }
  // Beside the report, the statistics leave a CPU to each equity walk and
  // one to the drawing: the walks take longest.
  unsigned statistics_threads =
      files->want_html && threads > EQUITY_CURVE_COUNT + 1
          ? threads - static_cast<unsigned>(EQUITY_CURVE_COUNT) - 1
          : threads;
  auto find_overfitting = [&]() {
    return overfitting_summary(summarised, statistics_threads);
  };
  OverfittingSummary summary;
  if (files->want_html) {
    ReportInput input;
    input.files = std::move(report_files);
    input.time_zone = inputs.time_zone;
    input.run_seconds = run_seconds;
    input.version = inputs.version;
    summary = write_report_page(&files->html, std::move(input), &report, report_learning,
                                report_trading, setup.constants, find_overfitting, threads);
  } else if (files->want_summary) {
    summary = find_overfitting();
  }
  if (hooks.verdict != nullptr && statistics) {
    append_overfitting_verdict(hooks.verdict, summary);
  }
  if (files->want_summary) write_json(&files->summary, summary_json(summary));
  int status = 0;
  if (files->want_csv) {
    csv_commit.join();
    if (csv_failure != nullptr) std::rethrow_exception(csv_failure);
    if (!csv_written) {
      fprintf(stderr, "%s\n", files->csv.error.c_str());
      status = 1;
    }
  }
  if (files->want_summary && !finish_result_file(&files->summary)) status = 1;
  if (files->want_html && !finish_result_file(&files->html)) status = 1;
  return status;
}
