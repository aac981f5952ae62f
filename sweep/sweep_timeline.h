// When each thread of a parallel sweep ran and waited, for finding what
// holds the workers back: recorded only when PATTERNSWEEP_SWEEP_TIMELINE
// names a file, which gets one line an event, "thread kind pair part
// start_ns end_ns" (bench/sweep_timeline.py sums them up). Kinds: P a pair's
// preparation, R a part's backtests, W a worker waiting for a unit; on the
// calling thread (the last thread), p waiting for a pair's preparation, w
// for a part, C handing a part's runs to the consumers.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

struct TimelineEvent {
  uint32_t thread;
  char kind;
  uint64_t pair;
  int64_t part;
  int64_t start_ns;
  int64_t end_ns;
};

struct Timeline {
  const char *path = nullptr;   // null: nothing is recorded
  std::chrono::steady_clock::time_point origin;
  std::vector<std::vector<TimelineEvent>> threads;   // each written by its thread alone
};

// Starts recording for `threads` threads when the variable names a file.
void start_timeline(Timeline *timeline, unsigned threads);

// Nanoseconds since the start; 0 when nothing is recorded.
int64_t timeline_now(const Timeline &timeline);

// Records that `thread` did `kind` from start_ns until now.
void record_event(Timeline *timeline, uint32_t thread, char kind, uint64_t pair, int64_t part,
                  int64_t start_ns);

// Writes the events to the file, when there is one.
void write_timeline(const Timeline &timeline);
