// Sweeps whose shards' results travel in memory (a cluster's tasks), and the
// whole run's outputs merged from them.
#include "app/run.h"

#include "results/run_stream.h"
#include "sweep/parallel_sweep.h"
#include "sweep/walk_forward.h"

// Runs this shard's share of the sweep with one consumer, which writes every result into
// writer.bytes. *bytes is assigned only on success, so after a false return it still holds what
// the caller had there.
bool sweep_into_run_stream(const RunInputs &inputs, const RunSettings &settings,
                           bool with_paths, unsigned threads, const RunHooks &hooks,
                           std::string *bytes, std::string *error) {
  SweepIdentity identity;
  const Shard &shard = settings.sweep.shard;
  // The identity takes the shard count but not the shard's index, which goes into the stream's
  // start on its own. run_from_run_streams can therefore compute the same identity from its
  // shard_count alone.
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
  // A sweep can run to its end and still leave the writer short of its own end. Those bytes would
  // be an incomplete stream, so they are not handed out.
  if (!writer.ended) {
    *error = "the sweep did not record the runs' paths";
    return false;
  }
  *bytes = std::move(writer.bytes);
  return true;
}

// Does no sweeping of its own: it swaps the source of results in a copy of the hooks, and
// run_one_sweep then pulls the shards' streams through it and writes the outputs as for a local
// sweep. Returns 1 when the identity cannot be had, otherwise what run_one_sweep returns.
int run_from_run_streams(const RunInputs &inputs, const RunSettings &settings,
                         const std::function<bool(uint32_t shard, std::string_view *bytes)> &arrival,
                         uint32_t shard_count, ResultFiles *files, unsigned threads, FILE *out,
                         const RunHooks &given) {
  std::string error;
  SweepIdentity identity;
  if (!sweep_identity(inputs, settings, shard_count, &identity, &error)) {
    report_failure(given, error);
    // run_one_sweep, which otherwise takes charge of the files, is not reached on this path, so
    // they are discarded here.
    discard_result_files(files);
    return 1;
  }
  GridValues values = grid_values(settings.sweep.grid);
  RunHooks hooks = given;
  // Captures the locals and arrival by reference, which holds because run_one_sweep is called
  // before this function returns. Whether paths are replayed follows the setup passed in, not the
  // settings seen here.
  hooks.source = [&](const SweepSetup &setup, std::span<const SweepConsumer> to,
                     std::string *failure) {
    return replay_arriving_run_streams(arrival, identity, values, setup.record_paths, to, failure);
  };
  return run_one_sweep(inputs, settings, files, threads, out, hooks);
}

// For each window, sweeps the learn bars for this shard's best choice, then sweeps the trade bars
// into a run stream, and appends both as one entry. The choice covers this shard's runs only;
// run_walk_forward_from_run_streams settles it between shards. *bytes is assigned only once every
// window is done.
bool walk_forward_into_run_stream(const RunInputs &inputs, int learn_months, int trade_months,
                                  const RunSettings &settings, unsigned threads,
                                  const RunHooks &hooks, std::string *bytes, std::string *error) {
  SweepIdentity identity;
  const Shard &shard = settings.sweep.shard;
  if (!sweep_identity(inputs, settings, shard.count, &identity, error)) return false;
  // The merging side sets this same field before it checks the streams, so the two must stay
  // alike.
  identity.walk_forward = walk_months(learn_months, trade_months);
  SweepSetup setup = settings.sweep;
  setup.stop = hooks.stop;
  std::string results;
  begin_walk_stream(&results);
  const WalkBars bars = walk_bars_of(inputs);
  WalkWindows windows;
  // The last argument is false because the sweeps below read only the windows' columns, not their
  // lists.
  start_walk_windows(&windows, &bars, learn_months, trade_months, false);
  for (const WalkWindow *next; (next = next_walk_window(&windows)) != nullptr;) {
    const WalkWindow &window = *next;
    WalkChoice chosen;
    SweepConsumer in_sample[] = {walk_choice_consumer(&chosen)};
    // A fresh writer for each window makes each entry a whole stream with a start of its own. It
    // is begun with paths, and the merging side's check passes true for them as well.
    RunStreamWriter writer;
    begin_run_stream(&writer, identity, shard.index, true);
    // The window's two sweeps learn from the same bars: the second takes the
    // first one's tables.
    KeptTables kept;
    // Copies of setup carry the pointer to kept, so setup itself never points at tables that end
    // with this turn of the loop.
    SweepSetup learn = setup;
    learn.kept_tables = &kept;
    SweepSetup trade = learn;
    trade.record_paths = true;
    SweepConsumer out_of_sample[] = {run_stream_writer(&writer)};
    // The order matters: || starts the trade sweep only after the learn sweep has succeeded, when
    // the kept tables are there to take and chosen is settled.
    if (!run_sweep_parallel(window.learn_columns, window.learn_columns, learn, in_sample,
                            threads) ||
        !run_sweep_parallel(window.learn_columns, window.trade_columns, trade, out_of_sample,
                            threads)) {
      *error = "the sweep was stopped";
      return false;
    }
    // An entry is appended even when nothing was chosen, with found false. The reader matches
    // entries to windows by position and refuses a wrong number of them, so a skipped window would
    // make the whole result unusable.
    append_walk_window(&results, chosen.found, chosen.index, chosen.net_profit, writer.bytes);
  }
  *bytes = std::move(results);
  return true;
}

