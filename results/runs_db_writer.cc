// The results database's writer: a sweep consumer that commits a pair a
// transaction. The sweep's thread only copies what it is handed; a thread of
// the writer's own does the writing, in the order of the sweep.
#include "results/runs_db.h"
#include "results/runs_db_store.h"

#include <string>

using namespace runs_db_store;

namespace {

// Ends the open transaction, committing it or rolling it back, and begins
// the next one.
bool end_transaction(RunsDbWriter *writer, bool commit) {
  RunsDb *db = writer->db;
  bool ok = exec(db->handle, commit ? "COMMIT" : "ROLLBACK");
  // A failed COMMIT can leave the transaction open, and autocommit being off shows that it did. It
  // is rolled back here, or the next begin would fall inside it.
  if (!ok && !sqlite3_get_autocommit(db->handle)) exec(db->handle, "ROLLBACK");
  if (!commit || !ok) {
    // The rows of these blocks went with the rollback, so their ids must leave the map too. A
    // later run with the same path would otherwise name a row that is not there.
    for (const std::string &key : writer->pending_blocks) writer->block_ids.erase(key);
  }
  writer->pending_blocks.clear();
  db->pair_pending = false;
  return ok && begin_write(db);
}

// Keeps the first error and ignores those after it. The atomic flag tells the sweep's thread to
// stop queueing; the error string belongs to the writer's thread until a drain is over. The
// rollback drops the pair in progress, while pairs committed before it stay.
void fail(RunsDbWriter *writer, const std::string &message) {
  if (!writer->error.empty()) return;
  writer->error = message;
  writer->failed.store(true);
  end_transaction(writer, false);
}

// The message is built before fail runs its ROLLBACK, which would replace the error held by the
// handle.
void fail_sqlite(RunsDbWriter *writer) {
  fail(writer, failure(writer->db->path, writer->db->handle));
}

// With pair 4 pending, 3 runs written and 8 expected, this gives "pair 4 ended after 3 of its 8
// runs", behind the path.
std::string pair_cut_short(const RunsDbWriter *writer) {
  return writer->db->path + ": pair " + std::to_string(writer->db->pending_pair) + " ended after " +
         std::to_string(writer->runs_in_pair) + " of its " +
         std::to_string(writer->pair_points.count) + " runs";
}

void commit_pair(RunsDbWriter *writer) {
  if (!end_transaction(writer, true)) fail_sqlite(writer);
}

void write_pair(void *context, const SweepPair &pair) {
  auto *writer = static_cast<RunsDbWriter *>(context);
  if (!writer->error.empty()) return;
  RunsDb *db = writer->db;
  // A pair stops being pending when its last run commits it, so one still pending here is missing
  // runs.
  if (db->pair_pending) return fail(writer, pair_cut_short(writer));
  if (pair.index >= db->identity.pairs) {
    return fail(writer, db->path + ": pair " + std::to_string(pair.index) +
                            " is not one of the grid's " + std::to_string(db->identity.pairs));
  }
  sqlite3_stmt *insert = writer->insert_pair;
  std::string notable;
  append_notable_bytes(&notable, pair.notable);
  // The row's key is the index moved on by the window's first pair. The index itself, counted
  // within the window, is what the messages and pending_pair use.
  sqlite3_bind_int64(insert, 1, static_cast<int64_t>(window_first_pair(db) + pair.index));
  // The pairs insert has no column for NaN bits, so whatever bind_exact puts in this string is
  // dropped.
  std::string unused;
  bind_exact(insert, 2, pair.t_small, &unused);
  bind_exact(insert, 3, pair.t_large, &unused);
  bind_bytes(insert, 4, notable);
  int step = sqlite3_step(insert);
  // The reset makes the statement ready for the next pair. The step's error can still be read from
  // the handle afterwards.
  sqlite3_reset(insert);
  if (step != SQLITE_DONE) {
    if (sqlite3_extended_errcode(db->handle) == SQLITE_CONSTRAINT_PRIMARYKEY) {
      return fail(writer, db->path + ": pair " + std::to_string(pair.index) +
                              " is already in the database");
    }
    return fail_sqlite(writer);
  }
  db->pair_pending = true;
  db->pending_pair = pair.index;
  writer->runs_in_pair = 0;
  writer->pair_points = shard_points(pair.index, db->identity.pairs, writer->points_per_pair,
                                     Shard{db->shard, db->identity.shard_count});
  // A shard may have no points in this pair. No run would then come to trigger the commit in
  // write_run, so the pair is committed at once.
  if (writer->pair_points.count == 0) commit_pair(writer);
}

// Checks that the run is the very next one of the pending pair, finds or inserts its path block,
// then inserts the run. The last run of the pair commits the transaction.
void write_run(void *context, const SweepRun &run) {
  auto *writer = static_cast<RunsDbWriter *>(context);
  if (!writer->error.empty()) return;
  RunsDb *db = writer->db;
  auto refuse = [&](const std::string &why) {
    fail(writer, db->path + ": run " + std::to_string(run.index) + why);
  };
  if (!db->pair_pending) return refuse(" came outside its pair");
  const ShardPoints &points = writer->pair_points;
  // With pair 2 pending, 10 points a pair, first 1 and stride 3, the runs must come as 21, 24, 27
  // and so on. A gap, a repeat or a run of another shard is refused.
  uint64_t expected = db->pending_pair * writer->points_per_pair + points.first +
                      writer->runs_in_pair * points.stride;
  if (run.index != expected) {
    return refuse(" came out of order (pair " + std::to_string(db->pending_pair) +
                  "'s next run is " + std::to_string(expected) + ")");
  }
  if (run.path == nullptr) return refuse(" has no path (the sweep must record paths)");
  std::string &blocks = writer->block_scratch;
  blocks.clear();
  append_block_bytes(&blocks, *run.path);
  // Runs whose paths give the same bytes share one path_blocks row; the map from bytes to id finds
  // it without a query.
  auto found = writer->block_ids.find(blocks);
  int64_t block_id;
  if (found != writer->block_ids.end()) {
    block_id = found->second;
  } else {
    sqlite3_stmt *insert = writer->insert_block;
    bind_bytes(insert, 1, blocks);
    int step = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (step != SQLITE_DONE) return fail_sqlite(writer);
    // Read straight after the block's insert, before the insert of the run can replace it.
    block_id = sqlite3_last_insert_rowid(db->handle);
    writer->block_ids.emplace(blocks, block_id);
    // Noted until the transaction ends, so that a rollback can take the id out of the map again.
    writer->pending_blocks.push_back(blocks);
  }
  const Account &a = *run.account;
  const RunPath &p = *run.path;
  const double doubles[RUN_DOUBLES] = {a.balance,    a.equity,       a.min_equity,   a.max_equity,
                                       a.drawdown,   a.max_drawdown, a.gross_profit, a.gross_loss,
                                       p.return_sum, p.return_sum2,  p.return_sum3,  p.return_sum4};
  // The parameter for each entry of doubles, in the same order. The gap from 11 to 13 is for
  // trades, reported and stopped_out, bound below; both arrays must change together with the
  // column list of insert_run.
  const int columns[RUN_DOUBLES] = {3, 4, 5, 6, 7, 8, 9, 10, 14, 15, 16, 17};
  sqlite3_stmt *insert = writer->insert_run;
  std::string &nan_bits = writer->nan_scratch;
  nan_bits.clear();
  sqlite3_bind_int64(insert, 1, static_cast<int64_t>(window_first_run(db) + run.index));
  sqlite3_bind_int64(insert, 2, static_cast<int64_t>(window_first_pair(db) + db->pending_pair));
  for (int i = 0; i < RUN_DOUBLES; ++i) bind_exact(insert, columns[i], doubles[i], &nan_bits);
  sqlite3_bind_int64(insert, 11, a.trades);
  sqlite3_bind_int(insert, 12, run.reported ? 1 : 0);
  sqlite3_bind_int(insert, 13, a.stopped_out ? 1 : 0);
  sqlite3_bind_int64(insert, 18, block_id);
  if (nan_bits.empty()) {
    // A reset keeps the old bindings, so without this null the run would be stored with the NaN
    // bits of an earlier one.
    sqlite3_bind_null(insert, 19);
  } else {
    bind_bytes(insert, 19, nan_bits);
  }
  int step = sqlite3_step(insert);
  sqlite3_reset(insert);
  if (step != SQLITE_DONE) return fail_sqlite(writer);
  // Counted after the insert has succeeded, so the commit comes when the pair has all its runs.
  if (++writer->runs_in_pair == writer->pair_points.count) commit_pair(writer);
}

// A sweep that ends inside a pair is a failure, and the unfinished pair is rolled back.
void write_end(void *context) {
  auto *writer = static_cast<RunsDbWriter *>(context);
  if (writer->error.empty() && writer->db->pair_pending) fail(writer, pair_cut_short(writer));
}

// --- The sweep's side: batches handed to the writer's thread ------------------

// Runs one batch on the writer's thread. It throws nothing: a failure is
// kept (fail), and the batches after it find the writer failed.
void write_batch(RunsDbWriter *writer, WriterBatch &batch) {
  try {
    // The pair goes first because write_run refuses a run with no pair pending. A batch without a
    // pair carries on with the runs of the one before.
    if (batch.has_pair) write_pair(writer, batch.pair);
    for (const WriterRun &copy : batch.runs) {
      // The pointers lead into the batch, which outlives the call. A path the sweep did not give
      // becomes null again, so that write_run can refuse it.
      SweepRun run = {copy.index, nullptr, &copy.account, copy.reported,
                      copy.has_path ? &copy.path : nullptr};
      write_run(writer, run);
    }
    if (batch.end) write_end(writer);
  } catch (const std::exception &e) {
    fail(writer, writer->db->path + ": " + e.what());
  }
}

// Hands the pending batch to the writer's thread, first waiting while
// WRITER_BATCHES_IN_FLIGHT are there.
void hand_pending(RunsDbWriter *writer) {
  WriterBatch &pending = writer->pending;
  if (!pending.has_pair && pending.runs.empty() && !pending.end) return;
  // The thread is started by the first batch, so a writer that is handed nothing has none to wait
  // for.
  if (writer->thread == nullptr) {
    writer->thread = std::make_unique<TaskThread<WriterBatch>>(
        [writer](WriterBatch &batch) { write_batch(writer, batch); }, WRITER_BATCHES_IN_FLIGHT);
  }
  writer->thread->hand(std::move(pending));
  // A moved-from batch has no dependable contents, so a fresh one takes its place, with has_pair
  // and end no longer set.
  pending = WriterBatch();
  pending.runs.reserve(WRITER_BATCH_RUNS);
}

void queue_pair(void *context, const SweepPair &pair) {
  auto *writer = static_cast<RunsDbWriter *>(context);
  if (writer->failed.load()) return;
  // The runs gathered so far belong to the pair before. Handing them over first leaves a batch
  // with at most one pair, ahead of its runs.
  hand_pending(writer);
  writer->pending.has_pair = true;
  writer->pending.pair = pair;
}

void queue_run(void *context, const SweepRun &run) {
  auto *writer = static_cast<RunsDbWriter *>(context);
  if (writer->failed.load()) return;
  // The account and path are copied by value, since the run only points to them and the writing
  // happens later on another thread.
  WriterRun copy = {run.index, *run.account, {}, run.reported, run.path != nullptr};
  if (run.path != nullptr) copy.path = *run.path;
  writer->pending.runs.push_back(copy);
  if (writer->pending.runs.size() >= WRITER_BATCH_RUNS) hand_pending(writer);
}

void queue_end(void *context) {
  auto *writer = static_cast<RunsDbWriter *>(context);
  if (writer->failed.load()) return;
  // The end travels in the last batch, behind any runs still pending, so write_end comes after
  // them.
  writer->pending.end = true;
  hand_pending(writer);
}

// Hands what is pending and waits for the writer's thread to write it all.
void drain(RunsDbWriter *writer) {
  try {
    if (!writer->failed.load()) hand_pending(writer);
    // Once this wait is over, the caller's thread can read the error and use the database handle
    // without meeting the writer's thread.
    if (writer->thread != nullptr) writer->thread->finish();
  } catch (const std::exception &e) {
    fail(writer, writer->db->path + ": " + e.what());
  }
}

}  // namespace

