// The runs of the tool once its inputs are loaded: one sweep with the result
// files asked for, or walk-forward windows. Everything a run writes is
// assembled here, on standard output `out` and in the result files; the
// tests call these as the program does.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/result_files.h"
#include "app/run_file.h"
#include "bars/bar_columns.h"
#include "bars/bar_list.h"
#include "results/runs_db.h"
#include "sweep/parallel_sweep.h"
#include "sweep/walk_forward.h"

// What a run works on: the bars as lists, or as columns (bars/bar_columns.h)
// with the lists too where they are needed. A sweep reads the columns when
// they are given; the report (--html) reads the lists or, without them, the
// columns, which must then hold their times (LoadForm::COLUMNS_AND_TIMES);
// walk-forward windows read the lists when there are, else the columns with
// their times (walk_bars_of).
struct RunInputs {
  const BarList *learning;
  const BarList *trading;           // the learning list itself for a one-file run
  std::vector<std::string> paths;   // the files they came from, as given
  std::string time_zone;            // as the report names it (time_zone_name)
  std::string version;              // as the report names it
  // What names the inputs in a results database; when empty, each path's
  // file is read for its size and SHA-256.
  std::vector<InputFile> described;
  // The same bars as columns, or null.
  const BarColumns *learning_columns = nullptr;
  const BarColumns *trading_columns = nullptr;   // learning_columns itself for a one-file run
};

// The sweep of a run's bars, run_sweep_parallel of its columns when it has
// them, else of its lists.
bool sweep_run_inputs(const RunInputs &inputs, const SweepSetup &setup,
                      std::span<const SweepConsumer> consumers, unsigned threads,
                      SweepProgressFunction progress = nullptr, void *progress_context = nullptr);

// Number of bars the run trades on.
uint64_t trading_bar_count(const RunInputs &inputs);

// The bars a walk-forward run's windows are cut from: the learning list, or
// without it the learning columns, which then hold their times; and their
// span of months, from which the number of windows follows.
WalkBars walk_bars_of(const RunInputs &inputs);
MonthSpan month_span_of(const RunInputs &inputs);

// What names the sweep of these inputs and settings cut into shard_count
// shards (a results database's identity, a shard's results'): the inputs'
// names, sizes and SHA-256 (inputs.described, else read from their files),
// the zone, the version, the effective settings and the grid's size. False
// with *error when a file cannot be read.
bool sweep_identity(const RunInputs &inputs, const RunSettings &settings, uint32_t shard_count,
                    SweepIdentity *identity, std::string *error);

// A walk-forward run's months as its identity names them: "L:T".
std::string walk_months(int learn_months, int trade_months);

// The report draws a cell for every run and keeps every run in memory: a
// grid of more runs is refused with --html.
constexpr uint64_t MAX_REPORT_RUNS = 1000000;

// The TZ variable's zone, or a phrase for the system's local time.
std::string time_zone_name();

// What a caller adds to a sweep: consumers of its own (after the run's; a
// walk-forward run hands them each window's out-of-sample runs in turn), the
// sweep's progress (called on the sweep's calling thread), a flag that stops
// it early, and where the overfitting verdict goes (the report's line, as
// HTML) when the run finds the statistics.
struct RunHooks {
  // Where the runs come from: the parallel sweep when null; otherwise a
  // function that hands them to the consumers as the sweep of `setup` would
  // (a results database's replay), and returns false with a one-line *error
  // when it cannot.
  std::function<bool(const SweepSetup &setup, std::span<const SweepConsumer> consumers,
                     std::string *error)>
      source;
  std::span<const SweepConsumer> consumers;
  bool record_paths = false;  // the consumers need every run's path
  SweepProgressFunction progress = nullptr;
  void *progress_context = nullptr;
  // Called with progress_context once the runs are swept, naming the work
  // that follows (the statistics and the report), when there is some.
  void (*stage)(const char *text, void *context) = nullptr;
  const std::atomic<bool> *stop = nullptr;
  // For a walk-forward run, where each window's runs come from: its two
  // sweeps when null; otherwise functions that find the window's in-sample
  // choice, and that hand its out-of-sample runs to the consumers as the
  // sweep of `setup` would (results databases), each false with a one-line
  // *error when it cannot.
  std::function<bool(const WalkWindow &window, const SweepSetup &setup, WalkChoice *choice,
                     std::string *error)>
      window_choice;
  std::function<bool(const WalkWindow &window, const SweepSetup &setup,
                     std::span<const SweepConsumer> consumers, std::string *error)>
      window_runs;
  std::string *verdict = nullptr;
  // Where a run's failure goes, one line; standard error when null.
  std::string *failure = nullptr;
};

// Reports a run's failure where the hooks say.
void report_failure(const RunHooks &hooks, const std::string &message);

// One sweep of the learning and the trading list on `threads` workers; the
// result files in `files` are written and committed (or, after a failure
// reported on standard error, discarded). Returns the exit status: 0, or 1
// when a file failed; a run stopped through hooks.stop discards its files
// and returns 1.
int run_one_sweep(const RunInputs &inputs, const RunSettings &settings, ResultFiles *files,
                  unsigned threads, FILE *out, const RunHooks &hooks = RunHooks());

