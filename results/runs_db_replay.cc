// Replay of results databases: their pairs and runs, merged in sweep
// order, to a sweep's consumers.
#include "results/runs_db.h"
#include "results/runs_db_store.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

using namespace runs_db_store;

namespace {

struct HeldPair {
  size_t db;  // index into the list of databases
  double t_small;
  double t_large;
  std::vector<NotableContext> notable;
  uint64_t runs;  // of its runs the database holds
};

// "pair 3", "pairs 3 and 7", "pairs 3, 7 and 12", at most ten then
// "and N more".
std::string pair_list(const std::vector<uint64_t> &pairs) {
  constexpr size_t MOST = 10;
  std::string text = pairs.size() == 1 ? "pair " : "pairs ";
  size_t shown = std::min(pairs.size(), MOST);
  for (size_t i = 0; i < shown; ++i) {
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
    if (db->identity.pairs != pairs || db->identity.runs != pairs * points) {
      std::string text = db->path + ": the grid's size differs (";
      append_grid(&text, pairs * points, pairs);
      text += " against ";
      append_grid(&text, db->identity.runs, db->identity.pairs);
      *error = text + ")";
      return false;
    }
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
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
      int64_t pair = sqlite3_column_int64(select.get(), 0) - first_pair;
      std::string name = "pair " + std::to_string(pair);
      if (pair < 0 || static_cast<uint64_t>(pair) >= pairs) {
        return damaged(name + " is beyond the grid");
      }
      const auto *bytes = static_cast<const char *>(sqlite3_column_blob(select.get(), 3));
      size_t size = static_cast<size_t>(sqlite3_column_bytes(select.get(), 3));
      HeldPair entry = {
          d, sqlite3_column_double(select.get(), 1), sqlite3_column_double(select.get(), 2), {}, 0};
      if (!notable_of_bytes(reinterpret_cast<const unsigned char *>(bytes), size, &entry.notable)) {
        return damaged("the notable contexts of " + name);
      }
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
      if (run < 0 || points == 0 ||
          static_cast<uint64_t>(run) / points != static_cast<uint64_t>(pair) ||
          static_cast<uint64_t>(pair) >= pairs) {
        return damaged("run " + std::to_string(run) + " is not of pair " + std::to_string(pair));
      }
      std::vector<HeldPair> &entries = (*held)[pair];
      if (!entries.empty() && entries.back().db == d) entries.back().runs += 1;
    }
    if (step != SQLITE_DONE) return damaged(sqlite3_errmsg(db->handle));
  }
  // Databases of distinct shards hold distinct runs: each holds its own
  // shard's alone. Where shards take whole pairs, a pair is in one database.
  for (size_t d = 0; d < dbs.size(); ++d) {
    for (size_t e = 0; e < d; ++e) {
      if (dbs[d]->shard == dbs[e]->shard) {
        *error = dbs[e]->path + " and " + dbs[d]->path + " are both shard " +
                 shard_text(dbs[d]->shard, dbs[d]->identity.shard_count);
        return false;
      }
    }
  }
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
  Statement select = prepare(db->handle, "SELECT id, equities FROM path_blocks");
  if (select == nullptr) {
    *error = db->path + ": damaged: " + sqlite3_errmsg(db->handle);
    return false;
  }
  int step;
  while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
    const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(select.get(), 1));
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

