// Opening, identity and closing of results databases; how identities
// differ is runs_db_identity.cc, writing runs_db_writer.cc, replay
// runs_db_replay.cc.
#include "results/runs_db.h"
#include "results/runs_db_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "results/html_text.h"

namespace runs_db_store {

// How long a statement waits for another connection's lock.
constexpr int BUSY_WAIT_MS = 2000;

// Indexed by a file's position in the identity: position 0 gets the first name, 1 the second. Both
// the role column and the names shown in messages come from here, so the order must stay as it is.
const char *const ROLES[2] = {"learning", "trading"};

// In runs_view, point is found from the stored points_per_pair: with 3 points a pair, run 7 of
// pair 2 is point 7 - 2 * 3 = 1. The LEFT JOIN keeps a run whose block has no row in path_blocks,
// with NULL block_equities; a run without its pair's row drops out of the view.
const char SCHEMA[] = R"(
CREATE TABLE meta (key TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE input_files (position INTEGER PRIMARY KEY, role TEXT NOT NULL, name TEXT NOT NULL,
                          size INTEGER NOT NULL, sha256 TEXT NOT NULL);
CREATE TABLE pairs (pair INTEGER PRIMARY KEY, t_small, t_large, notable BLOB NOT NULL);
CREATE TABLE path_blocks (id INTEGER PRIMARY KEY, equities BLOB NOT NULL);
CREATE TABLE runs (run INTEGER PRIMARY KEY, pair INTEGER NOT NULL,
                   balance, equity, min_equity, max_equity, drawdown, max_drawdown,
                   gross_profit, gross_loss, trades INTEGER NOT NULL,
                   reported INTEGER NOT NULL, stopped_out INTEGER NOT NULL,
                   return_sum, return_sum2, return_sum3, return_sum4,
                   block INTEGER NOT NULL, nan_bits BLOB);
CREATE TABLE window_choices (window INTEGER PRIMARY KEY, run INTEGER, net_profit, nan_bits BLOB);
CREATE VIEW runs_view AS
SELECT runs.run, runs.pair,
       runs.run - runs.pair * (SELECT value FROM meta WHERE key = 'points_per_pair') AS point,
       pairs.t_small, pairs.t_large,
       CAST(runs.balance AS REAL) AS balance, CAST(runs.equity AS REAL) AS equity,
       CAST(runs.min_equity AS REAL) AS min_equity, CAST(runs.max_equity AS REAL) AS max_equity,
       CAST(runs.drawdown AS REAL) AS drawdown, CAST(runs.max_drawdown AS REAL) AS max_drawdown,
       CAST(runs.gross_profit AS REAL) AS gross_profit,
       CAST(runs.gross_loss AS REAL) AS gross_loss,
       CAST(runs.gross_profit AS REAL) - CAST(runs.gross_loss AS REAL) AS net_profit,
       runs.trades, runs.reported, runs.stopped_out,
       CAST(runs.return_sum AS REAL) AS return_sum, CAST(runs.return_sum2 AS REAL) AS return_sum2,
       CAST(runs.return_sum3 AS REAL) AS return_sum3, CAST(runs.return_sum4 AS REAL) AS return_sum4,
       path_blocks.equities AS block_equities
FROM runs JOIN pairs USING (pair) LEFT JOIN path_blocks ON path_blocks.id = runs.block;
)";

// --- Opening ---------------------------------------------------------------

bool valid_grid(const SweepIdentity &identity) {
  // Run numbers are stored as SQLite integers, which are signed 64-bit, so a larger count could
  // not be bound without changing its sign.
  if (identity.runs > static_cast<uint64_t>(INT64_MAX)) return false;
  // A grid without pairs may hold no runs. Answering here also keeps the remainder below from
  // dividing by zero.
  if (identity.pairs == 0) return identity.runs == 0;
  return identity.runs % identity.pairs == 0;
}

// The division is exact only for a grid that valid_grid accepts: 12 runs in 4 pairs give 3.
uint64_t points_per_pair(const SweepIdentity &identity) {
  return identity.pairs == 0 ? 0 : identity.runs / identity.pairs;
}

// Window numbers start at 1, so windows 0 and 1 both begin at key 0. With 4 pairs a window, window
// 3 begins at (3 - 1) * 4 = 8.
uint64_t window_first_pair(const RunsDb *db) {
  return db->window == 0 ? 0 : (db->window - 1) * db->identity.pairs;
}

// The same shift for run keys: with 12 runs a window, window 3 begins at run key 24.
uint64_t window_first_run(const RunsDb *db) {
  return db->window == 0 ? 0 : (db->window - 1) * db->identity.runs;
}

// The file made at a fresh name beside path, whole, then moved to path
// unless something is there by then. Returns false with *error on failure;
// *made tells whether this call's file is now at path.
bool create_runs_db(const std::string &path, const SweepIdentity &identity, uint32_t shard,
                    bool *made, std::string *error) {
  // A fresh name of this process (mkstemp would make the file private
  // rather than as the umask allows).
  static std::atomic<unsigned> attempt = 0;
  std::string temp;
  int fd = -1;
  // A name already taken moves on to the next number, for at most 100 tries; another error, such
  // as a missing directory, ends the loop at once, as a new name would not help.
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    // The process id keeps processes apart and the counter keeps calls within one process apart.
    // Standing in path's own directory, the file can be renamed into place without crossing file
    // systems.
    temp = path + ".new-" + std::to_string(getpid()) + "-" + std::to_string(attempt++);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  // The descriptor was needed just to claim the name with O_EXCL. SQLite opens the empty file
  // itself and takes it as a new database.
  close(fd);
  sqlite3 *handle = nullptr;
  bool ok = sqlite3_open_v2(temp.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  ok = ok &&
       exec(handle, ("PRAGMA application_id = " + std::to_string(RUNS_DB_APPLICATION_ID)).c_str());
  // The tables and the identity's rows go into one transaction, committed below once the last row
  // is in.
  ok = ok && exec(handle, "BEGIN") && exec(handle, SCHEMA);
  if (ok) {
    Statement meta = prepare(handle, "INSERT INTO meta (key, value) VALUES (?, ?)");
    // The two lambdas share the statement and ok: after a first failure ok stays false and later
    // calls no longer step, so the calls below need no checks of their own. The reset readies the
    // statement for the next key.
    auto text = [&](const char *key, const std::string &value) {
      sqlite3_bind_text(meta.get(), 1, key, -1, SQLITE_STATIC);
      bind_text(meta.get(), 2, value);
      ok = ok && sqlite3_step(meta.get()) == SQLITE_DONE;
      sqlite3_reset(meta.get());
    };
    auto number = [&](const char *key, uint64_t value) {
      sqlite3_bind_text(meta.get(), 1, key, -1, SQLITE_STATIC);
      sqlite3_bind_int64(meta.get(), 2, static_cast<int64_t>(value));
      ok = ok && sqlite3_step(meta.get()) == SQLITE_DONE;
      sqlite3_reset(meta.get());
    };
    // Must stand before the first number or text call, since those carry ok on from here.
    ok = meta != nullptr;
    number("schema_version", RUNS_DB_SCHEMA_VERSION);
    text("version", identity.version);
    text("time_zone", identity.time_zone);
    text("settings", identity.settings);
    number("runs", identity.runs);
    number("pairs", identity.pairs);
    number("points_per_pair", points_per_pair(identity));
    number("shard_count", identity.shard_count);
    number("shard", shard);
    // The key is left out for a single sweep, and load_identity reads its absence as an empty
    // walk_forward.
    if (!identity.walk_forward.empty()) text("walk_forward", identity.walk_forward);
    Statement file = prepare(
        handle,
        "INSERT INTO input_files (position, role, name, size, sha256) VALUES (?, ?, ?, ?, ?)");
    ok = ok && file != nullptr;
    for (size_t i = 0; ok && i < identity.files.size(); ++i) {
      const InputFile &f = identity.files[i];
      // Files past the first two have no name in ROLES and are stored with the role "input".
      std::string role = i < 2 ? ROLES[i] : "input";
      sqlite3_bind_int64(file.get(), 1, static_cast<int64_t>(i));
      bind_text(file.get(), 2, role);
      bind_text(file.get(), 3, f.name);
      sqlite3_bind_int64(file.get(), 4, static_cast<int64_t>(f.size));
      bind_text(file.get(), 5, f.sha256);
      ok = sqlite3_step(file.get()) == SQLITE_DONE;
      sqlite3_reset(file.get());
    }
  }
  ok = ok && exec(handle, "COMMIT");
  // The message is taken before the handle is closed, because SQLite's error text belongs to the
  // connection.
  if (!ok) *error = failure(path, handle);
  // The close stands first in the expression so that it runs even after a failure; a failed close
  // also keeps the file from being moved into place.
  ok = sqlite3_close_v2(handle) == SQLITE_OK && ok;
  *made = false;
  if (ok) {
    // RENAME_NOREPLACE makes the check and the move one step. EEXIST means that another process
    // put a file at path first: that is no error here, so ok stays true with *made false, and the
    // caller opens the file that is there.
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      *made = true;
    } else if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the flag: the plain move, as a last resort.
      *made = rename(temp.c_str(), path.c_str()) == 0;
      if (!*made) *error = path + ": " + strerror(errno);
      ok = *made;
    } else if (errno != EEXIST) {
      *error = path + ": " + strerror(errno);
      ok = false;
    }
  }
  // The temporary name is still in use after a failure or a lost race. A transaction cut short may
  // have left a rollback journal beside it, so that goes too.
  if (!*made) {
    unlink(temp.c_str());
    unlink((temp + "-journal").c_str());
  }
  return ok;
}

