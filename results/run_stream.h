// A shard's results in memory: what its sweep hands the consumers, kept as
// bytes so that a cluster's task can send them back, and replayed later,
// merged with the other shards' in sweep order, to the consumers of the
// whole sweep, as if it had run on one machine.
//
// A stream begins with its sweep's identity (sweep_identity.h), its shard
// and whether it holds the runs' paths, then holds the pairs and runs in the
// order of the shard's sweep, then an end mark. Its layout is this build's
// alone: it is sent between the processes of one study, never stored, and a
// stream of another layout or version is refused before its runs are read.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/sweep_identity.h"
#include "sweep/sweep_consumer.h"
#include "sweep/sweep_grid.h"

struct RunStreamWriter {
  std::string bytes;
  bool with_paths = false;
  bool missing_path = false;  // a run came without its path: the stream has no end
  bool ended = false;         // the end mark is written
};

// Starts the stream of shard `shard` (of identity.shard_count) of the sweep;
// with_paths, every run handed must have its path.
void begin_run_stream(RunStreamWriter *writer, const SweepIdentity &identity, uint32_t shard,
                      bool with_paths);

// The consumer that appends the sweep's pairs and runs to the stream and,
// at the sweep's end, the end mark.
SweepConsumer run_stream_writer(RunStreamWriter *writer);

// Hands the streams' pairs and runs to the consumers as the sweep of the
// whole grid would: begin_pair for every pair, end_run for each of its runs
// (with_paths: with its path), end_sweep once. Before any call it checks
// that every stream is whole and of `expected` (its identity, shard count
// included), that each shard's stream is given once and that each holds
// exactly its shard's pairs and runs; otherwise returns false with a
// one-line *error, "the results of shard K of N: ..." where a stream is to
// blame.
bool replay_run_streams(const std::vector<std::string_view> &streams,
                        const SweepIdentity &expected, const GridValues &values, bool with_paths,
                        std::span<const SweepConsumer> consumers, std::string *error);

// replay_run_streams's checks alone, reading no run but its index.
bool check_run_streams(const std::vector<std::string_view> &streams,
                       const SweepIdentity &expected, const GridValues &values, bool with_paths,
                       std::string *error);

// As replay_run_streams, with the streams coming while the merge goes on
// (a cluster's tasks ending): arrival(K, &bytes) waits for shard K's stream
// and gives it (its bytes valid until the merge returns), or returns false
// when it will not come. Each stream is checked when the merge first needs it, so one
// refused there ends the merge after the calls made so far, and no
// end_sweep.
bool replay_arriving_run_streams(const std::function<bool(uint32_t shard,
                                                          std::string_view *bytes)> &arrival,
                                 const SweepIdentity &expected, const GridValues &values,
                                 bool with_paths, std::span<const SweepConsumer> consumers,
                                 std::string *error);

// A walk-forward run's shard results: for each window in order, the shard's
// in-sample choice (the run it found, if any, and its net profit) and the
// stream of its part of the window's out-of-sample sweep.
struct WalkWindowStream {
  bool found;
  uint64_t run;
  double net_profit;
  std::string_view stream;   // into the bytes read
};

void begin_walk_stream(std::string *bytes);
void append_walk_window(std::string *bytes, bool found, uint64_t run, double net_profit,
                        const std::string &stream);

// The windows of a walk-forward shard's bytes (valid while the bytes are);
// false with *error ("damaged: ...") when they are not whole.
bool read_walk_stream(std::string_view bytes, std::vector<WalkWindowStream> *windows,
                      std::string *error);

