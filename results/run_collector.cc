/*
 * Copies each pair and run into the collector through the sweep's callbacks; a pair must begin
 * before its runs, since collect_run counts into the last pair.
 */
#include "results/run_collector.h"

namespace {

void collect_pair(void *context, const SweepPair &pair) {
  auto *collector = static_cast<RunCollector *>(context);
  // Pairs of 2, 0 and 3 runs start at 0, 2 and 2.
  collector->pairs.push_back(
      {pair.t_small, pair.t_large, pair.notable, collector->runs.size(), 0});
}

void collect_run(void *context, const SweepRun &run) {
  auto *collector = static_cast<RunCollector *>(context);
  collector->runs.push_back({*run.params, *run.account, run.reported});
  collector->pairs.back().run_count += 1;
}

void collect_end(void *) {}

}  // namespace

SweepConsumer run_collector(RunCollector *collector) {
  return {collector, collect_pair, collect_run, collect_end};
}
