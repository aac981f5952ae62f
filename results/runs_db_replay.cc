// Replay of results databases: their pairs and runs, merged in sweep
// order, to a sweep's consumers.
#include "results/runs_db.h"
#include "results/runs_db_store.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

using namespace runs_db_store;

namespace {

// One database's part in a pair. read_pairs appends these while going through the databases in
// order, so a pair's entries stand in database order, and a pair that the shards cut into runs has
// one entry for each database holding its row.
struct HeldPair {
  // The same index picks the database's RunSelect and its block map in read_unit, so those lists
  // must keep the order of the databases.
  size_t db;  // index into the list of databases
  double t_small;
  double t_large;
  std::vector<NotableContext> notable;
  // Counted from the rows of runs. read_covering_pairs adds these up over a pair's entries and
  // compares the sum with the points per pair.
  uint64_t runs;  // of its runs the database holds
};

// "pair 3", "pairs 3 and 7", "pairs 3, 7 and 12", at most ten then
// "and N more".
std::string pair_list(const std::vector<uint64_t> &pairs) {
  constexpr size_t MOST = 10;
  std::string text = pairs.size() == 1 ? "pair " : "pairs ";
  size_t shown = std::min(pairs.size(), MOST);
  for (size_t i = 0; i < shown; ++i) {
    // " and " joins the last number only when the list is complete. Pairs 3, 7 and 12 get ", "
    // before 7 and " and " before 12; of 14 pairs ten are shown with commas throughout, and " and
    // 4 more" follows.
    if (i > 0) text += i + 1 == shown && shown == pairs.size() ? " and " : ", ";
    text += std::to_string(pairs[i]);
  }
  if (shown < pairs.size()) text += " and " + std::to_string(pairs.size() - shown) + " more";
  return text;
}

// Reads every database's pairs into held[pair] (empty when none holds it),
// and their run counts; names doubled pairs.
bool read_pairs(const std::vector<RunsDb *> &dbs, const GridValues &values,
                std::vector<std::vector<HeldPair>> *held, std::string *error) {
  uint64_t pairs = values.t_small.size();
  uint64_t points = values.points_per_pair;
  held->assign(pairs, {});
  for (size_t d = 0; d < dbs.size(); ++d) {
    const RunsDb *db = dbs[d];
    // Checked before any row is read, because the key ranges and the division of runs into pairs
    // below rest on these sizes.
    if (db->identity.pairs != pairs || db->identity.runs != pairs * points) {
      std::string text = db->path + ": the grid's size differs (";
      append_grid(&text, pairs * points, pairs);
      text += " against ";
      append_grid(&text, db->identity.runs, db->identity.pairs);
      *error = text + ")";
      return false;
    }
    // Returns false so that a caller can fill *error and leave in one statement.
    auto damaged = [&](const std::string &what) {
      *error = db->path + ": damaged: " + what;
      return false;
    };
    // The database's window's pairs and runs, by their keys there.
    int64_t first_pair = static_cast<int64_t>(window_first_pair(db));
    int64_t first_run = static_cast<int64_t>(window_first_run(db));
    Statement select = prepare(db->handle,
                               "SELECT pair, t_small, t_large, notable FROM pairs "
                               "WHERE pair >= ? AND pair < ? ORDER BY pair");
    if (select == nullptr) return damaged(sqlite3_errmsg(db->handle));
    sqlite3_bind_int64(select.get(), 1, first_pair);
    sqlite3_bind_int64(select.get(), 2, first_pair + static_cast<int64_t>(pairs));
    int step;
    // step outlives the loop: rows end with SQLITE_DONE, and any other code is a failed read,
    // which must not pass for a short table.
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
      // Takes the window's offset off again, so from here on a pair is an index into the grid,
      // whichever window the database is opened for.
      int64_t pair = sqlite3_column_int64(select.get(), 0) - first_pair;
      std::string name = "pair " + std::to_string(pair);
      if (pair < 0 || static_cast<uint64_t>(pair) >= pairs) {
        return damaged(name + " is beyond the grid");
      }
      // SQLite owns these bytes and may free them at the next step, so they are decoded into
      // entry.notable within this turn of the loop.
      const auto *bytes = static_cast<const char *>(sqlite3_column_blob(select.get(), 3));
      size_t size = static_cast<size_t>(sqlite3_column_bytes(select.get(), 3));
      HeldPair entry = {
          d, sqlite3_column_double(select.get(), 1), sqlite3_column_double(select.get(), 2), {}, 0};
      if (!notable_of_bytes(reinterpret_cast<const unsigned char *>(bytes), size, &entry.notable)) {
        return damaged("the notable contexts of " + name);
      }
      // A grid of the same size can still have other thresholds. begin_pair later announces the
      // stored ones while grid_point computes the parameters from values, so the two must agree
      // here.
      if (!same_bits(entry.t_small, values.t_small[pair]) ||
          !same_bits(entry.t_large, values.t_large[pair])) {
        *error = db->path + ": the thresholds of " + name + " are not the grid's";
        return false;
      }
      (*held)[pair].push_back(std::move(entry));
    }
    if (step != SQLITE_DONE) return damaged(sqlite3_errmsg(db->handle));
    Statement runs = prepare(db->handle,
                             "SELECT run, pair FROM runs WHERE run >= ? AND run < ? ORDER BY run");
    if (runs == nullptr) return damaged(sqlite3_errmsg(db->handle));
    sqlite3_bind_int64(runs.get(), 1, first_run);
    sqlite3_bind_int64(runs.get(), 2, first_run + static_cast<int64_t>(pairs * points));
    while ((step = sqlite3_step(runs.get())) == SQLITE_ROW) {
      int64_t run = sqlite3_column_int64(runs.get(), 0) - first_run;
      int64_t pair = sqlite3_column_int64(runs.get(), 1) - first_pair;
      // points is tested for zero before it divides. With 2 points per pair, run 9 must name pair
      // 4, as 9 / 2 = 4. A negative pair becomes a huge number when cast and fails too.
      if (run < 0 || points == 0 ||
          static_cast<uint64_t>(run) / points != static_cast<uint64_t>(pair) ||
          static_cast<uint64_t>(pair) >= pairs) {
        return damaged("run " + std::to_string(run) + " is not of pair " + std::to_string(pair));
      }
      std::vector<HeldPair> &entries = (*held)[pair];
      // This database's entry can only be the last one, since later databases have not been read
      // yet. A run whose pair has no row in this database is not counted, so it cannot make the
      // pair look complete.
      if (!entries.empty() && entries.back().db == d) entries.back().runs += 1;
    }
    if (step != SQLITE_DONE) return damaged(sqlite3_errmsg(db->handle));
  }
  // Databases of distinct shards hold distinct runs: each holds its own
  // shard's alone. Where shards take whole pairs, a pair is in one database.
  for (size_t d = 0; d < dbs.size(); ++d) {
    // e stays below d, so each two databases are compared once and the message names the one
    // listed first first.
    for (size_t e = 0; e < d; ++e) {
      if (dbs[d]->shard == dbs[e]->shard) {
        *error = dbs[e]->path + " and " + dbs[d]->path + " are both shard " +
                 shard_text(dbs[d]->shard, dbs[d]->identity.shard_count);
        return false;
      }
    }
  }
  // Where shards cut pairs into runs, several entries for a pair are normal and the search below
  // is skipped. The first database's shard count decides for the whole list, so all must share it.
  bool whole_pairs = dbs.empty() || shards_take_whole_pairs(pairs, Shard{0, dbs[0]->identity.shard_count});
  std::vector<uint64_t> doubled;
  for (uint64_t p = 0; whole_pairs && p < pairs; ++p) {
    if ((*held)[p].size() > 1) doubled.push_back(p);
  }
  if (!doubled.empty()) {
    const std::vector<HeldPair> &first = (*held)[doubled[0]];
    *error = "pair " + std::to_string(doubled[0]) +
             " is in two databases: " + dbs[first[0].db]->path + " and " + dbs[first[1].db]->path;
    if (doubled.size() > 1) {
      // The first doubled pair is already named with its two databases; taking it out leaves
      // pair_list only the others.
      doubled.erase(doubled.begin());
      *error += "; so are " + pair_list(doubled);
    }
    return false;
  }
  return true;
}

