// A sweep's results kept in an SQLite database, so that a sweep can be
// split into shards, resumed after it was stopped or killed, and its outputs
// made again later from what it recorded.
//
// A database names the sweep it belongs to (SweepIdentity) and, for a
// sharded sweep, its shard; it holds whole threshold pairs only, each with
// all of its runs. A writer (a SweepConsumer) commits a pair in one
// transaction as soon as the pair's last run arrives, so a process stopped or
// killed at any moment leaves a valid database of the pairs committed until
// then; opening it again resumes it. Replay hands the recorded pairs and runs
// to consumers as the sweep handed them, every double bit for bit.
//
// While a database is open for writing it is in SQLite's WAL mode: commits
// go to "PATH-wal" beside it, other programs (sqlite3, pandas) may read it
// meanwhile, and closing it folds the log back into the one file. After a
// process was killed the log holds committed pairs until the database is
// next opened for writing and closed: move or copy both files till then.
//
// Errors are one line each, starting with the database's path as given:
// "runs.db: ...". A file that is not such a database (not SQLite, another
// program's SQLite file, empty, damaged or truncated) is refused and left
// as it was.
//
// The schema (version 1; SQLite's application_id is RUNS_DB_APPLICATION_ID).
// Doubles are stored in columns declared without a type, which keep every
// double exactly (a REAL column would store -0.0 as the integer 0): one
// whose value is an integer as that integer (in fewer bytes), any other as
// its 8 bytes. SQL divides two integers as integers: runs_view gives every
// double column as REAL. SQLite has no NaN: a NaN field reads as NULL, and
// its bits are in the row's nan_bits, 8 little-endian bytes per NaN field in
// column order.
//
//   meta(key TEXT PRIMARY KEY, value)
//     schema_version 1; version, time_zone, settings (text); runs, pairs,
//     points_per_pair (runs / pairs), shard_count, shard (integers);
//     walk_forward ("L:T", a walk-forward run's only).
//   input_files(position INTEGER PRIMARY KEY, role TEXT, name TEXT,
//               size INTEGER, sha256 TEXT)
//     position 0 the learning file, 1 the trading file (role says which).
//   pairs(pair INTEGER PRIMARY KEY, t_small, t_large, notable BLOB)
//     notable: the notable contexts one after the other, each as weekday,
//     hour, oldest, middle, newest, count, up_count, down_count (unsigned
//     LEB128 numbers: 7 bits a byte, low first, the high bit on all but the
//     last), then up_sum, down_sum, mean (little-endian doubles).
//   path_blocks(id INTEGER PRIMARY KEY, equities BLOB)
//     distinct rows of a RunPath's PATH_BLOCKS block equities, each as
//     little-endian doubles; many runs share one row.
//   runs(run INTEGER PRIMARY KEY, pair INTEGER, balance, equity, min_equity,
//        max_equity, drawdown, max_drawdown, gross_profit, gross_loss,
//        trades INTEGER, reported INTEGER, stopped_out INTEGER, return_sum,
//        return_sum2, return_sum3, return_sum4, block INTEGER, nan_bits BLOB)
//     run is the index in sweep order, pair = run / points_per_pair; the
//     account's fields, the reporting rule's verdict (0 or 1), the path's
//     return sums and its block row (path_blocks.id).
//   window_choices(window INTEGER PRIMARY KEY, run INTEGER, net_profit,
//                  nan_bits BLOB)
//     a walk-forward shard's in-sample choice of each window: its run (the
//     grid's index; NULL for none) and that run's net profit.
//   runs_view: the columns of runs but block and nan_bits, the doubles as
//     REAL, with point (the run's index within its pair; grid_point gives
//     its parameters), t_small and t_large of its pair, net_profit =
//     gross_profit - gross_loss (NULL where it is NaN), and block_equities.
//
// The ten best reported runs:
//   SELECT run, t_small, t_large, balance, net_profit, max_drawdown, trades
//   FROM runs_view WHERE reported ORDER BY balance DESC LIMIT 10;
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "results/sweep_identity.h"
#include "sweep/sweep_consumer.h"
#include "sweep/sweep_grid.h"

constexpr int64_t RUNS_DB_SCHEMA_VERSION = 1;
constexpr int32_t RUNS_DB_APPLICATION_ID = 0x50535752;  // "PSWR"

struct RunsDb;

// Opens the database at path for writing, creating it with identity and
// shard when no file is there (made whole beside it, then moved into
// place). An existing one must hold the same identity and shard; otherwise,
// or when it is not such a database, or another process is writing it,
// returns null with *error. shard is K of --shard K/N, from 1 to
// identity.shard_count. The database stays locked for writing until
// close_runs_db.
RunsDb *open_runs_db(const std::string &path, const SweepIdentity &identity, uint32_t shard,
                     std::string *error);

