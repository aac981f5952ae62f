/*
 * Runs sweeps by way of databases of their results: it records a sweep or a walk-forward run,
 * resumes one that was cut short, and writes outputs by replaying one or more databases. The
 * outputs themselves come from run_one_sweep and run_walk_forward, which are given hooks that
 * record beside them or replace the sweep as the source of results. A SweepIdentity built from the
 * inputs and settings goes with a database opened for writing and is compared with those opened
 * for merging. DbPtr owns an open database, and the raw pointers passed to replays are borrowed
 * from it. The bool functions leave a message in *error; the int functions report it and return
 * status 1.
 */
#include "app/run.h"

#include <memory>
#include <vector>

#include "results/runs_db.h"
#include "sweep/parallel_sweep.h"
#include "sweep/walk_forward.h"

namespace {

// unique_ptr does not call its deleter on null, so a failed open can be put in a DbPtr and tested
// there.
struct DbClose {
  void operator()(RunsDb *db) const { close_runs_db(db); }
};
using DbPtr = std::unique_ptr<RunsDb, DbClose>;

// Opens the database of the settings' shard for writing, created or resumed.
RunsDb *open_shard_database(const RunInputs &inputs, const RunSettings &settings,
                            const std::string &db_path, const std::string &walk_forward,
                            std::string *error) {
  // The identity carries the shard count but not the index, which goes to open_runs_db separately:
  // the shards of one sweep share one identity.
  SweepIdentity identity;
  const Shard &shard = settings.sweep.shard;
  if (!sweep_identity(inputs, settings, shard.count, &identity, error)) return nullptr;
  identity.walk_forward = walk_forward;
  return open_runs_db(db_path, identity, shard.index, error);
}

// Sweeps the pairs that the database does not yet hold and records them. Succeeds only if the
// sweep ran to its end and the writer finished without an error.
bool sweep_into(RunsDb *db, const RunInputs &inputs, const RunSettings &settings,
                unsigned threads, const RunHooks &hooks, std::string *error) {
  SweepSetup setup = settings.sweep;
  // Recorded whatever files this run wants, because a later replay for the HTML report or the
  // summary asks for the paths.
  setup.record_paths = true;
  setup.done_pairs = completed_pairs(db);
  setup.stop = hooks.stop;
  RunsDbWriter *writer = runs_db_writer_for(db);
  SweepConsumer consumers[] = {runs_db_writer(writer)};
  bool completed =
      sweep_run_inputs(inputs, setup, consumers, threads, hooks.progress, hooks.progress_context);
  // The writer is finished after a stopped sweep too. Its own error takes precedence: the text
  // about the stop is set only when the writing succeeded.
  bool written = finish_runs_db_writer(writer, error);
  if (written && !completed) *error = "the sweep was stopped";
  return written && completed;
}

// The writer of a fresh database beside a run's own consumers: a failed
// write stops the run (through `stop`, which follows the caller's flag too),
// so that no result file is committed.
struct GuardedWriter {
  // Asked about failure after a result is forwarded, since a consumer's callbacks return nothing.
  RunsDbWriter *writer;
  SweepConsumer inner;
  // The caller's flag, or null. A sweep setup holds a single stop pointer, so this flag has to be
  // carried over into `stop`.
  const std::atomic<bool> *outer_stop;
  std::atomic<bool> stop;
};

void guarded_pair(void *context, const SweepPair &pair) {
  auto *g = static_cast<GuardedWriter *>(context);
  g->inner.begin_pair(g->inner.context, pair);
  if (runs_db_writer_failed(g->writer)) g->stop.store(true);
}

// Also the place where the caller's flag is read: a stop asked for from outside is passed on when
// the next run is delivered.
void guarded_run(void *context, const SweepRun &run) {
  auto *g = static_cast<GuardedWriter *>(context);
  g->inner.end_run(g->inner.context, run);
  if (runs_db_writer_failed(g->writer) || (g->outer_stop != nullptr && g->outer_stop->load())) {
    g->stop.store(true);
  }
}

// Sets no flag, as no more results follow; an error in the last writes comes out of
// finish_runs_db_writer.
void guarded_end(void *context) {
  auto *g = static_cast<GuardedWriter *>(context);
  g->inner.end_sweep(g->inner.context);
}

}  // namespace