// The block rows of a database, by id.
bool read_blocks(const RunsDb *db,
                 std::unordered_map<int64_t, std::array<double, PATH_BLOCKS>> *blocks,
                 std::string *error) {
  // Rows are keyed by id, which the block column of runs refers to. Ids count within one database,
  // so each database needs a map of its own.
  Statement select = prepare(db->handle, "SELECT id, equities FROM path_blocks");
  if (select == nullptr) {
    *error = db->path + ": damaged: " + sqlite3_errmsg(db->handle);
    return false;
  }
  int step;
  while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
    const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(select.get(), 1));
    // The length is checked first, so that the reads at 8 * b below stay inside the blob.
    if (sqlite3_column_bytes(select.get(), 1) != static_cast<int>(8 * PATH_BLOCKS)) {
      *error = db->path + ": damaged: a row of path_blocks is not " + std::to_string(PATH_BLOCKS) +
               " doubles";
      return false;
    }
    std::array<double, PATH_BLOCKS> row;
    for (size_t b = 0; b < PATH_BLOCKS; ++b) row[b] = read_double(bytes + 8 * b);
    (*blocks)[sqlite3_column_int64(select.get(), 0)] = row;
  }
  if (step != SQLITE_DONE) {
    *error = db->path + ": damaged: " + sqlite3_errmsg(db->handle);
    return false;
  }
  return true;
}

