#include "app/run.h"

#include <memory>
#include <vector>

#include "common/sha256.h"
#include "results/runs_db.h"
#include "sweep/parallel_sweep.h"

namespace {

struct DbClose {
  void operator()(RunsDb *db) const { close_runs_db(db); }
};
using DbPtr = std::unique_ptr<RunsDb, DbClose>;

// What names this sweep exactly: the tool, each input file's name, size and
// SHA-256, the time zone, the effective settings, the grid and the shards.
bool sweep_identity(const RunInputs &inputs, const RunSettings &settings, uint32_t shard_count,
                    SweepIdentity *identity, std::string *error) {
  identity->version = inputs.version;
  identity->files = inputs.described;
  if (identity->files.empty()) {
    for (const std::string &path : inputs.paths) {
      InputFile file;
      file.name = path;
      if (!sha256_of_file(path, &file.sha256, &file.size, error)) return false;
      identity->files.push_back(file);
    }
  }
  identity->time_zone = inputs.time_zone;
  identity->settings = run_file_text(settings);
  GridSize size = sweep_grid_size(settings.sweep.grid);
  identity->runs = size.runs;
  identity->pairs = size.pairs;
  identity->shard_count = shard_count;
  return true;
}

}  // namespace

bool sweep_into_database(const RunInputs &inputs, const RunSettings &settings,
                         const std::string &db_path, unsigned threads, const RunHooks &hooks,
                         std::string *error) {
  SweepIdentity identity;
  const Shard &shard = settings.sweep.shard;
  if (!sweep_identity(inputs, settings, shard.count, &identity, error)) return false;
  DbPtr db(open_runs_db(db_path, identity, shard.index, error));
  if (db == nullptr) return false;
  SweepSetup setup = settings.sweep;
  setup.record_paths = true;
  setup.done_pairs = completed_pairs(db.get());
  setup.stop = hooks.stop;
  RunsDbWriter *writer = runs_db_writer_for(db.get());
  SweepConsumer consumers[] = {runs_db_writer(writer)};
  bool completed = run_sweep_parallel(*inputs.learning, *inputs.trading, setup, consumers,
                                      threads, hooks.progress, hooks.progress_context);
  bool written = finish_runs_db_writer(writer, error);
  if (written && !completed) *error = "the sweep was stopped";
  return written && completed;
}

int run_into_database(const RunInputs &inputs, const RunSettings &settings,
                      const std::string &db_path, ResultFiles *files, unsigned threads,
                      FILE *out, const RunHooks &hooks) {
  // What the database lacks is swept into it, a pair committed at a time;
  // then every output is written from the database, as it would be from the
  // sweep.
  std::string error;
  if (!sweep_into_database(inputs, settings, db_path, threads, hooks, &error)) {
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
  GridValues values = grid_values(settings.sweep.grid);
  // A shard's own outputs are its runs'; a whole sweep's must hold every run.
  bool only_present = settings.sweep.shard.count > 1;
  RunHooks replayed = hooks;
  replayed.source = [&](const SweepSetup &run_setup, std::span<const SweepConsumer> to,
                        std::string *failure) {
    std::vector<RunsDb *> dbs = {db.get()};
    return replay_runs_dbs(dbs, values, run_setup.record_paths, only_present, to, failure);
  };
  return run_one_sweep(inputs, settings, files, threads, out, replayed);
}

int run_from_databases(const RunInputs &inputs, const RunSettings &settings,
                       const std::vector<std::string> &db_paths, const std::string &merged_path,
                       ResultFiles *files, unsigned threads, FILE *out, const RunHooks &given) {
  std::string error;
  std::vector<DbPtr> dbs;
  for (const std::string &path : db_paths) {
    dbs.emplace_back(read_runs_db(path, &error));
    if (dbs.back() == nullptr) {
      report_failure(given, error);
      discard_result_files(files);
      return 1;
    }
  }
  // Every database must be of this sweep, sharded the same way.
  SweepIdentity identity;
  uint32_t shard_count = runs_db_identity(dbs.front().get()).shard_count;
  if (!sweep_identity(inputs, settings, shard_count, &identity, &error)) {
    report_failure(given, error);
    discard_result_files(files);
    return 1;
  }
  for (const DbPtr &db : dbs) {
    std::string difference = identity_difference(identity, runs_db_identity(db.get()));
    if (!difference.empty()) {
      report_failure(given, runs_db_path(db.get()) + ": not of this sweep: " + difference);
      discard_result_files(files);
      return 1;
    }
  }
  // The merged database, when asked for, is the one-machine run's.
  DbPtr merged;
  RunsDbWriter *writer = nullptr;
  SweepConsumer merged_writer[1];
  if (!merged_path.empty()) {
    SweepIdentity whole = identity;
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
  if (writer != nullptr) added.push_back(merged_writer[0]);
  hooks.consumers = added;
  hooks.source = [&](const SweepSetup &setup, std::span<const SweepConsumer> to,
                     std::string *failure) {
    // The merged database records every run's path.
    return replay_runs_dbs(sources, values, setup.record_paths || writer != nullptr, false, to,
                           failure);
  };
  int status = run_one_sweep(inputs, settings, files, threads, out, hooks);
  if (writer != nullptr && !finish_runs_db_writer(writer, &error)) {
    report_failure(given, error);
    status = 1;
  }
  return status;
}