// Adds the runs of one pair, as the database holds them, to *runs.
bool read_pair_runs(const RunsDb *db, uint64_t pair, const GridValues &values,
                    const std::unordered_map<int64_t, std::array<double, PATH_BLOCKS>> *blocks,
                    std::vector<ReplayedRun> *runs, std::string *error) {
  Statement select = prepare(
      db->handle,
      "SELECT run, balance, equity, min_equity, max_equity, drawdown, max_drawdown, gross_profit, "
      "gross_loss, trades, reported, stopped_out, return_sum, return_sum2, return_sum3, "
      "return_sum4, block, nan_bits FROM runs WHERE run >= ? AND run < ? ORDER BY run");
  auto damaged = [&](const std::string &what) {
    *error = db->path + ": damaged: " + what;
    return false;
  };
  if (select == nullptr) return damaged(sqlite3_errmsg(db->handle));
  uint64_t key = window_first_run(db);
  uint64_t first = key + pair * values.points_per_pair;
  sqlite3_bind_int64(select.get(), 1, static_cast<int64_t>(first));
  sqlite3_bind_int64(select.get(), 2, static_cast<int64_t>(first + values.points_per_pair));
  sqlite3_stmt *s = select.get();
  int step;
  while ((step = sqlite3_step(s)) == SQLITE_ROW) {
    uint64_t index = static_cast<uint64_t>(sqlite3_column_int64(s, 0)) - key;
    const auto *nan_bits = static_cast<const unsigned char *>(sqlite3_column_blob(s, 17));
    size_t nan_size = static_cast<size_t>(sqlite3_column_bytes(s, 17));
    size_t nan_used = 0;
    Account account;
    RunPath path = {};
    double *targets[RUN_DOUBLES] = {
        &account.balance,  &account.equity,       &account.min_equity,   &account.max_equity,
        &account.drawdown, &account.max_drawdown, &account.gross_profit, &account.gross_loss,
        &path.return_sum,  &path.return_sum2,     &path.return_sum3,     &path.return_sum4};
    const int columns[RUN_DOUBLES] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15};
    for (int i = 0; i < RUN_DOUBLES; ++i) {
      if (!column_exact(s, columns[i], nan_bits, nan_size, &nan_used, targets[i])) {
        return damaged("the NaN bits of run " + std::to_string(index));
      }
    }
    account.trades = static_cast<uint32_t>(sqlite3_column_int64(s, 9));
    bool reported = sqlite3_column_int(s, 10) != 0;
    account.stopped_out = sqlite3_column_int(s, 11) != 0;
    if (blocks != nullptr) {
      auto found = blocks->find(sqlite3_column_int64(s, 16));
      if (found == blocks->end()) return damaged("the block row of run " + std::to_string(index));
      std::copy(found->second.begin(), found->second.end(), path.block_equity);
    }
    runs->push_back({index, account, path, reported});
  }
  if (step != SQLITE_DONE) return damaged(sqlite3_errmsg(db->handle));
  return true;
}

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

bool replay_runs_dbs(const std::vector<RunsDb *> &dbs, const GridValues &values, bool with_paths,
                     bool only_present, std::span<const SweepConsumer> consumers,
                     std::string *error) {
  std::vector<std::vector<HeldPair>> held;
  if (!read_covering_pairs(dbs, values, only_present, &held, error)) return false;
  std::vector<std::unordered_map<int64_t, std::array<double, PATH_BLOCKS>>> blocks(dbs.size());
  for (size_t d = 0; with_paths && d < dbs.size(); ++d) {
    if (!read_blocks(dbs[d], &blocks[d], error)) return false;
  }
  for (uint64_t p = 0; p < held.size(); ++p) {
    if (held[p].empty()) continue;
    const HeldPair &entry = held[p][0];
    SweepPair pair = {p, entry.t_small, entry.t_large, entry.notable, ""};
    append_notable_text(&pair.notable_text, pair.notable);
    for (const SweepConsumer &c : consumers) c.begin_pair(c.context, pair);
    // A pair the shards cut into runs is in several databases: its runs go
    // on in sweep order.
    std::vector<ReplayedRun> runs;
    for (const HeldPair &part : held[p]) {
      if (!read_pair_runs(dbs[part.db], p, values, with_paths ? &blocks[part.db] : nullptr,
                          &runs, error)) {
        return false;
      }
    }
    if (held[p].size() > 1) {
      std::sort(runs.begin(), runs.end(),
                [](const ReplayedRun &a, const ReplayedRun &b) { return a.index < b.index; });
    }
    uint64_t first = p * values.points_per_pair;
    for (const ReplayedRun &replayed : runs) {
      StrategyParams params = grid_point(values, p, replayed.index - first);
      SweepRun run = {replayed.index, &params, &replayed.account, replayed.reported,
                      with_paths ? &replayed.path : nullptr};
      for (const SweepConsumer &c : consumers) c.end_run(c.context, run);
    }
  }
  for (const SweepConsumer &c : consumers) c.end_sweep(c.context);
  return true;
}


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