// A run as a database holds it.
struct ReplayedRun {
  uint64_t index;
  Account account;
  RunPath path;
  bool reported;
};

// read_runs takes these columns by position: 1 to 8 and 12 to 15 are the doubles, 16 the block id
// and 17 the NaN bits. A column added or moved here must be moved there too.
const char SELECT_RUNS[] =
    "SELECT run, balance, equity, min_equity, max_equity, drawdown, max_drawdown, gross_profit, "
    "gross_loss, trades, reported, stopped_out, return_sum, return_sum2, return_sum3, "
    "return_sum4, block, nan_bits FROM runs WHERE run >= ? AND run < ? ORDER BY run";

// A connection to a database and its statement of SELECT_RUNS: the
// database's own, or one of a reader thread's.
struct RunSelect {
  const RunsDb *db;
  // Not owned here. A reader thread's handle is its own and differs from db->handle, because its
  // connection is used without SQLite's mutex.
  sqlite3 *handle;
  // Null until read_runs first needs it, then kept for the units that follow.
  Statement select;
};

// Adds the runs [first, end) of the grid, as the database holds them, to
// *runs.
bool read_runs(RunSelect *from, uint64_t first, uint64_t end,
               const std::unordered_map<int64_t, std::array<double, PATH_BLOCKS>> *blocks,
               std::vector<ReplayedRun> *runs, std::string *error) {
  const RunsDb *db = from->db;
  auto damaged = [&](const std::string &what) {
    *error = db->path + ": damaged: " + what;
    return false;
  };
  if (from->select == nullptr) from->select = prepare(from->handle, SELECT_RUNS);
  if (from->select == nullptr) return damaged(sqlite3_errmsg(from->handle));
  sqlite3_stmt *s = from->select.get();
  // SQLite refuses new bindings on a statement that has been stepped and not reset, and this one
  // is used again for unit after unit.
  sqlite3_reset(s);
  // The offset between grid runs and keys. If it were 60, runs [4, 6) would be keys [64, 66), and
  // key 65 would come back as run 5.
  uint64_t key = window_first_run(db);
  sqlite3_bind_int64(s, 1, static_cast<int64_t>(key + first));
  sqlite3_bind_int64(s, 2, static_cast<int64_t>(key + end));
  int step;
  while ((step = sqlite3_step(s)) == SQLITE_ROW) {
    uint64_t index = static_cast<uint64_t>(sqlite3_column_int64(s, 0)) - key;
    const auto *nan_bits = static_cast<const unsigned char *>(sqlite3_column_blob(s, 17));
    size_t nan_size = static_cast<size_t>(sqlite3_column_bytes(s, 17));
    // Starts at 0 for each run and moves on 8 bytes for each NULL double. With balance and
    // drawdown both NaN, balance takes bytes 0 to 7 and drawdown bytes 8 to 15.
    size_t nan_used = 0;
    Account account;
    RunPath path = {};
    double *targets[RUN_DOUBLES] = {
        &account.balance,  &account.equity,       &account.min_equity,   &account.max_equity,
        &account.drawdown, &account.max_drawdown, &account.gross_profit, &account.gross_loss,
        &path.return_sum,  &path.return_sum2,     &path.return_sum3,     &path.return_sum4};
    // Goes in step with targets, and must keep the order in which the NaN bits were appended. The
    // jump from 8 to 12 passes over trades, reported and stopped_out.
    const int columns[RUN_DOUBLES] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15};
    for (int i = 0; i < RUN_DOUBLES; ++i) {
      if (!column_exact(s, columns[i], nan_bits, nan_size, &nan_used, targets[i])) {
        return damaged("the NaN bits of run " + std::to_string(index));
      }
    }
    account.trades = static_cast<uint32_t>(sqlite3_column_int64(s, 9));
    bool reported = sqlite3_column_int(s, 10) != 0;
    account.stopped_out = sqlite3_column_int(s, 11) != 0;
    // Without blocks, block_equity stays zero; replay_runs_dbs then hands its consumers no path at
    // all.
    if (blocks != nullptr) {
      auto found = blocks->find(sqlite3_column_int64(s, 16));
      if (found == blocks->end()) return damaged("the block row of run " + std::to_string(index));
      std::copy(found->second.begin(), found->second.end(), path.block_equity);
    }
    // Appends without clearing, since read_unit gathers the runs of several databases into the
    // same vector.
    runs->push_back({index, account, path, reported});
  }
  if (step != SQLITE_DONE) return damaged(sqlite3_errmsg(from->handle));
  return true;
}

