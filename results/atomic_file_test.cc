#include "results/atomic_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/test_support.h"

namespace {


size_t entries_in(const std::string &folder) {
  size_t count = 0;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(AtomicFile, TargetChangesOnlyWhenCommitted) {
  std::string folder = fresh_temp_folder("commit");
  std::string path = folder + "/result.txt";
  FILE *older = fopen(path.c_str(), "w");
  ASSERT_NE(older, nullptr);
  fputs("older", older);
  fclose(older);

  AtomicFile file;
  ASSERT_TRUE(open_atomic_file(&file, path));
  write_atomic_file(&file, std::string(100000, 'x'));
  EXPECT_EQ(read_file(path), "older") << "the target stays as it was while the file is written";
  EXPECT_EQ(entries_in(folder), 2u);
  ASSERT_TRUE(commit_atomic_file(&file));
  EXPECT_EQ(read_file(path), std::string(100000, 'x'));
  EXPECT_EQ(entries_in(folder), 1u);

  ASSERT_TRUE(open_atomic_file(&file, path));
  write_atomic_file(&file, "discarded");
  discard_atomic_file(&file);
  EXPECT_EQ(read_file(path), std::string(100000, 'x'));
  EXPECT_EQ(entries_in(folder), 1u);
}

TEST(AtomicFile, SymbolicLinkStaysALink) {
  std::string folder = fresh_temp_folder("link");
  std::string real = folder + "/real.txt";
  std::string link = folder + "/link.txt";
  FILE *older = fopen(real.c_str(), "w");
  ASSERT_NE(older, nullptr);
  fclose(older);
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  AtomicFile file;
  ASSERT_TRUE(open_atomic_file(&file, link));
  write_atomic_file(&file, "new");
  ASSERT_TRUE(commit_atomic_file(&file));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(real), "new");
}

TEST(AtomicFile, FailuresNameTheTarget) {
  AtomicFile file;
  std::string missing = fresh_temp_folder("missing") + "/no/such/file.txt";
  EXPECT_FALSE(open_atomic_file(&file, missing));
  EXPECT_EQ(file.error, missing + ": No such file or directory");

  // A device is written directly, never replaced; a full one fails at the end.
  ASSERT_TRUE(open_atomic_file(&file, "/dev/full"));
  write_atomic_file(&file, "lost");
  EXPECT_FALSE(commit_atomic_file(&file));
  EXPECT_EQ(file.error, "/dev/full: No space left on device");
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));

  ASSERT_TRUE(open_atomic_file(&file, "/dev/null"));
  write_atomic_file(&file, "gone");
  EXPECT_TRUE(commit_atomic_file(&file));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

}  // namespace
