// The tool's standard output as a sweep consumer: each pair's notable text,
// then for each reported run its summary line and, when its result earns
// one, its parameter line, each written to `out` as it arrives.
#pragma once

#include <cstdio>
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

struct TextSweepOutput {
  FILE *out;
  const AccountConstants *constants;
  TextScratch scratch;
};

SweepConsumer text_sweep_output(TextSweepOutput *output);
