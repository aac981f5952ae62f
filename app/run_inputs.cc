/*
 * Lets the run code work on its inputs without caring whether the bars are held as lists or as
 * columns, and gathers what identifies a sweep. The form is chosen by which pointers are set.
 */
#include "app/run.h"

#include "common/sha256.h"

// Columns win when trading_columns is set, and learning_columns must then be set too, as both are
// dereferenced.
bool sweep_run_inputs(const RunInputs &inputs, const SweepSetup &setup,
                      std::span<const SweepConsumer> consumers, unsigned threads,
                      SweepProgressFunction progress, void *progress_context) {
  if (inputs.trading_columns != nullptr) {
    return run_sweep_parallel(*inputs.learning_columns, *inputs.trading_columns, setup, consumers,
                              threads, progress, progress_context);
  }
  return run_sweep_parallel(*inputs.learning, *inputs.trading, setup, consumers, threads, progress,
                            progress_context);
}

// Here the list wins when there is one; without it the columns must be present.
WalkBars walk_bars_of(const RunInputs &inputs) {
  return inputs.learning != nullptr ? walk_bars(*inputs.learning)
                                    : walk_bars(*inputs.learning_columns);
}

MonthSpan month_span_of(const RunInputs &inputs) {
  return inputs.learning != nullptr ? month_span(*inputs.learning)
                                    : month_span(*inputs.learning_columns);
}

uint64_t trading_bar_count(const RunInputs &inputs) {
  return inputs.trading_columns != nullptr ? column_bar_count(*inputs.trading_columns)
                                           : bar_count(*inputs.trading);
}

bool sweep_identity(const RunInputs &inputs, const RunSettings &settings, uint32_t shard_count,
                    SweepIdentity *identity, std::string *error) {
  identity->version = inputs.version;
  identity->files = inputs.described;
  // Files already described are taken as they are; otherwise each path is hashed, and a failure
  // returns with the identity half filled.
  if (identity->files.empty()) {
    for (const std::string &path : inputs.paths) {
      InputFile file;
      file.name = path;
      if (!sha256_of_file(path, &file.sha256, &file.size, error)) return false;
      identity->files.push_back(file);
    }
  }
  identity->time_zone = inputs.time_zone;
  // The full text with every key, so equal settings give equal identities however the user's file
  // was laid out.
  identity->settings = run_file_text(settings);
  GridSize size = sweep_grid_size(settings.sweep.grid);
  identity->runs = size.runs;
  identity->pairs = size.pairs;
  identity->shard_count = shard_count;
  return true;
}

std::string walk_months(int learn_months, int trade_months) {
  return std::to_string(learn_months) + ":" + std::to_string(trade_months);
}