// Regroups the shards' results by window, checks them all, then lets run_walk_forward write the
// outputs with two hooks standing in for its sweeps: one settles each window's choice, the other
// replays its trade runs.
int run_walk_forward_from_run_streams(const RunInputs &inputs, int learn_months,
                                      int trade_months, const RunSettings &settings,
                                      const std::vector<std::string_view> &shard_results,
                                      uint32_t shard_count, ResultFiles *files, unsigned threads,
                                      FILE *out, const RunHooks &given) {
  std::string error;
  SweepIdentity identity;
  // Returns the exit status 1, so that each check can report, discard the files and leave in one
  // statement.
  auto refuse = [&](const std::string &message) {
    report_failure(given, message);
    discard_result_files(files);
    return 1;
  };
  if (!sweep_identity(inputs, settings, shard_count, &identity, &error)) return refuse(error);
  identity.walk_forward = walk_months(learn_months, trade_months);
  GridValues values = grid_values(settings.sweep.grid);
  const int windows = walk_window_count(month_span_of(inputs), learn_months, trade_months);
  // by_window[w - 1]: every shard's results of window w, in the order given.
  std::vector<std::vector<WalkWindowStream>> by_window(static_cast<size_t>(windows));
  for (size_t s = 0; s < shard_results.size(); ++s) {
    std::vector<WalkWindowStream> read;
    if (!read_walk_stream(shard_results[s], &read, &error)) {
      return refuse("walk-forward results " + std::to_string(s) + ": " + error);
    }
    // This check keeps read[w] below in range and gives every window one entry from each result.
    // With 5 windows in the run, a result holding 4 is refused. The number in the message is the
    // position in shard_results, counted from 0.
    if (read.size() != static_cast<size_t>(windows)) {
      return refuse("walk-forward results " + std::to_string(s) + " hold " +
                    std::to_string(read.size()) + " windows of the run's " +
                    std::to_string(windows));
    }
    for (int w = 0; w < windows; ++w) by_window[static_cast<size_t>(w)].push_back(read[w]);
  }
  // Every window is checked before anything is written.
  auto streams_of = [&](int number) {
    // Window numbers start at 1 and by_window at 0, so window 3 reads by_window[2]. A number of 0
    // would turn into a huge index.
    std::vector<std::string_view> streams;
    for (const WalkWindowStream &shard : by_window[static_cast<size_t>(number - 1)]) {
      streams.push_back(shard.stream);
    }
    return streams;
  };
  // run_walk_forward writes the CSV header and the window lines as it goes, so a bad stream in the
  // last window has to be found here, before it starts.
  for (int number = 1; number <= windows; ++number) {
    if (!check_run_streams(streams_of(number), identity, values, true, &error)) {
      return refuse("window " + std::to_string(number) + ": " + error);
    }
  }
  RunHooks hooks = given;
  hooks.window_choice = [&](const WalkWindow &window, const SweepSetup &, WalkChoice *chosen,
                            std::string *) {
    std::vector<ShardChoice> choices;
    for (const WalkWindowStream &shard : by_window[static_cast<size_t>(window.number - 1)]) {
      // A shard that chose nothing in this window offers nothing, and its run and net profit are
      // not looked at. If shards 0 and 2 of three found a run, two choices are offered.
      if (shard.found) choices.push_back({shard.run, shard.net_profit});
    }
    offer_shard_choices(chosen, std::move(choices), values);
    return true;
  };
  hooks.window_runs = [&](const WalkWindow &window, const SweepSetup &setup,
                          std::span<const SweepConsumer> to, std::string *failure) {
    // The streams were checked above, but a replay can still fail; the window's number is then put
    // before the message, as the check does.
    if (replay_run_streams(streams_of(window.number), identity, values, setup.record_paths, to,
                           failure)) {
      return true;
    }
    *failure = "window " + std::to_string(window.number) + ": " + *failure;
    return false;
  };
  return run_walk_forward(inputs, learn_months, trade_months, settings, files, threads, out,
                          hooks);
}