// Used for files that are something else altogether; a file of the right kind that cannot be read
// whole is reported as "damaged" instead.
std::string not_ours(const std::string &path, const std::string &why) {
  return path + ": not a patternsweep results database (" + why + ")";
}

// Reads meta and input_files into *identity and *shard.
bool load_identity(sqlite3 *handle, const std::string &path, SweepIdentity *identity,
                   uint32_t *shard, std::string *error) {
  Statement meta = prepare(handle, "SELECT key, value FROM meta");
  if (meta == nullptr) {
    *error = path + ": damaged: " + sqlite3_errmsg(handle);
    return false;
  }
  // Each key maps to its value's SQLite type and its text. Collecting the whole table first lets
  // the keys be checked in a fixed order, whatever order the rows come in.
  std::map<std::string, std::pair<int, std::string>> values;
  int step;
  while ((step = sqlite3_step(meta.get())) == SQLITE_ROW) {
    // The type is asked for before the value is read as text, as a conversion to text can change
    // what sqlite3_column_type reports.
    int type = sqlite3_column_type(meta.get(), 1);
    values[column_string(meta.get(), 0)] = {type, column_string(meta.get(), 1)};
  }
  // The loop also ends on a read error, which must not pass for a table that merely has fewer
  // keys.
  if (step != SQLITE_DONE) {
    *error = path + ": damaged: " + sqlite3_errmsg(handle);
    return false;
  }
  // Returns false so that the lambdas below can report and fail in one return statement.
  auto lacks = [&](const char *key) {
    *error = path + ": damaged: its meta table lacks " + key;
    return false;
  };
  auto text = [&](const char *key, std::string *out) {
    auto found = values.find(key);
    if (found == values.end() || found->second.first != SQLITE_TEXT) return lacks(key);
    *out = found->second.second;
    return true;
  };
  auto number = [&](const char *key, uint64_t *out) {
    auto found = values.find(key);
    // A value of the wrong type counts as a lacking key, so the text "12" is not taken for the
    // number 12.
    if (found == values.end() || found->second.first != SQLITE_INTEGER) return lacks(key);
    *out = strtoull(found->second.second.c_str(), nullptr, 10);
    return true;
  };
  uint64_t version = 0;
  // The version is judged before the other keys are asked for: a database of another schema may
  // lack some of them, and should be reported by its version rather than as damaged.
  if (!number("schema_version", &version)) return false;
  if (version != static_cast<uint64_t>(RUNS_DB_SCHEMA_VERSION)) {
    *error = path + ": written with schema version " + std::to_string(version) +
             ", which this patternsweep does not read (it reads version " +
             std::to_string(RUNS_DB_SCHEMA_VERSION) + ")";
    return false;
  }
  uint64_t shard_count = 0, shard_number = 0, points = 0;
  if (!text("version", &identity->version) || !text("time_zone", &identity->time_zone) ||
      !text("settings", &identity->settings) || !number("runs", &identity->runs) ||
      !number("pairs", &identity->pairs) || !number("points_per_pair", &points) ||
      !number("shard_count", &shard_count) || !number("shard", &shard_number)) {
    return false;
  }
  identity->shard_count = static_cast<uint32_t>(shard_count);
  *shard = static_cast<uint32_t>(shard_number);
  // A database of one sweep has no walk_forward key.
  identity->walk_forward.clear();
  // The key may be absent, but if it is there it must be text like the others.
  if (values.count("walk_forward") > 0 && !text("walk_forward", &identity->walk_forward)) {
    return false;
  }
  // A negative runs value is caught here as well: strtoull turns "-1" into 2^64 - 1, which is
  // above valid_grid's limit. The stored points_per_pair must equal the computed one because
  // runs_view works from the stored one.
  if (!valid_grid(*identity) || points != points_per_pair(*identity)) {
    *error = path + ": damaged: its grid's size is not whole pairs";
    return false;
  }
  // The order matters because identity_difference compares files by their index. The role is not
  // loaded, since the position already implies it.
  Statement files = prepare(handle, "SELECT name, size, sha256 FROM input_files ORDER BY position");
  if (files == nullptr) {
    *error = path + ": damaged: " + sqlite3_errmsg(handle);
    return false;
  }
  identity->files.clear();
  while ((step = sqlite3_step(files.get())) == SQLITE_ROW) {
    identity->files.push_back({column_string(files.get(), 0),
                               static_cast<uint64_t>(sqlite3_column_int64(files.get(), 1)),
                               column_string(files.get(), 2)});
  }
  // Without this check a read error would leave a shorter file list that looks like a different
  // sweep.
  if (step != SQLITE_DONE) {
    *error = path + ": damaged: " + sqlite3_errmsg(handle);
    return false;
  }
  return true;
}