namespace runs_db_store {

// Rolls back what is not committed, then frees the writer.
void finish_writer(RunsDbWriter *writer) {
  drain(writer);
  // An error has already rolled its transaction back; this is for a pair left open when the sweep
  // never sent its end.
  if (writer->error.empty() && writer->db->pair_pending) end_transaction(writer, false);
  // Finalizing a null statement does nothing, so a writer whose statements were not all prepared
  // can be freed here too.
  sqlite3_finalize(writer->insert_pair);
  sqlite3_finalize(writer->insert_run);
  sqlite3_finalize(writer->insert_block);
  // Lets runs_db_writer_for give this database a new writer.
  writer->db->writer = nullptr;
  delete writer;
}

}  // namespace runs_db_store

// Returns a writer even on failure, with its error set, so the caller learns of it from
// runs_db_writer_failed or finish_runs_db_writer. The latter must be called in either case, as it
// frees the writer.
RunsDbWriter *runs_db_writer_for(RunsDb *db) {
  auto *writer = new RunsDbWriter();
  writer->db = db;
  writer->points_per_pair = points_per_pair(db->identity);
  writer->pending.runs.reserve(WRITER_BATCH_RUNS);
  if (!db->writable || db->writer != nullptr) {
    writer->error = db->path + (db->writable ? ": has a writer already" : ": opened read-only");
    writer->failed.store(true);
    // The null db marks a writer that never took hold of the database. Finishing it then just
    // deletes it and leaves the writer already there alone.
    writer->db = nullptr;
    return writer;
  }
  db->writer = writer;
  writer->insert_pair = prepare(db->handle,
                                "INSERT INTO pairs (pair, t_small, t_large, notable) "
                                "VALUES (?, ?, ?, ?)")
                            .release();
  writer->insert_run =
      prepare(db->handle,
              "INSERT INTO runs (run, pair, balance, equity, min_equity, max_equity, drawdown, "
              "max_drawdown, gross_profit, gross_loss, trades, reported, stopped_out, "
              "return_sum, return_sum2, return_sum3, return_sum4, block, nan_bits) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
          .release();
  writer->insert_block =
      prepare(db->handle, "INSERT INTO path_blocks (equities) VALUES (?)").release();
  // Loads the blocks already stored, so that new runs with the same paths reuse their rows.
  Statement blocks = prepare(db->handle, "SELECT id, equities FROM path_blocks");
  if (writer->insert_pair == nullptr || writer->insert_run == nullptr ||
      writer->insert_block == nullptr || blocks == nullptr) {
    writer->error = failure(db->path, db->handle);
    writer->failed.store(true);
    return writer;
  }
  while (sqlite3_step(blocks.get()) == SQLITE_ROW) {
    const char *bytes = static_cast<const char *>(sqlite3_column_blob(blocks.get(), 1));
    int size = sqlite3_column_bytes(blocks.get(), 1);
    // SQLite returns a null pointer for an empty blob, and std::string must not be built from one.
    writer->block_ids.emplace(std::string(bytes == nullptr ? "" : bytes, static_cast<size_t>(size)),
                              sqlite3_column_int64(blocks.get(), 0));
  }
  return writer;
}

// The writer is the context of the three callbacks, so it must not be finished before the sweep is
// done with them.
SweepConsumer runs_db_writer(RunsDbWriter *writer) {
  return {writer, queue_pair, queue_run, queue_end};
}

// A pair still short of runs stays uncommitted after this; the wait covers the batches, not the
// pair.
void sync_runs_db_writer(RunsDbWriter *writer) {
  if (writer->db != nullptr) drain(writer);
}

// May be asked while the writer's thread is at work, but false says nothing of batches still
// waiting; sync first for a final answer.
bool runs_db_writer_failed(const RunsDbWriter *writer) { return writer->failed.load(); }

bool finish_runs_db_writer(RunsDbWriter *writer, std::string *error) {
  if (writer->db != nullptr) drain(writer);
  bool ok = writer->error.empty();
  // Copied out before finish_writer deletes the writer. On success the caller's string is left as
  // it was.
  if (!ok) *error = writer->error;
  if (writer->db == nullptr) {
    delete writer;
  } else {
    finish_writer(writer);
  }
  return ok;
}


// Stores one window's choice in the transaction that is already open, commits it and begins the
// next. A writer on this database must be synced first, as its thread uses the same handle and
// pair_pending.
bool record_window_choice(RunsDb *db, uint32_t window, const RunsDbChoice &choice,
                          std::string *error) {
  // The COMMIT below would also commit the part of a pair written so far, so a pending pair is
  // refused.
  if (!db->writable || db->pair_pending) {
    *error = db->path + (db->writable ? ": a pair is being written" : ": opened read-only");
    return false;
  }
  Statement insert = prepare(db->handle,
                             "INSERT INTO window_choices (window, run, net_profit, nan_bits) "
                             "VALUES (?, ?, ?, ?)");
  bool ok = insert != nullptr;
  if (ok) {
    sqlite3_bind_int64(insert.get(), 1, window);
    std::string nan_bits;
    // With no choice found, run and net_profit stay unbound, which SQLite stores as NULL.
    if (choice.found) {
      sqlite3_bind_int64(insert.get(), 2, static_cast<int64_t>(choice.run));
      bind_exact(insert.get(), 3, choice.net_profit, &nan_bits);
    }
    if (!nan_bits.empty()) bind_bytes(insert.get(), 4, nan_bits);
    ok = sqlite3_step(insert.get()) == SQLITE_DONE;
  }
  // Finalized before the transaction ends, so that no statement is still in progress at the COMMIT
  // or ROLLBACK.
  insert.reset();
  if (!ok) {
    *error = failure(db->path, db->handle);
    exec(db->handle, "ROLLBACK");
    // Begins again after the rollback, since the writer's inserts count on an open transaction.
    begin_write(db);
    return false;
  }
  if (!exec(db->handle, "COMMIT") || !begin_write(db)) {
    *error = failure(db->path, db->handle);
    if (!sqlite3_get_autocommit(db->handle)) exec(db->handle, "ROLLBACK");
    return false;
  }
  return true;
}