// A piece of the replay: the runs [first, end) of a pair, read from every
// database that holds the pair, in sweep order.
struct ReplayUnit {
  uint64_t pair;
  uint64_t first, end;
  std::vector<ReplayedRun> runs;
  std::string error;
  bool ok = true;
  // Guarded by the readers' mutex. Once it is true the reader has finished with the other fields,
  // and they belong to the calling thread.
  bool read = false;
};

// The runs a unit spans at most: a pair of many points is read in pieces.
constexpr uint64_t UNIT_RUNS = 8192;

// With 20,000 points, pair 0 becomes [0, 8192), [8192, 16384) and [16384, 20000). Pairs that no
// database holds get no unit, so held[pair][0] exists for every unit made here.
std::vector<ReplayUnit> units_of(const std::vector<std::vector<HeldPair>> &held,
                                 uint64_t points) {
  std::vector<ReplayUnit> units;
  for (uint64_t p = 0; p < held.size(); ++p) {
    if (held[p].empty()) continue;
    uint64_t first = p * points, end = first + points;
    // The body runs once even for a pair of no points, so that the pair is still announced.
    do {
      uint64_t piece_end = std::min(end, first + UNIT_RUNS);
      units.push_back({p, first, piece_end, {}, {}, true, false});
      first = piece_end;
    } while (first < end);
  }
  return units;
}

// Reads a unit through `selects` (one per database).
void read_unit(ReplayUnit *unit, const std::vector<HeldPair> &parts,
               std::vector<RunSelect> *selects,
               const std::vector<std::unordered_map<int64_t, std::array<double, PATH_BLOCKS>>> &blocks,
               bool with_paths) {
  for (const HeldPair &part : parts) {
    if (!read_runs(&(*selects)[part.db], unit->first, unit->end,
                   with_paths ? &blocks[part.db] : nullptr, &unit->runs, &unit->error)) {
      // The failure is kept in the unit, not reported at once: a reader thread may be ahead of the
      // calling thread, which reports it when the unit's turn comes.
      unit->ok = false;
      return;
    }
  }
  // A pair the shards cut into runs is in several databases: its runs go
  // on in sweep order.
  if (parts.size() > 1) {
    // Each database's rows come ordered by run, so one part needs no sort. Several parts may
    // interleave.
    std::sort(unit->runs.begin(), unit->runs.end(),
              [](const ReplayedRun &a, const ReplayedRun &b) { return a.index < b.index; });
  }
}

// Reader threads, each with connections of its own, read the units ahead of
// the calling thread, at most WINDOW units ahead of it.
class ParallelReaders {
 public:
  // Keeps references and a pointer, so all four containers must outlive the object, and *units
  // must not grow or shrink meanwhile.
  ParallelReaders(const std::vector<RunsDb *> &dbs, std::vector<ReplayUnit> *units,
                  const std::vector<std::vector<HeldPair>> &held,
                  const std::vector<std::unordered_map<int64_t, std::array<double, PATH_BLOCKS>>> &blocks,
                  bool with_paths, unsigned readers)
      : dbs_(dbs), units_(units), held_(held), blocks_(blocks), with_paths_(with_paths),
        window_(4 * static_cast<size_t>(readers)) {
    for (unsigned r = 0; r < readers; ++r) {
      try {
        threads_.emplace_back([this]() { read_units(); });
      } catch (const std::exception &) {
        // Fewer readers read more slowly; none cannot.
        if (threads_.empty()) throw;
        break;
      }
    }
  }
  ~ParallelReaders() {
    {
      // Set under the mutex, so that a reader which has just found nothing to do cannot fall
      // asleep after missing the notice.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_readers_.notify_all();
    for (std::thread &thread : threads_) thread.join();
  }

  // Waits for unit u to be read; the caller then owns it.
  ReplayUnit &take(size_t u) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Readers take units in order but may finish them in any order, hence the wait for this very
    // unit. The caller must release earlier units, or a unit beyond the window is never started.
    unit_read_.wait(lock, [&] { return (*units_)[u].read; });
    return (*units_)[u];
  }

