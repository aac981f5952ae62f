// The byte forms that recorded results share (the results database's
// blobs, a shard's results in memory): little-endian numbers, doubles by
// their bits, LEB128 counts and a pair's notable contexts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stats/notable_contexts.h"

void append_u64(std::string *out, uint64_t value);
uint64_t read_u64(const unsigned char *bytes);
// A double by its 8 bytes, so that NaN payloads and signed zeros survive.
void append_double_bits(std::string *out, double value);
double read_double(const unsigned char *bytes);
bool same_bits(double a, double b);

// An unsigned LEB128 number: 7 bits a byte, low first, the high bit set on
// every byte but the last. read_varint advances *at; false past `end` or
// beyond 32 bits' worth of bytes.
void append_varint(std::string *out, uint32_t value);
bool read_varint(const unsigned char **at, const unsigned char *end, uint32_t *value);

// The contexts, each as 8 varints and 3 doubles; notable_of_bytes is the
// inverse, false when the bytes are not whole contexts.
void append_notable_bytes(std::string *out, const std::vector<NotableContext> &notable);
bool notable_of_bytes(const unsigned char *bytes, size_t size,
                      std::vector<NotableContext> *notable);
