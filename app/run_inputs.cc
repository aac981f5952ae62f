#include "app/run.h"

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

uint64_t trading_bar_count(const RunInputs &inputs) {
  return inputs.trading_columns != nullptr ? column_bar_count(*inputs.trading_columns)
                                           : bar_count(*inputs.trading);
}