  // The caller is done with unit u: readers may go one further.
  void release(size_t u) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = u + 1;
    }
    wake_readers_.notify_all();
  }

 private:
  void read_units() {
    std::vector<RunSelect> selects;
    std::vector<sqlite3 *> handles;
    std::string open_error;
    for (RunsDb *db : dbs_) {
      sqlite3 *handle = nullptr;
      // SQLITE_OPEN_NOMUTEX drops the connection's own locking, which is enough because this
      // thread alone uses it.
      int opened = sqlite3_open_v2(db->path.c_str(), &handle,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
      // A failed open does not end the thread: it goes on taking units and marks them with this
      // error, so that the calling thread is not left waiting for them.
      if (opened != SQLITE_OK && open_error.empty()) open_error = failure(db->path, handle);
      sqlite3_busy_timeout(handle, 2000);
      handles.push_back(handle);
      selects.push_back({db, handle, nullptr});
    }
    for (;;) {
      size_t u;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_readers_.wait(lock, [&] {
          return stopping_ || (next_ < units_->size() && next_ < released_ + window_);
        });
        if (stopping_ || next_ >= units_->size()) break;
        // Taken under the lock, so each unit goes to one reader; the reading itself then runs
        // without it.
        u = next_++;
      }
      ReplayUnit &unit = (*units_)[u];
      if (open_error.empty()) {
        read_unit(&unit, held_[unit.pair], &selects, blocks_, with_paths_);
      } else {
        unit.ok = false;
        unit.error = open_error;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        unit.read = true;
      }
      unit_read_.notify_all();
    }
    // The statements are finalized first, so that no connection is closed while one of its
    // statements remains.
    selects.clear();
    for (sqlite3 *handle : handles) sqlite3_close_v2(handle);
  }

  const std::vector<RunsDb *> &dbs_;
  std::vector<ReplayUnit> *units_;
  const std::vector<std::vector<HeldPair>> &held_;
  const std::vector<std::unordered_map<int64_t, std::array<double, PATH_BLOCKS>>> &blocks_;
  bool with_paths_;
  size_t window_;
  std::mutex mutex_;
  std::condition_variable wake_readers_, unit_read_;
  // next_ is the first unit no reader has taken, released_ the first the caller has not finished
  // with.
  size_t next_ = 0, released_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Reads the databases' pairs, as read_pairs, and unless only_present checks
// that they hold every run of the grid.
bool read_covering_pairs(const std::vector<RunsDb *> &dbs, const GridValues &values,
                         bool only_present, std::vector<std::vector<HeldPair>> *held,
                         std::string *error) {
  if (!read_pairs(dbs, values, held, error)) return false;
  if (only_present) return true;
  std::vector<uint64_t> missing;
  for (uint64_t p = 0; p < held->size(); ++p) {
    uint64_t runs = 0;
    for (const HeldPair &entry : (*held)[p]) runs += entry.runs;
    // The test for empty matters when a pair has no points: its 0 runs would match although its
    // row is absent.
    if ((*held)[p].empty() || runs != values.points_per_pair) missing.push_back(p);
  }
  if (!missing.empty()) {
    *error = "runs of " + pair_list(missing) + " are missing";
    return false;
  }
  return true;
}

}  // namespace

bool runs_dbs_cover_grid(const std::vector<RunsDb *> &dbs, const GridValues &values,
                         std::string *error) {
  std::vector<std::vector<HeldPair>> held;
  return read_covering_pairs(dbs, values, false, &held, error);
}