// Sweeps into the results database at db_path (created, or resumed when it
// is of this sweep and shard) what it does not hold yet of the settings'
// shard, a pair committed at a time. False with a one-line *error for a
// database it refuses, a failed write or a stopped sweep.
bool sweep_into_database(const RunInputs &inputs, const RunSettings &settings,
                         const std::string &db_path, unsigned threads, const RunHooks &hooks,
                         std::string *error);

// --runs-db: sweeps into the results database at db_path what it does not
// hold yet of the settings' shard (a pair committed at a time, so that a
// killed run leaves a valid database and the same command resumes it), then
// writes the shard's outputs from the database, as run_one_sweep writes them
// from the sweep. A database of another sweep is refused.
int run_into_database(const RunInputs &inputs, const RunSettings &settings,
                      const std::string &db_path, ResultFiles *files, unsigned threads,
                      FILE *out, const RunHooks &hooks = RunHooks());

// --from-db: the outputs of the one-machine run from the results databases
// of its shards, after checking that they are of this sweep and together
// hold every run once; with merged_path not empty, also the merged database.
int run_from_databases(const RunInputs &inputs, const RunSettings &settings,
                       const std::vector<std::string> &db_paths, const std::string &merged_path,
                       ResultFiles *files, unsigned threads, FILE *out,
                       const RunHooks &hooks = RunHooks());

// Sweeps the settings' shard into *bytes, the shard's results in memory
// (results/run_stream.h), with every run's path when with_paths. False with
// a one-line *error when an input cannot be read or the sweep is stopped.
bool sweep_into_run_stream(const RunInputs &inputs, const RunSettings &settings,
                           bool with_paths, unsigned threads, const RunHooks &hooks,
                           std::string *bytes, std::string *error);

// The outputs of the one-machine run from its shards' results in memory, as
// run_from_databases writes them from their databases, the streams coming
// while it goes on (replay_arriving_run_streams): each is checked to be of
// this sweep cut into shard_count shards and to hold its shard's runs, and
// a stream refused or missing fails the run, its files discarded.
int run_from_run_streams(const RunInputs &inputs, const RunSettings &settings,
                         const std::function<bool(uint32_t shard, std::string_view *bytes)> &arrival,
                         uint32_t shard_count, ResultFiles *files,
                         unsigned threads, FILE *out, const RunHooks &hooks = RunHooks());

// A walk-forward run's shard (the settings' shard) into *bytes
// (read_walk_stream): each window's in-sample choice of the shard and the
// stream of its part of the window's out-of-sample sweep, with the runs'
// paths. False with a one-line *error as sweep_into_run_stream.
bool walk_forward_into_run_stream(const RunInputs &inputs, int learn_months, int trade_months,
                                  const RunSettings &settings, unsigned threads,
                                  const RunHooks &hooks, std::string *bytes, std::string *error);

// The one-machine walk-forward run's outputs from the results of its
// shard_count shards, one each, in memory: after checking that each holds
// every window and that every window's streams are of this run and hold
// its runs once, each window's choice is the best of the shards' and its
// runs are theirs merged.
int run_walk_forward_from_run_streams(const RunInputs &inputs, int learn_months,
                                      int trade_months, const RunSettings &settings,
                                      const std::vector<std::string_view> &shard_results,
                                      uint32_t shard_count, ResultFiles *files, unsigned threads,
                                      FILE *out, const RunHooks &hooks = RunHooks());

// The walk-forward windows of the learning list (walk_window), each a
// two-file run of its learn and trade months after the in-sample sweep that
// chooses its run. With the settings' shard, each window's two sweeps are
// the shard's part, and so are the outputs. Returns the exit status, as
// run_one_sweep; of the hooks the stop flag, the failure line and the
// window sources apply.
int run_walk_forward(const RunInputs &inputs, int learn_months, int trade_months,
                     const RunSettings &settings, ResultFiles *files, unsigned threads,
                     FILE *out, const RunHooks &hooks = RunHooks());

// --walk-forward with --runs-db: sweeps into the walk-forward database at
// db_path what it lacks of the settings' shard, window by window (each
// window's in-sample choice in one transaction, then its out-of-sample
// sweep a pair at a time), so that a killed run resumes; false with a
// one-line *error as sweep_into_database.
bool walk_forward_into_database(const RunInputs &inputs, int learn_months, int trade_months,
                                const RunSettings &settings, const std::string &db_path,
                                unsigned threads, const RunHooks &hooks, std::string *error);

// Sweeps into the database, then writes the shard's walk-forward outputs
// from it.
int run_walk_forward_into_database(const RunInputs &inputs, int learn_months, int trade_months,
                                   const RunSettings &settings, const std::string &db_path,
                                   ResultFiles *files, unsigned threads, FILE *out,
                                   const RunHooks &hooks = RunHooks());

// --walk-forward with --from-db: the one-machine walk-forward run's outputs
// from its shards' databases, after checking they are of this run and
// together hold every window's choice and runs.
int run_walk_forward_from_databases(const RunInputs &inputs, int learn_months,
                                    int trade_months, const RunSettings &settings,
                                    const std::vector<std::string> &db_paths, ResultFiles *files,
                                    unsigned threads, FILE *out,
                                    const RunHooks &hooks = RunHooks());