// Records the sweep without writing any result file. The empty walk-forward text marks the
// database as that of a plain sweep.
bool sweep_into_database(const RunInputs &inputs, const RunSettings &settings,
                         const std::string &db_path, unsigned threads, const RunHooks &hooks,
                         std::string *error) {
  DbPtr db(open_shard_database(inputs, settings, db_path, "", error));
  return db != nullptr && sweep_into(db.get(), inputs, settings, threads, hooks, error);
}

// Takes one of two ways. A database without finished pairs is filled while the outputs are
// written, in one sweep. Otherwise the missing pairs are swept first and the outputs replayed
// afterwards, because a resumed sweep delivers only what was missing and the outputs need the
// earlier runs too.
int run_into_database(const RunInputs &inputs, const RunSettings &settings,
                      const std::string &db_path, ResultFiles *files, unsigned threads,
                      FILE *out, const RunHooks &hooks) {
  std::string error;
  DbPtr db(open_shard_database(inputs, settings, db_path, "", &error));
  if (db == nullptr) {
    report_failure(hooks, error);
    discard_result_files(files);
    return 1;
  }
  if (completed_pairs(db.get()).empty()) {
    // A fresh database: the sweep writes it and the outputs at once.
    GuardedWriter guarded = {runs_db_writer_for(db.get()), {}, hooks.stop, {false}};
    guarded.inner = runs_db_writer(guarded.writer);
    std::vector<SweepConsumer> consumers(hooks.consumers.begin(), hooks.consumers.end());
    consumers.push_back({&guarded, guarded_pair, guarded_run, guarded_end});
    RunHooks writing = hooks;
    writing.consumers = consumers;
    writing.record_paths = true;
    // run_one_sweep uses this flag in place of its own, so it has to carry both the writer's
    // failure and the caller's stop.
    writing.stop = &guarded.stop;
    int status = run_one_sweep(inputs, settings, files, threads, out, writing);
    // Called whatever the status: run_one_sweep returns 1 without a message when its flag stopped
    // it, so the reason for a failed write is reported here.
    if (!finish_runs_db_writer(guarded.writer, &error)) {
      report_failure(hooks, error);
      return 1;
    }
    return status;
  }
  // What the database lacks is swept into it, a pair committed at a time;
  // then every output is written from the database, as it would be from the
  // sweep.
  if (!sweep_into(db.get(), inputs, settings, threads, hooks, &error)) {
    report_failure(hooks, error);
    discard_result_files(files);
    return 1;
  }
  // Closed in a step of its own: reset(read_runs_db(...)) alone would open the database for
  // reading before the writing handle was closed.
  db.reset();
  db.reset(read_runs_db(db_path, &error));
  if (db == nullptr) {
    report_failure(hooks, error);
    discard_result_files(files);
    return 1;
  }
  GridValues values = grid_values(settings.sweep.grid);
  // A shard's own outputs are its runs'; a whole sweep's must hold every run.
  bool only_present = settings.sweep.shard.count > 1;
  RunHooks replayed = hooks;
  // Called by run_one_sweep instead of sweeping. It captures locals by reference, which holds
  // because run_one_sweep returns before this function does.
  replayed.source = [&](const SweepSetup &run_setup, std::span<const SweepConsumer> to,
                        std::string *failure) {
    std::vector<RunsDb *> dbs = {db.get()};
    return replay_runs_dbs(dbs, values, run_setup.record_paths, only_present, to, failure,
                           threads);
  };
  return run_one_sweep(inputs, settings, files, threads, out, replayed);
}

