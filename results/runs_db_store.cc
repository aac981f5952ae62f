// The SQLite helpers and block rows that the results database's files share.
#include "results/runs_db_store.h"

#include <cmath>
#include <cstring>

namespace runs_db_store {

void append_block_bytes(std::string *out, const RunPath &path) {
  for (double equity : path.block_equity) append_double_bits(out, equity);
}

// --- SQLite ----------------------------------------------------------------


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

}  // namespace runs_db_store
