// The byte forms and SQLite helpers that the results database's files share.
#include "results/runs_db_store.h"

#include <cmath>
#include <cstring>

namespace runs_db_store {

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
