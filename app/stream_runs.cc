// Sweeps whose shards' results travel in memory (a cluster's tasks), and the
// whole run's outputs merged from them.
#include "app/run.h"

#include "results/run_stream.h"

bool sweep_into_run_stream(const RunInputs &inputs, const RunSettings &settings,
                           bool with_paths, unsigned threads, const RunHooks &hooks,
                           std::string *bytes, std::string *error) {
  SweepIdentity identity;
  const Shard &shard = settings.sweep.shard;
  if (!sweep_identity(inputs, settings, shard.count, &identity, error)) return false;
  RunStreamWriter writer;
  begin_run_stream(&writer, identity, shard.index, with_paths);
  SweepSetup setup = settings.sweep;
  setup.record_paths = with_paths;
  setup.stop = hooks.stop;
  SweepConsumer consumers[] = {run_stream_writer(&writer)};
  if (!sweep_run_inputs(inputs, setup, consumers, threads, hooks.progress,
                        hooks.progress_context)) {
    *error = "the sweep was stopped";
    return false;
  }
  if (!writer.ended) {
    *error = "the sweep did not record the runs' paths";
    return false;
  }
  *bytes = std::move(writer.bytes);
  return true;
}

int run_from_run_streams(const RunInputs &inputs, const RunSettings &settings,
                         const std::function<bool(uint32_t shard, std::string_view *bytes)> &arrival,
                         uint32_t shard_count, ResultFiles *files, unsigned threads, FILE *out,
                         const RunHooks &given) {
  std::string error;
  SweepIdentity identity;
  if (!sweep_identity(inputs, settings, shard_count, &identity, &error)) {
    report_failure(given, error);
    discard_result_files(files);
    return 1;
  }
  GridValues values = grid_values(settings.sweep.grid);
  RunHooks hooks = given;
  hooks.source = [&](const SweepSetup &setup, std::span<const SweepConsumer> to,
                     std::string *failure) {
    return replay_arriving_run_streams(arrival, identity, values, setup.record_paths, to, failure);
  };
  return run_one_sweep(inputs, settings, files, threads, out, hooks);
}