// An SQLite file is whole pages of the size its header gives; a file cut
// elsewhere is refused before SQLite reads it (which takes the missing end
// of a header for zeros).
bool whole_pages(const std::string &path, uint64_t size, std::string *error) {
  // The array's size counts the closing zero byte, 16 bytes in all, which is exactly how an SQLite
  // header begins.
  static const char MAGIC[] = "SQLite format 3";
  unsigned char header[100] = {};
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  size_t got = fread(header, 1, sizeof header, file);
  fclose(file);
  // Anything without the SQLite header passes, even a file of 10 bytes, so that open_existing can
  // refuse it as not a database rather than as truncated.
  if (got < sizeof MAGIC || memcmp(header, MAGIC, sizeof MAGIC) != 0) return true;
  // The page size is two bytes, high byte first: 0x10 0x00 is 4096. A file that ends before them
  // gives 0, which the checks below take as too short.
  uint64_t page = got < 18 ? 0 : (header[16] << 8 | header[17]);
  // 65536 does not fit in two bytes, and the SQLite format writes it as 1.
  if (page == 1) page = 65536;
  // With pages of 4096 bytes, a file of 8192 passes as two pages, while one of 10000 leaves 1808
  // over and is refused.
  if (got == sizeof header && page >= 512 && size % page == 0) return true;
  std::string text = path + ": damaged: truncated (";
  append_count(&text, size);
  if (page < 512) {
    text += size == 1 ? " byte, less than a header" : " bytes, less than a header";
  } else {
    text += size == 1 ? " byte is" : " bytes are";
    text += " not whole pages of ";
    append_count(&text, page);
    text += " bytes";
  }
  *error = text + ")";
  return false;
}