namespace {

// Opens the databases read-only and checks that each is of this run (a
// walk-forward run's when walk_forward is not empty), sharded the same way.
bool open_run_databases(const RunInputs &inputs, const RunSettings &settings,
                        const std::vector<std::string> &db_paths,
                        const std::string &walk_forward, std::vector<DbPtr> *dbs,
                        SweepIdentity *identity, std::string *error) {
  // db_paths must hold at least one path, as front() is read after the loop; main.cc comes here
  // only when --from-db was given.
  for (const std::string &path : db_paths) {
    dbs->emplace_back(read_runs_db(path, error));
    if (dbs->back() == nullptr) return false;
  }
  // No --shard accompanies --from-db, so the count comes from the first database and becomes the
  // one the others are held to.
  uint32_t shard_count = runs_db_identity(dbs->front().get()).shard_count;
  if (!sweep_identity(inputs, settings, shard_count, identity, error)) return false;
  identity->walk_forward = walk_forward;
  for (const DbPtr &db : *dbs) {
    // The first database is compared as well: only its shard count went into the expected
    // identity, not its inputs or settings.
    std::string difference = identity_difference(*identity, runs_db_identity(db.get()));
    if (!difference.empty()) {
      *error = runs_db_path(db.get()) + ": not of this sweep: " + difference;
      return false;
    }
  }
  return true;
}

}  // namespace

// Writes the outputs of the whole grid from the shards' databases, and with a merged_path fills a
// new database from the same replay. The sources are checked before the merged database is opened.
int run_from_databases(const RunInputs &inputs, const RunSettings &settings,
                       const std::vector<std::string> &db_paths, const std::string &merged_path,
                       ResultFiles *files, unsigned threads, FILE *out, const RunHooks &given) {
  std::string error;
  std::vector<DbPtr> dbs;
  SweepIdentity identity;
  if (!open_run_databases(inputs, settings, db_paths, "", &dbs, &identity, &error)) {
    report_failure(given, error);
    discard_result_files(files);
    return 1;
  }
  // The merged database, when asked for, is the one-machine run's.
  DbPtr merged;
  RunsDbWriter *writer = nullptr;
  SweepConsumer merged_writer[1];
  if (!merged_path.empty()) {
    SweepIdentity whole = identity;
    // Four databases with a shard_count of 4 merge into one with a count of 1 and index 0, the
    // same identity that an unsharded run gives its database.
    whole.shard_count = 1;
    merged.reset(open_runs_db(merged_path, whole, 0, &error));
    if (merged == nullptr) {
      report_failure(given, error);
      discard_result_files(files);
      return 1;
    }
    writer = runs_db_writer_for(merged.get());
    merged_writer[0] = runs_db_writer(writer);
  }
  GridValues values = grid_values(settings.sweep.grid);
  std::vector<RunsDb *> sources;
  for (const DbPtr &db : dbs) sources.push_back(db.get());
  RunHooks hooks = given;
  std::vector<SweepConsumer> added(given.consumers.begin(), given.consumers.end());
  // As one more consumer of run_one_sweep, the merged database receives the runs in the same pass
  // as the result files.
  if (writer != nullptr) added.push_back(merged_writer[0]);
  hooks.consumers = added;
  // The `false` passed for only_present demands every run of the grid, so a missing shard fails
  // the replay instead of giving partial outputs.
  hooks.source = [&](const SweepSetup &setup, std::span<const SweepConsumer> to,
                     std::string *failure) {
    // The merged database records every run's path.
    return replay_runs_dbs(sources, values, setup.record_paths || writer != nullptr, false, to,
                           failure, threads);
  };
  int status = run_one_sweep(inputs, settings, files, threads, out, hooks);
  // Finished even if the run failed; an error here turns a status of 0 into 1.
  if (writer != nullptr && !finish_runs_db_writer(writer, &error)) {
    report_failure(given, error);
    status = 1;
  }
  return status;
}

// --- Walk-forward runs --------------------------------------------------------

