// The tool's standard output as a sweep consumer: each pair's notable text,
// then for each reported run its summary line and, when its result earns
// one, its parameter line, each written to `out` as it arrives.
#pragma once

#include <cstdio>
#include <string>

#include "common/account_constants.h"
#include "sweep/sweep_consumer.h"

struct TextSweepOutput {
  FILE *out;
  const AccountConstants *constants;
  std::string text;   // scratch
};

SweepConsumer text_sweep_output(TextSweepOutput *output);
