// SHA-256 (FIPS 180-4) of bytes in memory or of a file, as lowercase hex.
//
// The streaming form takes the message in pieces of any size: the digest of
// a message does not depend on how it was split. A file is read in blocks
// of SHA256_FILE_BUFFER bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t SHA256_FILE_BUFFER = 1 << 16;

struct Sha256 {
  uint32_t state[8];
  uint64_t length;          // bytes taken so far
  unsigned char block[64];  // the unfinished block, its first length % 64 bytes
};

void sha256_begin(Sha256 *hash);
void sha256_add(Sha256 *hash, const void *data, size_t size);
// The digest of everything added; *hash is spent afterwards.
void sha256_end(Sha256 *hash, unsigned char digest[32]);

// The hex digest of `size` bytes at `data`.
std::string sha256_hex(const void *data, size_t size);

// The hex digest and size of the file at path. Returns false, with *error
// "PATH: reason" (the platform's text for the error), when it cannot be
// opened or read.
bool sha256_of_file(const std::string &path, std::string *hex, uint64_t *size, std::string *error);
