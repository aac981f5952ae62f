/*
 * Collects timed events in memory, one list per thread, and writes them as text in one go.
 * start_timeline must run before the threads record, and write_timeline after they have stopped,
 * since nothing is locked. A null path turns the other functions into no-ops.
 */
#include "sweep/sweep_timeline.h"

#include <cstdio>
#include <cstdlib>

void start_timeline(Timeline *timeline, unsigned threads) {
  // This is getenv's own pointer, not a copy, so the variable must stay unchanged until the file
  // is written.
  timeline->path = getenv("PATTERNSWEEP_SWEEP_TIMELINE");
  if (timeline->path == nullptr) return;
  timeline->origin = std::chrono::steady_clock::now();
  timeline->threads.resize(threads);
}

int64_t timeline_now(const Timeline &timeline) {
  if (timeline.path == nullptr) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              timeline.origin)
      .count();
}

void record_event(Timeline *timeline, uint32_t thread, char kind, uint64_t pair, int64_t part,
                  int64_t start_ns) {
  if (timeline->path == nullptr) return;
  // `thread` must be below the count given to start_timeline. The end time is taken here, so call
  // this right after the work measured.
  timeline->threads[thread].push_back(
      {thread, kind, pair, part, start_ns, timeline_now(*timeline)});
}

void write_timeline(const Timeline &timeline) {
  if (timeline.path == nullptr) return;
  FILE *file = fopen(timeline.path, "w");
  if (file == nullptr) return;
  for (const std::vector<TimelineEvent> &events : timeline.threads) {
    for (const TimelineEvent &e : events) {
      fprintf(file, "%u %c %llu %lld %lld %lld\n", e.thread, e.kind,
              static_cast<unsigned long long>(e.pair), static_cast<long long>(e.part),
              static_cast<long long>(e.start_ns), static_cast<long long>(e.end_ns));
    }
  }
  fclose(file);
}
