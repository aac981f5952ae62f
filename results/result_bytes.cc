/*
 * Writes numbers and notable contexts to a byte string and reads them back. The 8-byte and varint
 * helpers are the base, and the context functions are built from them, so writer and reader must
 * keep the same field order. The fixed-size readers check no bounds, which leaves that to their
 * caller.
 */
#include "results/result_bytes.h"

#include <cstring>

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

// Differs from ==: a NaN matches itself when the payload is equal, and 0.0 does not match -0.0.
bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

void append_varint(std::string *out, uint32_t value) {
  while (value >= 0x80) {
    // The cast keeps the low 8 bits, so 300 is written as 0xAC and then 0x02.
    out->push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

bool read_varint(const unsigned char **at, const unsigned char *end, uint32_t *value) {
  *value = 0;
  // The shifts run 0, 7, 14, 21, 28, so a fifth byte with its high bit set ends in false.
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
      // A negative field takes five bytes, and the reader's cast back to int restores it.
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

bool notable_of_bytes(const unsigned char *bytes, size_t size,
                      std::vector<NotableContext> *notable) {
  const unsigned char *end = bytes + size;
  notable->clear();
  // Empty input gives true and no contexts. After a failure *notable still holds the contexts
  // decoded before it.
  while (bytes < end) {
    NotableContext c;
    uint32_t fields[8];
    for (uint32_t &field : fields) {
      if (!read_varint(&bytes, end, &field)) return false;
    }
    // The three doubles take 24 bytes, checked here because read_double does not know the end.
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