// Opens an existing file and accepts it only as a whole database of this
// schema, its identity loaded.
RunsDb *open_existing(const std::string &path, bool writable, std::string *error) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    *error = path + ": " + strerror(errno);
    return nullptr;
  }
  // A directory is told apart from other irregular files to give the system's usual message for
  // it.
  if (S_ISDIR(status.st_mode)) {
    *error = path + ": " + strerror(EISDIR);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = not_ours(path, "not a regular file");
    return nullptr;
  }
  // SQLite would open an empty file as a new database without tables, so it has to be refused
  // before that.
  if (status.st_size == 0) {
    *error = not_ours(path, "the file is empty");
    return nullptr;
  }
  // SQLite may quietly open a file read-only when writing is not permitted. Asking first turns
  // that into a clear error here instead of a failed write later.
  if (access(path.c_str(), writable ? R_OK | W_OK : R_OK) != 0) {
    *error = path + ": " + strerror(errno);
    return nullptr;
  }
  if (!whole_pages(path, static_cast<uint64_t>(status.st_size), error)) return nullptr;
  sqlite3 *handle = nullptr;
  // A connection is used on one thread at a time: it needs no mutex.
  int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
    *error = failure(path, handle);
    sqlite3_close_v2(handle);
    return nullptr;
  }
  sqlite3_busy_timeout(handle, BUSY_WAIT_MS);
  // Statements in the blocks below are still alive when this closes the handle. sqlite3_close_v2
  // allows that and frees the connection once the last of them is finalized. Messages are built
  // before the call, while the handle's error text is still valid.
  auto refuse = [&](const std::string &message) {
    *error = message;
    sqlite3_close_v2(handle);
    return nullptr;
  };
  {
    // Opening a connection does not yet read the file, so this first statement is where a file
    // that is not a database shows itself. It comes before the longer check, which would be wasted
    // on another program's file.
    Statement id = prepare(handle, "PRAGMA application_id");
    int step = id == nullptr ? sqlite3_errcode(handle) : sqlite3_step(id.get());
    if (step != SQLITE_ROW) {
      // The mask reduces an extended result code to its primary one.
      if ((sqlite3_errcode(handle) & 0xFF) == SQLITE_NOTADB) {
        return refuse(not_ours(path, sqlite3_errmsg(handle)));
      }
      return refuse(path + ": damaged: " + sqlite3_errmsg(handle));
    }
    if (sqlite3_column_int(id.get(), 0) != RUNS_DB_APPLICATION_ID) {
      return refuse(not_ours(path, "an SQLite database of another program"));
    }
  }
  {
    // The argument stops the check at its first finding, as the message shows just one. A sound
    // database gives the single row "ok".
    Statement check = prepare(handle, "PRAGMA quick_check(1)");
    int step = check == nullptr ? sqlite3_errcode(handle) : sqlite3_step(check.get());
    if (step != SQLITE_ROW) return refuse(path + ": damaged: " + sqlite3_errmsg(handle));
    const char *verdict = reinterpret_cast<const char *>(sqlite3_column_text(check.get(), 0));
    std::string text = verdict == nullptr ? "" : verdict;
    if (text != "ok") {
      // Its first finding, without the name of the schema it is in.
      const std::string schema_line = "*** in database main ***\n";
      if (text.starts_with(schema_line)) text.erase(0, schema_line.size());
      text = text.substr(0, text.find('\n'));
      std::string message = path + ": damaged: ";
      append_shown(&message, text);
      return refuse(message);
    }
  }
  // From here the handle belongs to the RunsDb, so a failure goes through close_runs_db. Its
  // writable flag is still unset even for a writable open, so closing a refused database does not
  // touch its journal mode.
  auto *db = new RunsDb{handle, path, {}, 1, false, nullptr, false, 0, 0};
  if (!load_identity(handle, path, &db->identity, &db->shard, error)) {
    close_runs_db(db);
    return nullptr;
  }
  return db;
}

