/*
 * Walks the windows in order, choosing a run on each window's learn bars and then running the
 * sweep on its trade bars to see how that choice did. Both steps go through local functions that
 * prefer the caller's hooks to a sweep, so merged shard results take the same path to the outputs.
 * The trade runs go to several consumers at once: the text output, one that picks out the chosen
 * run's profit, the CSV when wanted, and the caller's own. Rows and joined equity gather across
 * the windows and become the report and summary after the last one. A stop or failure in a window
 * discards the files and returns 1.
 */
#include "app/run.h"

#include <chrono>
#include <cmath>
#include <vector>

#include "results/csv_output.h"
#include "results/walk_forward_page.h"
#include "results/report_inputs.h"
#include "results/text_output.h"
#include "results/walk_forward_summary.h"
#include "sweep/parallel_sweep.h"
#include "sweep/walk_forward.h"

namespace {

// These fill the pair and end slots of a consumer that cares only about runs.
void ignore_pair(void *, const SweepPair &) {}
void ignore_end(void *) {}

// The net profit of the run with a given index.
struct RunNetProfit {
  uint64_t index;
  double net_profit;
};

// Sees every run of the trade sweep but works out the figures only for the wanted index. The
// context must point to a RunNetProfit.
void net_profit_run(void *context, const SweepRun &run) {
  auto *wanted = static_cast<RunNetProfit *>(context);
  if (run.index == wanted->index) wanted->net_profit = run_figures(*run.account).net_profit;
}

}  // namespace

int run_walk_forward(const RunInputs &inputs, int learn_months, int trade_months,
                     const RunSettings &settings, ResultFiles *files, unsigned threads,
                     FILE *out, const RunHooks &hooks) {
  SweepSetup setup = settings.sweep;
  setup.stop = hooks.stop;
  auto started = std::chrono::steady_clock::now();
  JoinedEquity joined = {setup.constants.start_balance, {}, {}};
  CsvOutput csv = {&files->csv, {}, 1};
  if (files->want_csv) write_csv_header(&csv);
  std::vector<WalkForwardWindow> results;
  // A stopped run writes no file.
  auto abandon = [&]() {
    if (files->want_csv) finish_csv_output(&csv);
    discard_result_files(files);
    return 1;
  };
  // Each window's runs: its sweeps, unless the hooks give them.
  auto choose = [&](const WalkWindow &window, WalkChoice *chosen, std::string *error) {
    // A hook answers for the sweep completely. The sweep path never sets error, so a stopped sweep
    // comes back false with an empty message, and the callers below then report nothing.
    if (hooks.window_choice) return hooks.window_choice(window, setup, chosen, error);
    SweepConsumer in_sample[] = {walk_choice_consumer(chosen)};
    // The learn bars are passed twice: the runs learn from them and trade on them. The trade step
    // keeps them as the first argument and changes only the second, so nothing is learned from the
    // bars a choice is tested on.
    return run_sweep_parallel(window.learn_columns, window.learn_columns, setup, in_sample,
                              threads);
  };
  auto trade = [&](const WalkWindow &window, std::span<const SweepConsumer> consumers,
                   std::string *error) {
    if (hooks.window_runs) return hooks.window_runs(window, setup, consumers, error);
    return run_sweep_parallel(window.learn_columns, window.trade_columns, setup, consumers,
                              threads);
  };
  const WalkBars bars = walk_bars_of(inputs);
  // Only the report re-walks the windows' lists.
  WalkWindows windows;
  start_walk_windows(&windows, &bars, learn_months, trade_months, files->want_html);
  for (const WalkWindow *next; (next = next_walk_window(&windows)) != nullptr;) {
    const WalkWindow &window = *next;
    const int number = window.number;
    fputs(walk_window_line(window).c_str(), out);
    // The window's two sweeps learn from the same bars: the second takes the
    // first one's tables.
    KeptTables kept;
    // choose and trade hold setup by reference, so both see this pointer. It is cleared at the end
    // of the turn because kept is destroyed there.
    setup.kept_tables = &kept;
    WalkChoice chosen;
    std::string error;
    if (!choose(window, &chosen, &error)) {
      if (!error.empty()) report_failure(hooks, error);
      return abandon();
    }

    TextSweepOutput text = {out, &setup.constants, {}};
    csv.window = number;
    // Stays NAN when no run of the trade step has the chosen index, which keeps a missing result
    // apart from a profit of 0.
    RunNetProfit out_of_sample = {chosen.index, NAN};
    std::vector<SweepConsumer> consumers = {
        text_sweep_output(&text), {&out_of_sample, ignore_pair, net_profit_run, ignore_end}};
    if (files->want_csv) consumers.push_back(csv_sweep_output(&csv));
    consumers.insert(consumers.end(), hooks.consumers.begin(), hooks.consumers.end());
    if (!trade(window, consumers, &error)) {
      if (!error.empty()) report_failure(hooks, error);
      return abandon();
    }

    results.push_back({number, month_text(window.learn_first), month_text(window.learn_last),
                       month_text(window.trade_first), month_text(window.trade_last),
                       window.learn_bars, window.trade_bars, chosen.found, chosen.params,
                       chosen.net_profit, out_of_sample.net_profit});
    // The lists are there only when the report is wanted, since start_walk_windows was asked for
    // them on that condition. A window without a choice adds nothing to the joined equity.
    if (files->want_html && chosen.found) {
      append_joined_walk(&joined, *window.learn, *window.trade, chosen.params, setup.constants);
    }
    setup.kept_tables = nullptr;
  }
  if (files->want_html) {
    WalkForwardReportInput report;
    report.file = report_file(inputs.paths[0], *inputs.learning);
    report.time_zone = inputs.time_zone;
    report.run_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    report.version = inputs.version;
    report.learn_months = learn_months;
    report.trade_months = trade_months;
    report.windows = results;
    report.joined_equity = joined_points(joined, 2000);
    write_atomic_file(&files->html, render_walk_forward_report(report));
  }
  int status = 0;
  // The CSV output is finished before the file it writes to. A file that fails sets status to 1
  // but does not keep the others from being finished.
  if (files->want_csv) finish_csv_output(&csv);
  if (files->want_csv && !finish_result_file(&files->csv)) status = 1;
  if (files->want_html && !finish_result_file(&files->html)) status = 1;
  if (files->want_summary) {
    write_json(&files->summary, walk_forward_summary_json(results));
    if (!finish_result_file(&files->summary)) status = 1;
  }
  return status;
}