// Opens an existing database read-only, whatever its identity, with the same
// refusals of files that are not such databases.
RunsDb *read_runs_db(const std::string &path, std::string *error);

const SweepIdentity &runs_db_identity(const RunsDb *db);
uint32_t runs_db_shard(const RunsDb *db);
const std::string &runs_db_path(const RunsDb *db);

// Closes the database. A writer of it not finished is discarded first (its
// uncommitted pair rolled back) and freed.
void close_runs_db(RunsDb *db);

// One line naming each field that differs between two identities, joined by
// "; " (e.g. "the time zone differs (UTC against Europe/Berlin)", expected
// first), "" when they are equal. The shard count is compared; the shard,
// which is not part of an identity, is not.
std::string identity_difference(const SweepIdentity &expected, const SweepIdentity &actual);

// A walk-forward database holds each window's in-sample choice (the shard's
// best run, window_choices) and its out-of-sample sweep, whose pairs and
// runs are numbered on over the windows: window w's pair p is the key
// (w - 1) * pairs + p, its run r the key (w - 1) * runs + r. The database's
// window (1, 2, ...; 0, the default, for a database of one sweep) is the one
// that completed_pairs, the writer and replay_runs_dbs work on, by the
// grid's numbers.
void set_runs_db_window(RunsDb *db, uint32_t window);

// A shard's in-sample choice of a window: its run of the best net profit
// (offer_walk_choice's rule), or none (found false).
struct RunsDbChoice {
  bool found;
  uint64_t run;
  double net_profit;
};

// Commits the choice of the window in its own transaction; a database
// holds one a window. False with *error when it cannot (a choice already
// there, a failed write, a pair of a writer pending).
bool record_window_choice(RunsDb *db, uint32_t window, const RunsDbChoice &choice,
                          std::string *error);

// The window's choice: *held false when the database has none yet. False
// with *error for a damaged row.
bool window_choice(const RunsDb *db, uint32_t window, RunsDbChoice *choice, bool *held,
                   std::string *error);

// The pairs of the database's window it holds, committed and so complete,
// in order.
std::vector<uint64_t> completed_pairs(const RunsDb *db);

// A consumer that records what the sweep hands on into a database opened by
// open_runs_db. The sweep's thread only copies what it is handed; a thread
// of the writer's own writes it, in order, at most a few thousand runs
// behind. A pair is committed with its runs in one transaction once its
// last run (the points_per_pair-th) is written; a pair cut short is never
// committed. A process killed loses at most the pairs not yet written. Every run must carry its path (the sweep records paths for
// it) and come in sweep order. The first failure (a write, a pair already
// in the database, a pair ended before its last run by the next pair or the
// end of the sweep, a run out of order or without its path) is kept, the
// pair being written rolled back and all later calls ignored.
struct RunsDbWriter;
RunsDbWriter *runs_db_writer_for(RunsDb *db);
SweepConsumer runs_db_writer(RunsDbWriter *writer);

// Whether the writer has failed (its calls since then ignored).
bool runs_db_writer_failed(const RunsDbWriter *writer);

// Returns once everything handed to the writer so far is written (each pair
// complete by then committed).
void sync_runs_db_writer(RunsDbWriter *writer);

// Rolls back a pair cut short (a sweep stopped early hands no end_sweep),
// then frees the writer. Returns false, with *error, after a failure.
bool finish_runs_db_writer(RunsDbWriter *writer, std::string *error);

// Hands the databases' pairs and runs to the consumers in sweep order, as
// the sweep handed them: each pair (its thresholds, notable contexts and
// their append_notable_text) before its runs, each run with its index, the
// grid_point of values, its account, its verdict and, when with_paths, its
// path (else null), each pointer valid during the call; end_sweep once at
// the end. Before any call it checks that every database's grid has values'
// size and its pairs values' thresholds, that no pair is in two databases
// and, unless only_present, that together they hold every run of the grid;
// otherwise returns false with *error naming the pairs (at most ten, then
// "and N more"). With only_present, the pairs the databases hold are handed
// on with their runs and no other pair is announced. A read failure during
// the replay also returns false, the calls so far made.
//
// With readers > 1, that many threads read the runs ahead, each through
// connections of its own, a few thousand runs a piece; the calls are the
// same.
bool replay_runs_dbs(const std::vector<RunsDb *> &dbs, const GridValues &values, bool with_paths,
                     bool only_present, std::span<const SweepConsumer> consumers,
                     std::string *error, unsigned readers = 1);

// replay_runs_dbs's checks alone (without only_present), reading no run
// but its key.
bool runs_dbs_cover_grid(const std::vector<RunsDb *> &dbs, const GridValues &values,
                         std::string *error);
