// A consumer that keeps every run and pair of the sweep as records, for the
// outputs that need the whole grid at once.
#pragma once

#include <vector>

#include "sweep/sweep_consumer.h"
#include "results/run_record.h"

struct RunCollector {
  std::vector<RunRecord> runs;     // in sweep order
  std::vector<PairRecord> pairs;   // in sweep order
};

SweepConsumer run_collector(RunCollector *collector);