// Pairs, coverage and block rows are checked before the first consumer call. A unit that fails to
// read later ends the replay after the calls already made, and without end_sweep.
bool replay_runs_dbs(const std::vector<RunsDb *> &dbs, const GridValues &values, bool with_paths,
                     bool only_present, std::span<const SweepConsumer> consumers,
                     std::string *error, unsigned readers) {
  std::vector<std::vector<HeldPair>> held;
  if (!read_covering_pairs(dbs, values, only_present, &held, error)) return false;
  std::vector<std::unordered_map<int64_t, std::array<double, PATH_BLOCKS>>> blocks(dbs.size());
  for (size_t d = 0; with_paths && d < dbs.size(); ++d) {
    if (!read_blocks(dbs[d], &blocks[d], error)) return false;
  }
  std::vector<ReplayUnit> units = units_of(held, values.points_per_pair);
  // Declared after units, held and blocks, so it is destroyed before them: any return joins the
  // readers while what they refer to still exists.
  std::unique_ptr<ParallelReaders> readers_ahead;
  std::vector<RunSelect> own;
  if (readers > 1 && units.size() > 1) {
    readers_ahead = std::make_unique<ParallelReaders>(dbs, &units, held, blocks, with_paths,
                                                      readers);
  } else {
    for (RunsDb *db : dbs) own.push_back({db, db->handle, nullptr});
  }
  for (size_t u = 0; u < units.size(); ++u) {
    ReplayUnit *unit = &units[u];
    if (readers_ahead != nullptr) {
      unit = &readers_ahead->take(u);
    } else {
      read_unit(unit, held[unit->pair], &own, blocks, with_paths);
    }
    if (!unit->ok) {
      *error = unit->error;
      return false;
    }
    uint64_t p = unit->pair;
    uint64_t first = p * values.points_per_pair;
    // Only a pair's first piece announces it. The later pieces of a long pair just add runs.
    if (unit->first == first) {
      const HeldPair &entry = held[p][0];
      SweepPair pair = {p, entry.t_small, entry.t_large, entry.notable, ""};
      append_notable_text(&pair.notable_text, pair.notable);
      for (const SweepConsumer &c : consumers) c.begin_pair(c.context, pair);
    }
    for (const ReplayedRun &replayed : unit->runs) {
      // The database stores no parameters; they follow from the run's place in its pair. With 2
      // points per pair, run 9 of pair 4 is point 9 - 8 = 1.
      StrategyParams params = grid_point(values, p, replayed.index - first);
      SweepRun run = {replayed.index, &params, &replayed.account, replayed.reported,
                      with_paths ? &replayed.path : nullptr};
      for (const SweepConsumer &c : consumers) c.end_run(c.context, run);
    }
    // clear() would keep the capacity, and the memory of the whole sweep would pile up in units.
    // Freed before release, so that the readers' window bounds it.
    std::vector<ReplayedRun>().swap(unit->runs);
    if (readers_ahead != nullptr) readers_ahead->release(u);
  }
  for (const SweepConsumer &c : consumers) c.end_sweep(c.context);
  return true;
}

// Three good outcomes: no row leaves *held false, a row with a NULL run sets *held but not
// choice->found, and a row with a run sets both.
bool window_choice(const RunsDb *db, uint32_t window, RunsDbChoice *choice, bool *held,
                   std::string *error) {
  *held = false;
  Statement select =
      prepare(db->handle, "SELECT run, net_profit, nan_bits FROM window_choices WHERE window = ?");
  auto damaged = [&](const std::string &what) {
    *error = db->path + ": damaged: " + what;
    return false;
  };
  if (select == nullptr) return damaged(sqlite3_errmsg(db->handle));
  sqlite3_bind_int64(select.get(), 1, window);
  sqlite3_stmt *s = select.get();
  int step = sqlite3_step(s);
  if (step == SQLITE_DONE) return true;
  if (step != SQLITE_ROW) return damaged(sqlite3_errmsg(db->handle));
  *held = true;
  *choice = {false, 0, 0.0};
  if (sqlite3_column_type(s, 0) == SQLITE_NULL) return true;
  int64_t run = sqlite3_column_int64(s, 0);
  const auto *nan_bits = static_cast<const unsigned char *>(sqlite3_column_blob(s, 2));
  size_t nan_size = static_cast<size_t>(sqlite3_column_bytes(s, 2));
  size_t nan_used = 0;
  std::string name = "the in-sample choice of window " + std::to_string(window);
  // The stored run is already an index into the grid, so no window offset is taken off as it is
  // for the keys of runs.
  if (run < 0 || static_cast<uint64_t>(run) >= db->identity.runs) {
    return damaged(name + " is not a run of the grid");
  }
  if (!column_exact(s, 1, nan_bits, nan_size, &nan_used, &choice->net_profit)) {
    return damaged("the NaN bits of " + name);
  }
  choice->found = true;
  choice->run = static_cast<uint64_t>(run);
  return true;
}
