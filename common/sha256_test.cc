// SHA-256 against the FIPS 180-4 examples and NIST's long-message vector,
// messages whose padding straddles a block, any split of the stream, and
// files larger than the read buffer.
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_support.h"

namespace {

struct Vector {
  std::string message;
  const char *digest;
};

// These strings must stay above VECTORS: globals of one source are initialised in the order they
// are defined, and VECTORS copies them.
const std::string MILLION_A(1000000, 'a');
const std::string BITS_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string BITS_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
    "qrsmnopqrstnopqrstu";

// The tests below pick entries by index (0 the empty message, 3 BITS_896, 4 MILLION_A), so new
// entries belong at the end.
const Vector VECTORS[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {BITS_448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {BITS_896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {MILLION_A, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // The length field fits in the last block (55), needs one more (56),
    // and the message fills a block or runs just past one.
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
};

// Hashes the message as [0, first), [first, second) and the rest. Needs first <= second <=
// message.size(), or the unsigned differences wrap around; equal bounds give an empty piece.
std::string hex_of_pieces(const std::string &message, size_t first, size_t second) {
  Sha256 hash;
  sha256_begin(&hash);
  sha256_add(&hash, message.data(), first);
  sha256_add(&hash, message.data() + first, second - first);
  sha256_add(&hash, message.data() + second, message.size() - second);
  unsigned char digest[32];
  sha256_end(&hash, digest);
  std::string hex;
  for (unsigned char byte : digest) {
    char text[3];
    snprintf(text, sizeof text, "%02x", byte);
    hex += text;
  }
  return hex;
}

TEST(Sha256, KnownVectors) {
  for (const Vector &vector : VECTORS) {
    SCOPED_TRACE(vector.message.size());
    EXPECT_EQ(sha256_hex(vector.message.data(), vector.message.size()), vector.digest);
  }
}

TEST(Sha256, AnySplitOfTheStreamGivesTheSameDigest) {
  // This message has 112 bytes, so the cuts fall before, on and after the 64-byte block boundary.
  const Vector &vector = VECTORS[3];
  for (size_t first = 0; first <= vector.message.size(); ++first) {
    // Starting at first makes the middle piece empty on the first round; steps of 7 then keep the
    // number of pairs down.
    for (size_t second = first; second <= vector.message.size(); second += 7) {
      ASSERT_EQ(hex_of_pieces(vector.message, first, second), vector.digest)
          << first << " " << second;
    }
  }
}

TEST(Sha256, FilesLargerThanTheBufferAndEmptyOnes) {
  // Makes sure that million.txt takes more than one read.
  static_assert(SHA256_FILE_BUFFER < 1000000);
  // 131073 bytes: two full buffers and a last read of a single byte. The expected digest comes
  // from sha256_hex, so this case compares the file form with the memory form.
  const std::string odd_size(SHA256_FILE_BUFFER * 2 + 1, 'a');
  struct Case {
    std::string name, bytes, digest;
  } cases[] = {
      {"million.txt", MILLION_A, VECTORS[4].digest},
      {"empty.txt", "", VECTORS[0].digest},
      {"odd.txt", odd_size, sha256_hex(odd_size.data(), odd_size.size())},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string hex, error;
    // No case has 1 byte, so the empty file's size of 0 must come from the call.
    uint64_t size = 1;
    ASSERT_TRUE(sha256_of_file(write_temp_file(c.name, c.bytes), &hex, &size, &error)) << error;
    EXPECT_EQ(hex, c.digest);
    EXPECT_EQ(size, c.bytes.size());
  }
}

TEST(Sha256, UnreadableFilesAreNamedWithTheReason) {
  std::string folder = fresh_temp_folder("inputs");
  // The two cases fail at different steps: the absent file at fopen, the folder on Linux only at
  // the first fread, after it has been opened.
  struct Case {
    std::string path, error;
  } cases[] = {
      {folder + "/absent.csv", folder + "/absent.csv: No such file or directory"},
      {folder, folder + ": Is a directory"},
  };
  for (const Case &c : cases) {
    // Preset so that the check below shows a failed call leaves *hex alone.
    std::string hex = "unchanged", error;
    uint64_t size = 7;
    EXPECT_FALSE(sha256_of_file(c.path, &hex, &size, &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(hex, "unchanged");
  }
}

}  // namespace
