#include "results/atomic_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

// A file of several writeback steps, in pieces of every size, comes out
// whole and in order; the target stays as it was until the commit.
TEST(AtomicFile, LargeFileHandedToTheWritebackComesOutWhole) {
  std::string folder = fresh_temp_folder("large");
  std::string path = folder + "/result.txt";
  std::string expected;
  AtomicFile file;
  ASSERT_TRUE(open_atomic_file(&file, path));
  for (size_t piece = 1; expected.size() < 3 * ATOMIC_FILE_WRITEBACK_BYTES + 5; piece = piece * 3 + 1) {
    std::string bytes(std::min<size_t>(piece, 5 << 20), static_cast<char>('a' + piece % 26));
    write_atomic_file(&file, bytes);
    expected += bytes;
  }
  EXPECT_EQ(file.written, expected.size());
  EXPECT_GE(file.handed_to_disk, 3 * ATOMIC_FILE_WRITEBACK_BYTES);
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(commit_atomic_file(&file)) << file.error;
  EXPECT_TRUE(read_file(path) == expected);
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

// ---------------------------------------------------------------------------
// Signals: each case runs in a fresh child process (a death test that runs
// the test again from the start), the folder is checked here afterwards.

// A folder that the child finds as this process made it: the child's own
// temporary folders are elsewhere.
std::string death_test_folder(const std::string &name) {
  static const std::string base = []() {
    if (const char *inherited = getenv("ATOMIC_FILE_DEATH_TEST_FOLDER")) {
      return std::string(inherited);
    }
    std::string made = fresh_temp_folder("death_tests");
    setenv("ATOMIC_FILE_DEATH_TEST_FOLDER", made.c_str(), 1);
    return made;
  }();
  std::string folder = base + "/" + name;
  std::filesystem::create_directories(folder);
  return folder;
}

void write_older(const std::string &path) {
  FILE *older = fopen(path.c_str(), "w");
  ASSERT_NE(older, nullptr);
  fputs("older", older);
  fclose(older);
}

// The three signals' actions as a fresh process has them.
void default_actions() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) signal(signal_number, SIG_DFL);
}

// Opens and commits many files one after the other, more than the table
// holds, then leaves three open: entries freed by commit and discard are
// entered again.
void open_after_many(const std::string &folder, std::vector<AtomicFile> *files) {
  for (size_t i = 0; i < 3 * MAX_TRACKED_TEMPORARIES; ++i) {
    AtomicFile file;
    if (!open_atomic_file(&file, folder + "/cycled.txt")) abort();
    write_atomic_file(&file, "cycled");
    if (i % 2 == 1) {
      discard_atomic_file(&file);
    } else if (!commit_atomic_file(&file)) {
      abort();
    }
  }
  const char *names[] = {"older.txt", "new.txt", "also_older.txt"};
  files->resize(3);
  for (size_t i = 0; i < 3; ++i) {
    if (!open_atomic_file(&(*files)[i], folder + "/" + names[i])) abort();
    write_atomic_file(&(*files)[i], std::string(100000, 'n'));
  }
}

TEST(AtomicFileDeathTest, SignalRemovesEveryTemporaryAndEndsTheProcessByIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    std::string folder = death_test_folder("signal_" + std::to_string(signal_number));
    write_older(folder + "/older.txt");
    write_older(folder + "/also_older.txt");
    EXPECT_EXIT(
        {
          default_actions();
          std::vector<AtomicFile> files;
          open_after_many(folder, &files);
          raise(signal_number);
          exit(0);
        },
        testing::KilledBySignal(signal_number), "");
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"also_older.txt", "cycled.txt", "older.txt"}));
    EXPECT_EQ(read_file(folder + "/older.txt"), "older");
    EXPECT_EQ(read_file(folder + "/also_older.txt"), "older");
  }
}

void exit_seven(int) { _exit(7); }

// An ignored signal stays ignored and the file is written; a signal the
// caller handles is the caller's.
TEST(AtomicFileDeathTest, IgnoredAndCallersOwnActionsStay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string folder = death_test_folder("ignored");
  EXPECT_EXIT(
      {
        default_actions();
        signal(SIGHUP, SIG_IGN);
        signal(SIGTERM, exit_seven);
        AtomicFile file;
        if (!open_atomic_file(&file, folder + "/result.txt")) abort();
        write_atomic_file(&file, "written");
        raise(SIGHUP);
        if (!commit_atomic_file(&file)) abort();
        raise(SIGTERM);
        exit(0);
      },
      testing::ExitedWithCode(7), "");
  EXPECT_EQ(read_file(folder + "/result.txt"), "written");
}

}  // namespace
