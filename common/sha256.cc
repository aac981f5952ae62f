/*
 * Computes SHA-256 digests with one compression routine shared by the memory and file forms. A
 * Sha256 goes through sha256_begin, then sha256_add as often as needed, then sha256_end. Adding
 * passes whole 64-byte blocks to compress and keeps the remainder in the block field; ending feeds
 * the padding through sha256_add too, so the last block is compressed like the others.
 */
#include "common/sha256.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31: for 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t rotate_right(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(uint32_t state[8], const unsigned char *block) {
  uint32_t w[64];
  for (int t = 0; t < 16; ++t) {
    // Words are big-endian whatever the host's order: bytes 61 62 63 80 give 0x61626380. Widening
    // first keeps a high byte from being shifted into an int's sign bit.
    w[t] = static_cast<uint32_t>(block[4 * t]) << 24 |
           static_cast<uint32_t>(block[4 * t + 1]) << 16 |
           static_cast<uint32_t>(block[4 * t + 2]) << 8 | static_cast<uint32_t>(block[4 * t + 3]);
  }
  for (int t = 16; t < 64; ++t) {
    uint32_t s0 = rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; ++t) {
    uint32_t sum1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
    uint32_t choose = (e & f) ^ (~e & g);
    uint32_t t1 = h + sum1 + choose + ROUND_CONSTANTS[t] + w[t];
    uint32_t sum0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
    uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = sum0 + majority;
    // The variables move from h down to a, so that each is read before it is overwritten; t1 and
    // t2 already hold what they need of the old values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

std::string hex_of(const unsigned char digest[32]) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (int i = 0; i < 32; ++i) {
    hex[2 * i] = DIGITS[digest[i] >> 4];
    hex[2 * i + 1] = DIGITS[digest[i] & 15];
  }
  return hex;
}

}  // namespace

void sha256_begin(Sha256 *hash) {
  memcpy(hash->state, INITIAL_STATE, sizeof hash->state);
  hash->length = 0;
}

void sha256_add(Sha256 *hash, const void *data, size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  // Taken before length grows, since it locates the bytes left by earlier calls. With 60 held and
  // 70 added, 4 complete the block, 64 are compressed straight from data and 2 are kept, which is
  // 130 % 64.
  size_t held = hash->length % 64;
  hash->length += size;
  if (held > 0) {
    size_t take = size < 64 - held ? size : 64 - held;
    memcpy(hash->block + held, bytes, take);
    bytes += take;
    size -= take;
    if (held + take < 64) return;
    compress(hash->state, hash->block);
  }
  for (; size >= 64; bytes += 64, size -= 64) compress(hash->state, bytes);
  if (size > 0) memcpy(hash->block, bytes, size);
}

// The padding: a one bit, zeros to 56 bytes into a block, then the message
// length in bits as a big-endian 64-bit number.
void sha256_end(Sha256 *hash, unsigned char digest[32]) {
  // Read before the padding goes in, because sha256_add counts the padding in length as well.
  uint64_t bits = hash->length * 8;
  unsigned char padding[72] = {0x80};
  size_t held = hash->length % 64;
  // The count includes the 0x80 byte. With 55 held it is 1, and the length ends the same block;
  // with 56 it is 64, the length ends the next block, and the padding takes all 72 bytes.
  size_t zeros = held < 56 ? 56 - held : 120 - held;
  for (int i = 0; i < 8; ++i) padding[zeros + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  sha256_add(hash, padding, zeros + 8);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<unsigned char>(hash->state[i] >> (24 - 8 * j));
    }
  }
}

std::string sha256_hex(const void *data, size_t size) {
  Sha256 hash;
  sha256_begin(&hash);
  sha256_add(&hash, data, size);
  unsigned char digest[32];
  sha256_end(&hash, digest);
  return hex_of(digest);
}

bool sha256_of_file(const std::string &path, std::string *hex, uint64_t *size, std::string *error) {
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::vector<unsigned char> buffer(SHA256_FILE_BUFFER);
  Sha256 hash;
  sha256_begin(&hash);
  size_t got;
  // fread gives 0 both at the end of the file and on an error, so ferror has to tell them apart
  // after the loop.
  while ((got = fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    sha256_add(&hash, buffer.data(), got);
  }
  bool failed = ferror(file) != 0;
  // Saved before fclose, which may change errno.
  int read_error = errno;
  fclose(file);
  if (failed) {
    *error = path + ": " + strerror(read_error);
    return false;
  }
  *size = hash.length;
  // The size is stored before this point because sha256_end adds the padding's bytes to
  // hash.length.
  unsigned char digest[32];
  sha256_end(&hash, digest);
  *hex = hex_of(digest);
  return true;
}