namespace {

// The walk-forward outputs from the databases: each window's choice the
// best of the shards' choices, its runs replayed from them.
int walk_forward_from(const RunInputs &inputs, int learn_months, int trade_months,
                      const RunSettings &settings, const std::vector<RunsDb *> &dbs,
                      bool only_present, ResultFiles *files, unsigned threads, FILE *out,
                      const RunHooks &given) {
  GridValues values = grid_values(settings.sweep.grid);
  // Every window is checked before anything is written: its choice in each
  // database and, for the whole run, every one of its runs. The choices
  // found, by window, are what the run merges.
  int windows = walk_window_count(month_span_of(inputs), learn_months, trade_months);
  // Windows are numbered from 1, so 5 windows need 6 entries and entry 0 stays empty.
  std::vector<std::vector<RunsDbChoice>> found(static_cast<size_t>(windows) + 1);
  for (int number = 1; number <= windows; ++number) {
    std::string error;
    for (RunsDb *db : dbs) {
      RunsDbChoice choice = {false, 0, 0.0};
      bool held = false;
      if (!window_choice(db, static_cast<uint32_t>(number), &choice, &held, &error)) break;
      // `held` and `choice.found` differ: a window that is not held was not finished, while one
      // held without a choice is a valid result and adds nothing to `found`.
      if (!held) {
        error = runs_db_path(db) + ": window " + std::to_string(number) +
                " is missing (its run did not finish)";
        break;
      }
      if (choice.found) found[number].push_back(choice);
      // Selects the window for runs_dbs_cover_grid, which has no window argument of its own.
      set_runs_db_window(db, static_cast<uint32_t>(number));
    }
    // The breaks above leave only the inner loop, so an earlier error is tested first and not
    // overwritten. A single shard's outputs skip this check, as it holds just part of the grid.
    if (error.empty() && !only_present && !runs_dbs_cover_grid(dbs, values, &error)) {
      error = "window " + std::to_string(number) + ": " + error;
    }
    if (!error.empty()) {
      report_failure(given, error);
      discard_result_files(files);
      return 1;
    }
  }
  RunHooks hooks = given;
  // Stands in for the window's learning sweep. It cannot fail, because the choices were read and
  // checked for all windows above.
  hooks.window_choice = [&](const WalkWindow &window, const SweepSetup &, WalkChoice *chosen,
                            std::string *) {
    std::vector<ShardChoice> choices;
    for (const RunsDbChoice &choice : found[static_cast<size_t>(window.number)]) {
      choices.push_back({choice.run, choice.net_profit});
    }
    offer_shard_choices(chosen, std::move(choices), values);
    return true;
  };
  hooks.window_runs = [&](const WalkWindow &window, const SweepSetup &setup,
                          std::span<const SweepConsumer> to, std::string *error) {
    // Selected again because the checking loop left the databases at the last window: with 5
    // windows they stand at 5 when window 1 is replayed.
    for (RunsDb *db : dbs) set_runs_db_window(db, static_cast<uint32_t>(window.number));
    if (replay_runs_dbs(dbs, values, setup.record_paths, only_present, to, error, threads)) {
      return true;
    }
    *error = "window " + std::to_string(window.number) + ": " + *error;
    return false;
  };
  return run_walk_forward(inputs, learn_months, trade_months, settings, files, threads, out,
                          hooks);
}

}  // namespace

