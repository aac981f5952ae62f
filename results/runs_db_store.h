// What the results database's files share, for them alone: the records
// behind its handles, and the byte and SQLite helpers of runs_db_store.cc.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "results/sweep_identity.h"
#include "sim/backtest.h"
#include "stats/notable_contexts.h"
#include "sweep/shards.h"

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

struct RunsDbWriter {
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
double read_double(const unsigned char *bytes);
bool same_bits(double a, double b);
void append_block_bytes(std::string *out, const RunPath &path);
void append_notable_bytes(std::string *out, const std::vector<NotableContext> &notable);
bool notable_of_bytes(const unsigned char *bytes, size_t size,
                      std::vector<NotableContext> *notable);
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
