// The tool's standard output as a sweep consumer: each pair's notable text,
// then for each reported run its summary line and, when its result earns
// one, its parameter line, each written to `out` in sweep order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/account_constants.h"
#include "sweep/sweep_consumer.h"

// What the output keeps between runs: the text being written, and the last
// lines' numbers, so that lines that repeat them (most do, in sweep order)
// are copied rather than formatted again. Value-initialised is empty.
struct TextScratch {
  std::string text;
  ParamLineCache params;
  bool has_summary;
  Account summary_account;   // the last summary line's
  std::string summary;       // and its text
};

// Without `threaded` the lines are formatted and written as the runs
// arrive. With it they are formatted and written on a thread of the
// output's own, in the order they came, so that on a large grid the thread
// that hands the runs on does not wait on the formatting: the pairs' texts
// and the runs that print a line are handed over in batches of
// TEXT_BATCH_RUNS, at most TEXT_BATCHES_IN_FLIGHT at a time (the run that
// would hand one more waits). finish_text_output then writes the rest.
struct TextWriter;

constexpr size_t TEXT_BATCH_RUNS = 1024;
constexpr size_t TEXT_BATCHES_IN_FLIGHT = 4;
// The fewest runs of a sweep whose lines are worth a thread (16,320 runs of
// the built-in grid: 1.14 times the wall time with it; 261,120: 0.96).
constexpr uint64_t TEXT_THREAD_MIN_RUNS = 200000;

struct TextSweepOutput {
  FILE *out;
  const AccountConstants *constants;
  TextScratch scratch;
  bool threaded = false;
  // From the first pair or run until finish_text_output; shared_ptr, as
  // only text_output.cc knows the writer.
  std::shared_ptr<TextWriter> writer = nullptr;
};

SweepConsumer text_sweep_output(TextSweepOutput *output);

// Waits until every line handed over is written, and ends the output's
// thread. An exception of that thread (an allocation that failed) is
// rethrown here; the lines after it are dropped. Without a thread it does
// nothing.
void finish_text_output(TextSweepOutput *output);
