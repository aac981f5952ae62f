#include "results/runs_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "results/html_text.h"
#include "stats/notable_contexts.h"
#include "sweep/shards.h"

struct RunsDb {
  sqlite3 *handle;
  std::string path;
  SweepIdentity identity;
  uint32_t shard;
  bool writable;
  RunsDbWriter *writer;  // when one is alive
  bool pair_pending;     // the writer has a pair in the open transaction
  uint64_t pending_pair;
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

namespace {

// The 12 double columns of runs, in order: the account's 8, the path's 4.
constexpr int RUN_DOUBLES = 12;

// How long a statement waits for another connection's lock.
constexpr int BUSY_WAIT_MS = 2000;

const char *const ROLES[] = {"learning", "trading"};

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

// --- Bytes -----------------------------------------------------------------

void append_u64(std::string *out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

void append_double_bits(std::string *out, double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  append_u64(out, bits);
}

uint64_t read_u64(const unsigned char *bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

double read_double(const unsigned char *bytes) {
  uint64_t bits = read_u64(bytes);
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// An unsigned LEB128 number: 7 bits a byte, low first, the high bit set
// on every byte but the last.
void append_varint(std::string *out, uint32_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

bool read_varint(const unsigned char **at, const unsigned char *end, uint32_t *value) {
  *value = 0;
  for (int shift = 0; shift < 35 && *at < end; shift += 7) {
    unsigned char byte = *(*at)++;
    *value |= static_cast<uint32_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

void append_notable_bytes(std::string *out, const std::vector<NotableContext> &notable) {
  for (const NotableContext &c : notable) {
    for (int field : {c.weekday, c.hour, c.oldest, c.middle, c.newest}) {
      append_varint(out, static_cast<uint32_t>(field));
    }
    append_varint(out, c.cell.count);
    append_varint(out, c.cell.up_count);
    append_varint(out, c.cell.down_count);
    append_double_bits(out, c.cell.up_sum);
    append_double_bits(out, c.cell.down_sum);
    append_double_bits(out, c.mean);
  }
}

// The inverse of append_notable_bytes; false when the bytes are not whole
// contexts.
bool notable_of_bytes(const unsigned char *bytes, size_t size,
                      std::vector<NotableContext> *notable) {
  const unsigned char *end = bytes + size;
  notable->clear();
  while (bytes < end) {
    NotableContext c;
    uint32_t fields[8];
    for (uint32_t &field : fields) {
      if (!read_varint(&bytes, end, &field)) return false;
    }
    if (end - bytes < 24) return false;
    c.weekday = static_cast<int>(fields[0]);
    c.hour = static_cast<int>(fields[1]);
    c.oldest = static_cast<int>(fields[2]);
    c.middle = static_cast<int>(fields[3]);
    c.newest = static_cast<int>(fields[4]);
    c.cell.count = fields[5];
    c.cell.up_count = fields[6];
    c.cell.down_count = fields[7];
    c.cell.up_sum = read_double(bytes);
    c.cell.down_sum = read_double(bytes + 8);
    c.mean = read_double(bytes + 16);
    bytes += 24;
    notable->push_back(c);
  }
  return true;
}

void append_block_bytes(std::string *out, const RunPath &path) {
  for (double equity : path.block_equity) append_double_bits(out, equity);
}

// --- SQLite ----------------------------------------------------------------

struct StatementFinalizer {
  void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

Statement prepare(sqlite3 *handle, const char *sql) {
  sqlite3_stmt *statement = nullptr;
  sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr);
  return Statement(statement);
}

std::string failure(const std::string &path, sqlite3 *handle) {
  return path + ": " + sqlite3_errmsg(handle);
}

bool exec(sqlite3 *handle, const char *sql) {
  return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Text whole, NUL characters and all.
void bind_text(sqlite3_stmt *statement, int column, const std::string &text) {
  sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

std::string column_string(sqlite3_stmt *statement, int column) {
  const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
  size_t size = static_cast<size_t>(sqlite3_column_bytes(statement, column));
  return text == nullptr ? std::string() : std::string(text, size);
}

void bind_bytes(sqlite3_stmt *statement, int column, const std::string &bytes) {
  // A null pointer would bind NULL, not an empty blob.
  sqlite3_bind_blob(statement, column, bytes.empty() ? "" : bytes.data(),
                    static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// A double in a typeless column: an integer when its value is one (SQLite
// stores small integers in fewer bytes, 0 and 1 in none, and reads them back
// as exactly that double), NULL with its bits appended to *nan_bits for a
// NaN, which SQLite cannot store, else its own 8 bytes.
void bind_exact(sqlite3_stmt *statement, int column, double value, std::string *nan_bits) {
  if (value != value) {
    sqlite3_bind_null(statement, column);
    append_double_bits(nan_bits, value);
  } else if (value >= -9223372036854775808.0 && value < 9223372036854775808.0 &&
             value == std::trunc(value) && !(value == 0.0 && std::signbit(value))) {
    sqlite3_bind_int64(statement, column, static_cast<int64_t>(value));
  } else {
    sqlite3_bind_double(statement, column, value);
  }
}

// The inverse of bind_exact; false when nan_bits is too short for a NULL.
bool column_exact(sqlite3_stmt *statement, int column, const unsigned char *nan_bits,
                  size_t nan_size, size_t *nan_used, double *value) {
  if (sqlite3_column_type(statement, column) != SQLITE_NULL) {
    *value = sqlite3_column_double(statement, column);
    return true;
  }
  if (*nan_used + 8 > nan_size) return false;
  *value = read_double(nan_bits + *nan_used);
  *nan_used += 8;
  return true;
}

void finish_writer(RunsDbWriter *writer);

// --- Identity --------------------------------------------------------------

// Text as a message shows it: control characters as '?', cut after 60
// bytes (at a character's start) with "...".
void append_shown(std::string *out, const std::string &text) {
  constexpr size_t MOST = 60;
  size_t end = text.size();
  if (end > MOST) {
    end = MOST;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out->push_back(c < 0x20 || c == 0x7F ? '?' : text[i]);
  }
  if (end < text.size()) *out += "...";
}

std::string role_name(size_t position) {
  if (position < 2) return std::string("the ") + ROLES[position] + " file";
  return "input file " + std::to_string(position + 1);
}

void append_file(std::string *out, const InputFile *file, size_t sha_digits) {
  if (file == nullptr) {
    *out += "none";
    return;
  }
  append_shown(out, file->name);
  *out += ", ";
  append_count(out, file->size);
  *out += file->size == 1 ? " byte, sha256 " : " bytes, sha256 ";
  *out += file->sha256.substr(0, sha_digits);
  if (sha_digits < file->sha256.size()) *out += "...";
}

void append_grid(std::string *out, uint64_t runs, uint64_t pairs) {
  append_count(out, runs);
  *out += runs == 1 ? " run in " : " runs in ";
  append_count(out, pairs);
  *out += pairs == 1 ? " pair" : " pairs";
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Where two settings texts part: the first line that differs, each side's
// text of it, or "none" past a side's end.
void append_settings_difference(std::string *out, const std::string &expected,
                                const std::string &actual) {
  std::vector<std::string> a = lines_of(expected), b = lines_of(actual);
  size_t line = 0;
  while (line < a.size() && line < b.size() && a[line] == b[line]) ++line;
  if (line == a.size() && line == b.size()) {
    *out += "the settings differ (in their line ends)";
    return;
  }
  *out += "the settings differ (line " + std::to_string(line + 1) + ": ";
  for (const std::vector<std::string> *side : {&a, &b}) {
    if (line < side->size()) {
      *out += '"';
      append_shown(out, (*side)[line]);
      *out += '"';
    } else {
      *out += "none";
    }
    if (side == &a) *out += " against ";
  }
  *out += ")";
}

// The hex digits two digests are shown with: 12, or enough to tell them apart.
size_t sha_digits(const InputFile *a, const InputFile *b) {
  size_t digits = 12;
  if (a != nullptr && b != nullptr) {
    size_t common = 0;
    while (common < a->sha256.size() && common < b->sha256.size() &&
           a->sha256[common] == b->sha256[common]) {
      ++common;
    }
    if (a->sha256 != b->sha256) digits = std::max(digits, common + 1);
  }
  return digits;
}

std::string shard_text(uint32_t shard, uint32_t count) {
  return std::to_string(shard) + " of " + std::to_string(count);
}

// --- Opening ---------------------------------------------------------------

bool valid_grid(const SweepIdentity &identity) {
  if (identity.runs > static_cast<uint64_t>(INT64_MAX)) return false;
  if (identity.pairs == 0) return identity.runs == 0;
  return identity.runs % identity.pairs == 0;
}

uint64_t points_per_pair(const SweepIdentity &identity) {
  return identity.pairs == 0 ? 0 : identity.runs / identity.pairs;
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
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    temp = path + ".new-" + std::to_string(getpid()) + "-" + std::to_string(attempt++);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  close(fd);
  sqlite3 *handle = nullptr;
  bool ok = sqlite3_open_v2(temp.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  ok = ok &&
       exec(handle, ("PRAGMA application_id = " + std::to_string(RUNS_DB_APPLICATION_ID)).c_str());
  ok = ok && exec(handle, "BEGIN") && exec(handle, SCHEMA);
  if (ok) {
    Statement meta = prepare(handle, "INSERT INTO meta (key, value) VALUES (?, ?)");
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
    Statement file = prepare(
        handle,
        "INSERT INTO input_files (position, role, name, size, sha256) VALUES (?, ?, ?, ?, ?)");
    ok = ok && file != nullptr;
    for (size_t i = 0; ok && i < identity.files.size(); ++i) {
      const InputFile &f = identity.files[i];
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
  if (!ok) *error = failure(path, handle);
  ok = sqlite3_close_v2(handle) == SQLITE_OK && ok;
  *made = false;
  if (ok) {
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
  if (!*made) {
    unlink(temp.c_str());
    unlink((temp + "-journal").c_str());
  }
  return ok;
}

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
  std::map<std::string, std::pair<int, std::string>> values;
  int step;
  while ((step = sqlite3_step(meta.get())) == SQLITE_ROW) {
    int type = sqlite3_column_type(meta.get(), 1);
    values[column_string(meta.get(), 0)] = {type, column_string(meta.get(), 1)};
  }
  if (step != SQLITE_DONE) {
    *error = path + ": damaged: " + sqlite3_errmsg(handle);
    return false;
  }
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
    if (found == values.end() || found->second.first != SQLITE_INTEGER) return lacks(key);
    *out = strtoull(found->second.second.c_str(), nullptr, 10);
    return true;
  };
  uint64_t version = 0;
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
  if (!valid_grid(*identity) || points != points_per_pair(*identity)) {
    *error = path + ": damaged: its grid's size is not whole pairs";
    return false;
  }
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
  static const char MAGIC[] = "SQLite format 3";
  unsigned char header[100] = {};
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  size_t got = fread(header, 1, sizeof header, file);
  fclose(file);
  if (got < sizeof MAGIC || memcmp(header, MAGIC, sizeof MAGIC) != 0) return true;
  uint64_t page = got < 18 ? 0 : (header[16] << 8 | header[17]);
  if (page == 1) page = 65536;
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
  if (S_ISDIR(status.st_mode)) {
    *error = path + ": " + strerror(EISDIR);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = not_ours(path, "not a regular file");
    return nullptr;
  }
  if (status.st_size == 0) {
    *error = not_ours(path, "the file is empty");
    return nullptr;
  }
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
  auto refuse = [&](const std::string &message) {
    *error = message;
    sqlite3_close_v2(handle);
    return nullptr;
  };
  {
    Statement id = prepare(handle, "PRAGMA application_id");
    int step = id == nullptr ? sqlite3_errcode(handle) : sqlite3_step(id.get());
    if (step != SQLITE_ROW) {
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
  auto *db = new RunsDb{handle, path, {}, 1, false, nullptr, false, 0};
  if (!load_identity(handle, path, &db->identity, &db->shard, error)) {
    close_runs_db(db);
    return nullptr;
  }
  return db;
}

// The writable database's lasting write transaction, begun again after
// each commit, keeps a second writer out.
bool begin_write(RunsDb *db) { return exec(db->handle, "BEGIN IMMEDIATE"); }

}  // namespace

// --- Identity and opening ---------------------------------------------------

std::string identity_difference(const SweepIdentity &expected, const SweepIdentity &actual) {
  std::vector<std::string> parts;
  if (expected.version != actual.version) {
    std::string part = "the version differs (";
    append_shown(&part, expected.version);
    part += " against ";
    append_shown(&part, actual.version);
    parts.push_back(part + ")");
  }
  size_t files = std::max(expected.files.size(), actual.files.size());
  for (size_t i = 0; i < files; ++i) {
    const InputFile *a = i < expected.files.size() ? &expected.files[i] : nullptr;
    const InputFile *b = i < actual.files.size() ? &actual.files[i] : nullptr;
    if (a != nullptr && b != nullptr && a->name == b->name && a->size == b->size &&
        a->sha256 == b->sha256) {
      continue;
    }
    std::string part = role_name(i) + " differs (";
    size_t digits = sha_digits(a, b);
    append_file(&part, a, digits);
    part += " against ";
    append_file(&part, b, digits);
    parts.push_back(part + ")");
  }
  if (expected.time_zone != actual.time_zone) {
    std::string part = "the time zone differs (";
    append_shown(&part, expected.time_zone);
    part += " against ";
    append_shown(&part, actual.time_zone);
    parts.push_back(part + ")");
  }
  if (expected.settings != actual.settings) {
    std::string part;
    append_settings_difference(&part, expected.settings, actual.settings);
    parts.push_back(part);
  }
  if (expected.runs != actual.runs || expected.pairs != actual.pairs) {
    std::string part = "the grid's size differs (";
    append_grid(&part, expected.runs, expected.pairs);
    part += " against ";
    append_grid(&part, actual.runs, actual.pairs);
    parts.push_back(part + ")");
  }
  if (expected.shard_count != actual.shard_count) {
    parts.push_back("the shard count differs (" + std::to_string(expected.shard_count) +
                    " against " + std::to_string(actual.shard_count) + ")");
  }
  std::string line;
  for (const std::string &part : parts) line += (line.empty() ? "" : "; ") + part;
  return line;
}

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
  if (stat(path.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      *error = path + ": " + strerror(errno);
      return nullptr;
    }
    bool made = false;
    if (!create_runs_db(path, identity, shard, &made, error)) return nullptr;
  }
  RunsDb *db = open_existing(path, true, error);
  if (db == nullptr) return nullptr;
  std::string difference = identity_difference(identity, db->identity);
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
  bool locked = begin_write(db);
  sqlite3_busy_timeout(db->handle, BUSY_WAIT_MS);
  if (!locked) {
    int code = sqlite3_errcode(db->handle) & 0xFF;
    *error = code == SQLITE_BUSY ? path + ": another process is writing this database"
                                 : failure(path, db->handle);
    close_runs_db(db);
    return nullptr;
  }
  db->writable = true;
  return db;
}

RunsDb *read_runs_db(const std::string &path, std::string *error) {
  return open_existing(path, false, error);
}

const SweepIdentity &runs_db_identity(const RunsDb *db) { return db->identity; }
uint32_t runs_db_shard(const RunsDb *db) { return db->shard; }
const std::string &runs_db_path(const RunsDb *db) { return db->path; }

void close_runs_db(RunsDb *db) {
  if (db->writer != nullptr) finish_writer(db->writer);
  if (db->writable) {
    if (!sqlite3_get_autocommit(db->handle)) exec(db->handle, "ROLLBACK");
    // At rest the database is one file again; another connection open on
    // it keeps it in WAL mode, which is as valid, and is not waited for.
    sqlite3_busy_timeout(db->handle, 0);
    exec(db->handle, "PRAGMA journal_mode = DELETE");
  }
  sqlite3_close_v2(db->handle);
  delete db;
}

std::vector<uint64_t> completed_pairs(const RunsDb *db) {
  std::vector<uint64_t> pairs;
  Statement select = prepare(db->handle, "SELECT pair FROM pairs ORDER BY pair");
  while (select != nullptr && sqlite3_step(select.get()) == SQLITE_ROW) {
    uint64_t pair = static_cast<uint64_t>(sqlite3_column_int64(select.get(), 0));
    if (!(db->pair_pending && pair == db->pending_pair)) pairs.push_back(pair);
  }
  return pairs;
}

// --- Writing ----------------------------------------------------------------

namespace {

// Ends the open transaction, committing it or rolling it back, and begins
// the next one.
bool end_transaction(RunsDbWriter *writer, bool commit) {
  RunsDb *db = writer->db;
  bool ok = exec(db->handle, commit ? "COMMIT" : "ROLLBACK");
  if (!ok && !sqlite3_get_autocommit(db->handle)) exec(db->handle, "ROLLBACK");
  if (!commit || !ok) {
    for (const std::string &key : writer->pending_blocks) writer->block_ids.erase(key);
  }
  writer->pending_blocks.clear();
  db->pair_pending = false;
  return ok && begin_write(db);
}

void fail(RunsDbWriter *writer, const std::string &message) {
  if (!writer->error.empty()) return;
  writer->error = message;
  end_transaction(writer, false);
}

void fail_sqlite(RunsDbWriter *writer) {
  fail(writer, failure(writer->db->path, writer->db->handle));
}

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
  if (db->pair_pending) return fail(writer, pair_cut_short(writer));
  if (pair.index >= db->identity.pairs) {
    return fail(writer, db->path + ": pair " + std::to_string(pair.index) +
                            " is not one of the grid's " + std::to_string(db->identity.pairs));
  }
  sqlite3_stmt *insert = writer->insert_pair;
  std::string notable;
  append_notable_bytes(&notable, pair.notable);
  sqlite3_bind_int64(insert, 1, static_cast<int64_t>(pair.index));
  std::string unused;
  bind_exact(insert, 2, pair.t_small, &unused);
  bind_exact(insert, 3, pair.t_large, &unused);
  bind_bytes(insert, 4, notable);
  int step = sqlite3_step(insert);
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
  if (writer->pair_points.count == 0) commit_pair(writer);
}

void write_run(void *context, const SweepRun &run) {
  auto *writer = static_cast<RunsDbWriter *>(context);
  if (!writer->error.empty()) return;
  RunsDb *db = writer->db;
  auto refuse = [&](const std::string &why) {
    fail(writer, db->path + ": run " + std::to_string(run.index) + why);
  };
  if (!db->pair_pending) return refuse(" came outside its pair");
  const ShardPoints &points = writer->pair_points;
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
    block_id = sqlite3_last_insert_rowid(db->handle);
    writer->block_ids.emplace(blocks, block_id);
    writer->pending_blocks.push_back(blocks);
  }
  const Account &a = *run.account;
  const RunPath &p = *run.path;
  const double doubles[RUN_DOUBLES] = {a.balance,    a.equity,       a.min_equity,   a.max_equity,
                                       a.drawdown,   a.max_drawdown, a.gross_profit, a.gross_loss,
                                       p.return_sum, p.return_sum2,  p.return_sum3,  p.return_sum4};
  const int columns[RUN_DOUBLES] = {3, 4, 5, 6, 7, 8, 9, 10, 14, 15, 16, 17};
  sqlite3_stmt *insert = writer->insert_run;
  std::string &nan_bits = writer->nan_scratch;
  nan_bits.clear();
  sqlite3_bind_int64(insert, 1, static_cast<int64_t>(run.index));
  sqlite3_bind_int64(insert, 2, static_cast<int64_t>(db->pending_pair));
  for (int i = 0; i < RUN_DOUBLES; ++i) bind_exact(insert, columns[i], doubles[i], &nan_bits);
  sqlite3_bind_int64(insert, 11, a.trades);
  sqlite3_bind_int(insert, 12, run.reported ? 1 : 0);
  sqlite3_bind_int(insert, 13, a.stopped_out ? 1 : 0);
  sqlite3_bind_int64(insert, 18, block_id);
  if (nan_bits.empty()) {
    sqlite3_bind_null(insert, 19);
  } else {
    bind_bytes(insert, 19, nan_bits);
  }
  int step = sqlite3_step(insert);
  sqlite3_reset(insert);
  if (step != SQLITE_DONE) return fail_sqlite(writer);
  if (++writer->runs_in_pair == writer->pair_points.count) commit_pair(writer);
}

void write_end(void *context) {
  auto *writer = static_cast<RunsDbWriter *>(context);
  if (writer->error.empty() && writer->db->pair_pending) fail(writer, pair_cut_short(writer));
}

// Rolls back what is not committed, then frees the writer.
void finish_writer(RunsDbWriter *writer) {
  if (writer->error.empty() && writer->db->pair_pending) end_transaction(writer, false);
  sqlite3_finalize(writer->insert_pair);
  sqlite3_finalize(writer->insert_run);
  sqlite3_finalize(writer->insert_block);
  writer->db->writer = nullptr;
  delete writer;
}

}  // namespace

RunsDbWriter *runs_db_writer_for(RunsDb *db) {
  auto *writer = new RunsDbWriter{
      db, nullptr, nullptr, nullptr, points_per_pair(db->identity), {}, {}, {}, 0, {}, {}, {}};
  if (!db->writable || db->writer != nullptr) {
    writer->error = db->path + (db->writable ? ": has a writer already" : ": opened read-only");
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
  Statement blocks = prepare(db->handle, "SELECT id, equities FROM path_blocks");
  if (writer->insert_pair == nullptr || writer->insert_run == nullptr ||
      writer->insert_block == nullptr || blocks == nullptr) {
    writer->error = failure(db->path, db->handle);
    return writer;
  }
  while (sqlite3_step(blocks.get()) == SQLITE_ROW) {
    const char *bytes = static_cast<const char *>(sqlite3_column_blob(blocks.get(), 1));
    int size = sqlite3_column_bytes(blocks.get(), 1);
    writer->block_ids.emplace(std::string(bytes == nullptr ? "" : bytes, static_cast<size_t>(size)),
                              sqlite3_column_int64(blocks.get(), 0));
  }
  return writer;
}

SweepConsumer runs_db_writer(RunsDbWriter *writer) {
  return {writer, write_pair, write_run, write_end};
}

bool finish_runs_db_writer(RunsDbWriter *writer, std::string *error) {
  bool ok = writer->error.empty();
  if (!ok) *error = writer->error;
  if (writer->db == nullptr) {
    delete writer;
  } else {
    finish_writer(writer);
  }
  return ok;
}

// --- Replay -----------------------------------------------------------------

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
    Statement select =
        prepare(db->handle, "SELECT pair, t_small, t_large, notable FROM pairs ORDER BY pair");
    if (select == nullptr) return damaged(sqlite3_errmsg(db->handle));
    std::vector<uint64_t> held_here;
    int step;
    while ((step = sqlite3_step(select.get())) == SQLITE_ROW) {
      int64_t pair = sqlite3_column_int64(select.get(), 0);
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
    Statement runs = prepare(db->handle, "SELECT run, pair FROM runs ORDER BY run");
    if (runs == nullptr) return damaged(sqlite3_errmsg(db->handle));
    while ((step = sqlite3_step(runs.get())) == SQLITE_ROW) {
      int64_t run = sqlite3_column_int64(runs.get(), 0);
      int64_t pair = sqlite3_column_int64(runs.get(), 1);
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
  uint64_t first = pair * values.points_per_pair;
  sqlite3_bind_int64(select.get(), 1, static_cast<int64_t>(first));
  sqlite3_bind_int64(select.get(), 2, static_cast<int64_t>(first + values.points_per_pair));
  sqlite3_stmt *s = select.get();
  int step;
  while ((step = sqlite3_step(s)) == SQLITE_ROW) {
    uint64_t index = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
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

}  // namespace

bool replay_runs_dbs(const std::vector<RunsDb *> &dbs, const GridValues &values, bool with_paths,
                     bool only_present, std::span<const SweepConsumer> consumers,
                     std::string *error) {
  std::vector<std::vector<HeldPair>> held;
  if (!read_pairs(dbs, values, &held, error)) return false;
  if (!only_present) {
    std::vector<uint64_t> missing;
    for (uint64_t p = 0; p < held.size(); ++p) {
      uint64_t runs = 0;
      for (const HeldPair &entry : held[p]) runs += entry.runs;
      if (held[p].empty() || runs != values.points_per_pair) missing.push_back(p);
    }
    if (!missing.empty()) {
      *error = "runs of " + pair_list(missing) + " are missing";
      return false;
    }
  }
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
