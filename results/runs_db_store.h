// What the results database's files share, for them alone: the records
// behind its handles, and the byte and SQLite helpers of runs_db_store.cc.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/task_thread.h"
#include "results/result_bytes.h"
#include "results/sweep_identity.h"
#include "sim/backtest.h"
#include "stats/notable_contexts.h"
#include "sweep/shards.h"
#include "sweep/sweep_consumer.h"

struct RunsDbWriter;

struct RunsDb {
  sqlite3 *handle;
  std::string path;
  SweepIdentity identity;
  uint32_t shard;
  bool writable;
  RunsDbWriter *writer;  // when one is alive
  bool pair_pending;     // the writer has a pair in the open transaction
  uint64_t pending_pair;
  uint32_t window;       // the walk-forward window its pairs and runs are of; 0: none
};

// A run as the writer's thread stores it: a copy of what the sweep handed.
struct WriterRun {
  uint64_t index;
  Account account;
  RunPath path;
  bool reported;
  bool has_path;
};

// What the sweep's thread hands the writer's thread at a time: a pair's
// start (when `pair` is set), runs, and the sweep's end.
struct WriterBatch {
  bool has_pair = false;
  SweepPair pair;
  std::vector<WriterRun> runs;
  bool end = false;
};

struct RunsDbWriter {
  // The sweep's thread copies what it is handed into `pending` and hands
  // full batches to `thread`, which does every write; at most
  // WRITER_BATCHES_IN_FLIGHT wait there at a time (the thread's bound).
  // Everything below `thread` is the writer thread's while it runs (until
  // finish).
  WriterBatch pending;
  std::unique_ptr<TaskThread<WriterBatch>> thread;
  std::atomic<bool> failed{false};

  RunsDb *db;
  sqlite3_stmt *insert_pair;
  sqlite3_stmt *insert_run;
  sqlite3_stmt *insert_block;
  uint64_t points_per_pair;
  ShardPoints pair_points;   // the pending pair's points in the database's shard
  std::unordered_map<std::string, int64_t> block_ids;  // by the row's bytes
  std::vector<std::string> pending_blocks;             // rows of the open transaction
  uint64_t runs_in_pair;
  std::string error;
  std::string block_scratch;  // a run's block row, as bytes
  std::string nan_scratch;    // a run's nan_bits
};

namespace runs_db_store {

// The 12 double columns of runs, in order: the account's 8, the path's 4.
constexpr int RUN_DOUBLES = 12;

// The runs of a writer's batch, and how many batches may wait for its thread.
constexpr size_t WRITER_BATCH_RUNS = 2048;
constexpr size_t WRITER_BATCHES_IN_FLIGHT = 8;

struct StatementFinalizer {
  void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

Statement prepare(sqlite3 *handle, const char *sql);
// "PATH: SQLite's message".
std::string failure(const std::string &path, sqlite3 *handle);
bool exec(sqlite3 *handle, const char *sql);
void bind_text(sqlite3_stmt *statement, int column, const std::string &text);
std::string column_string(sqlite3_stmt *statement, int column);
void bind_bytes(sqlite3_stmt *statement, int column, const std::string &bytes);
// A double bound exactly: a NaN as NULL with its bits appended to *nan_bits.
void bind_exact(sqlite3_stmt *statement, int column, double value, std::string *nan_bits);
// A double read exactly, a NULL's bits from nan_bits at *nan_used.
bool column_exact(sqlite3_stmt *statement, int column, const unsigned char *nan_bits,
                  size_t nan_size, size_t *nan_used, double *value);
void append_block_bytes(std::string *out, const RunPath &path);
// The roles of the input files by position: "learning", "trading".
extern const char *const ROLES[2];
// Text as a message shows it: control characters as '?', cut after 60
// bytes (at a character's start) with "...".
void append_shown(std::string *out, const std::string &text);
// "N runs in P pairs".
void append_grid(std::string *out, uint64_t runs, uint64_t pairs);
// "K of N".
std::string shard_text(uint32_t shard, uint32_t count);
uint64_t points_per_pair(const SweepIdentity &identity);
// The keys of the database's window's first pair and first run: a
// walk-forward database numbers its windows' pairs and runs on, window
// after window.
uint64_t window_first_pair(const RunsDb *db);
uint64_t window_first_run(const RunsDb *db);
// The writable database's lasting write transaction, begun again after each
// commit.
bool begin_write(RunsDb *db);
// Rolls back what the writer has not committed, then frees it
// (runs_db_writer.cc).
void finish_writer(RunsDbWriter *writer);

}  // namespace runs_db_store