// The writable database's lasting write transaction, begun again after
// each commit, keeps a second writer out.
bool begin_write(RunsDb *db) { return exec(db->handle, "BEGIN IMMEDIATE"); }

}  // namespace runs_db_store

using namespace runs_db_store;

// --- Opening ---------------------------------------------------------------

RunsDb *open_runs_db(const std::string &path, const SweepIdentity &identity, uint32_t shard,
                     std::string *error) {
  if (shard >= identity.shard_count) {
    *error = path + ": shard " + shard_text(shard, identity.shard_count) + " does not exist";
    return nullptr;
  }
  if (!valid_grid(identity)) {
    *error = path + ": the grid's size is not whole pairs";
    return nullptr;
  }
  struct stat status;
  // A file that cannot be examined for another reason than its absence is an error, not a cause to
  // create one.
  if (stat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      *error = path + ": " + strerror(errno);
      return nullptr;
    }
    bool made = false;
    if (!create_runs_db(path, identity, shard, &made, error)) return nullptr;
  }
  // A file just created goes through the same checks as an old one. That also covers a file
  // another process put at path in the meantime, which may belong to a different sweep.
  RunsDb *db = open_existing(path, true, error);
  if (db == nullptr) return nullptr;
  std::string difference = identity_difference(identity, db->identity);
  // Compared before the switch to WAL and the write lock, so a database of another sweep is closed
  // without having been written to.
  if (!difference.empty() || db->shard != shard) {
    std::string shard_part;
    if (db->shard != shard) {
      shard_part = "the shard differs (" + shard_text(shard, identity.shard_count) + " against " +
                   shard_text(db->shard, db->identity.shard_count) + ")";
    }
    *error =
        path +
        (difference.empty() ? ": another shard's database: " : ": another sweep's database: ") +
        difference + (difference.empty() || shard_part.empty() ? "" : "; ") + shard_part;
    close_runs_db(db);
    return nullptr;
  }
  // WAL: a commit appends to the log and needs no sync (only checkpoints
  // sync), and a process killed at any moment leaves the last commit whole.
  Statement mode = prepare(db->handle, "PRAGMA journal_mode = WAL");
  bool ok = mode != nullptr && sqlite3_step(mode.get()) == SQLITE_ROW;
  // Released before going on, as a statement left standing at its row stays active on the
  // connection.
  mode.reset();
  ok = ok && exec(db->handle, "PRAGMA synchronous = NORMAL");
  if (!ok) {
    *error = failure(path, db->handle);
    close_runs_db(db);
    return nullptr;
  }
  // Another writer holds its lock but for moments between its pairs: no
  // wait tells it apart.
  sqlite3_busy_timeout(db->handle, 0);
  // With the timeout at 0 a held lock fails at once. The normal wait is restored right after, for
  // the statements that follow.
  bool locked = begin_write(db);
  sqlite3_busy_timeout(db->handle, BUSY_WAIT_MS);
  if (!locked) {
    int code = sqlite3_errcode(db->handle) & 0xFF;
    *error = code == SQLITE_BUSY ? path + ": another process is writing this database"
                                 : failure(path, db->handle);
    close_runs_db(db);
    return nullptr;
  }
  // Set once the lock is held: from now on close_runs_db has a transaction to roll back and a
  // journal mode to restore.
  db->writable = true;
  return db;
}