// Handles each window in two steps: a sweep over the learning bars finds the choice, then a sweep
// over the trading bars records the runs. On resuming, a recorded choice skips the first step and
// finished pairs are left out of the second.
bool walk_forward_into_database(const RunInputs &inputs, int learn_months, int trade_months,
                                const RunSettings &settings, const std::string &db_path,
                                unsigned threads, const RunHooks &hooks, std::string *error) {
  DbPtr db(open_shard_database(inputs, settings, db_path, walk_months(learn_months, trade_months),
                               error));
  if (db == nullptr) return false;
  SweepSetup setup = settings.sweep;
  setup.stop = hooks.stop;
  const WalkBars bars = walk_bars_of(inputs);
  WalkWindows windows;
  start_walk_windows(&windows, &bars, learn_months, trade_months, false);
  for (const WalkWindow *next; (next = next_walk_window(&windows)) != nullptr;) {
    const WalkWindow &window = *next;
    const int number = window.number;
    auto window_number = static_cast<uint32_t>(number);
    // Must come before completed_pairs and the writer below, which are given no window and work on
    // the selected one.
    set_runs_db_window(db.get(), window_number);
    // The window's two sweeps learn from the same bars: the second takes the
    // first one's tables.
    KeptTables kept;
    // The tables are local to one turn of the loop, since the next window learns from other bars.
    // If the choice is already held, the first sweep is skipped and the second starts with empty
    // tables.
    SweepSetup learn = setup;
    learn.kept_tables = &kept;
    RunsDbChoice held_choice;
    bool held = false;
    if (!window_choice(db.get(), window_number, &held_choice, &held, error)) return false;
    if (!held) {
      WalkChoice chosen;
      SweepConsumer in_sample[] = {walk_choice_consumer(&chosen)};
      // The learning columns serve as the traded bars too, so the choice rests on in-sample
      // results alone.
      if (!run_sweep_parallel(window.learn_columns, window.learn_columns, learn, in_sample,
                              threads)) {
        *error = "the sweep was stopped";
        return false;
      }
      RunsDbChoice choice = {chosen.found, chosen.index, chosen.net_profit};
      // Stored only after a complete sweep, so an interrupted one leaves no choice and is repeated
      // in full. A window without a choice is stored as well, which marks it as done.
      if (!record_window_choice(db.get(), window_number, choice, error)) return false;
    }
    // Copied from `learn` to take over its pointer to the kept tables.
    SweepSetup trade = learn;
    trade.record_paths = true;
    trade.done_pairs = completed_pairs(db.get());
    RunsDbWriter *writer = runs_db_writer_for(db.get());
    SweepConsumer consumers[] = {runs_db_writer(writer)};
    bool completed =
        run_sweep_parallel(window.learn_columns, window.trade_columns, trade, consumers, threads);
    bool written = finish_runs_db_writer(writer, error);
    if (written && !completed) *error = "the sweep was stopped";
    if (!written || !completed) return false;
  }
  return true;
}

// Records first and then writes the outputs from the database, even when the database is new. The
// writing handle is closed inside the first call, before the database is opened for reading.
int run_walk_forward_into_database(const RunInputs &inputs, int learn_months, int trade_months,
                                   const RunSettings &settings, const std::string &db_path,
                                   ResultFiles *files, unsigned threads, FILE *out,
                                   const RunHooks &hooks) {
  std::string error;
  if (!walk_forward_into_database(inputs, learn_months, trade_months, settings, db_path, threads,
                                  hooks, &error)) {
    report_failure(hooks, error);
    discard_result_files(files);
    return 1;
  }
  DbPtr db(read_runs_db(db_path, &error));
  if (db == nullptr) {
    report_failure(hooks, error);
    discard_result_files(files);
    return 1;
  }
  // The one source may be a single shard; a shard count above 1 then lets the replay accept that
  // other runs are absent.
  std::vector<RunsDb *> dbs = {db.get()};
  return walk_forward_from(inputs, learn_months, trade_months, settings, dbs,
                           settings.sweep.shard.count > 1, files, threads, out, hooks);
}

// Merges the shards of a walk-forward run. Every window must have its choice in each database and
// all its runs across them, or nothing is written.
int run_walk_forward_from_databases(const RunInputs &inputs, int learn_months,
                                    int trade_months, const RunSettings &settings,
                                    const std::vector<std::string> &db_paths, ResultFiles *files,
                                    unsigned threads, FILE *out, const RunHooks &hooks) {
  std::string error;
  std::vector<DbPtr> dbs;
  SweepIdentity identity;
  if (!open_run_databases(inputs, settings, db_paths, walk_months(learn_months, trade_months),
                          &dbs, &identity, &error)) {
    report_failure(hooks, error);
    discard_result_files(files);
    return 1;
  }
  std::vector<RunsDb *> sources;
  for (const DbPtr &db : dbs) sources.push_back(db.get());
  return walk_forward_from(inputs, learn_months, trade_months, settings, sources, false, files,
                           threads, out, hooks);
}