RunsDb *read_runs_db(const std::string &path, std::string *error) {
  return open_existing(path, false, error);
}

// The references returned here and by runs_db_path point into db and end with close_runs_db.
const SweepIdentity &runs_db_identity(const RunsDb *db) { return db->identity; }
uint32_t runs_db_shard(const RunsDb *db) { return db->shard; }
const std::string &runs_db_path(const RunsDb *db) { return db->path; }

void close_runs_db(RunsDb *db) {
  // The writer works on this handle, so it has to end before the rollback and the close.
  if (db->writer != nullptr) finish_writer(db->writer);
  if (db->writable) {
    // The lasting transaction is normally still open here. SQLite does not change the journal mode
    // inside a transaction, so it must end first.
    if (!sqlite3_get_autocommit(db->handle)) exec(db->handle, "ROLLBACK");
    // At rest the database is one file again; another connection open on
    // it keeps it in WAL mode, which is as valid, and is not waited for.
    sqlite3_busy_timeout(db->handle, 0);
    exec(db->handle, "PRAGMA journal_mode = DELETE");
  }
  sqlite3_close_v2(db->handle);
  delete db;
}

// Just changes which keys later calls work on; nothing is read or written here.
void set_runs_db_window(RunsDb *db, uint32_t window) { db->window = window; }

std::vector<uint64_t> completed_pairs(const RunsDb *db) {
  std::vector<uint64_t> pairs;
  uint64_t first = window_first_pair(db);
  // The range is half open: window 3 with 4 pairs reads keys 8 to 11, returned as pairs 0 to 3.
  Statement select =
      prepare(db->handle, "SELECT pair FROM pairs WHERE pair >= ? AND pair < ? ORDER BY pair");
  // A failed query gives an empty list, which looks the same to the caller as a window without
  // pairs.
  if (select == nullptr) return pairs;
  sqlite3_bind_int64(select.get(), 1, static_cast<int64_t>(first));
  sqlite3_bind_int64(select.get(), 2, static_cast<int64_t>(first + db->identity.pairs));
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    uint64_t pair = static_cast<uint64_t>(sqlite3_column_int64(select.get(), 0));
    // A connection sees its own uncommitted rows, so a pair still being written could show up in
    // the result and is skipped. pending_pair is the grid's number, hence the added first.
    if (!(db->pair_pending && pair == first + db->pending_pair)) pairs.push_back(pair - first);
  }
  return pairs;
}

