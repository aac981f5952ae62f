// Sharded sweeps as users run them: each shard's results database, merged
// with --from-db, gives the one-machine run's standard output and files byte
// for byte; a killed run resumes; another sweep's or a damaged database, and
// shards that overlap or leave runs out, are refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace {

const std::string EXAMPLE = SOURCE_DIR "/examples/eurusd_h1_example.csv";

struct Outputs {
  std::string out, csv, summary, page;
};

// The outputs of a run with --csv, --summary and --html into `folder`.
Outputs outputs_of(const std::vector<std::string> &args, const std::string &folder) {
  std::vector<std::string> all = {"--csv", folder + "/runs.csv", "--summary",
                                  folder + "/summary.json", "--html", folder + "/report.html"};
  all.insert(all.end(), args.begin(), args.end());
  ProgramRun run = run_program(all);
  EXPECT_EQ(run.status, 0) << run.err;
  return {run.out, read_file(folder + "/runs.csv"), read_file(folder + "/summary.json"),
          without_run_time(read_file(folder + "/report.html"))};
}

void expect_same(const Outputs &expected, const Outputs &actual, const std::string &label) {
  EXPECT_TRUE(actual.out == expected.out) << label << ": standard output differs";
  EXPECT_TRUE(actual.csv == expected.csv) << label << ": the CSV differs";
  EXPECT_TRUE(actual.summary == expected.summary) << label << ": the summary differs";
  EXPECT_TRUE(actual.page == expected.page) << label << ": the report differs";
}

// Each shard swept into a database of its own, then merged.
Outputs merged_shards(const std::vector<std::string> &inputs, uint32_t count,
                      const std::string &folder) {
  std::vector<std::string> merge;
  for (uint32_t k = 0; k < count; ++k) {
    std::string db = folder + "/shard-" + std::to_string(k) + ".db";
    std::vector<std::string> args = {"--shard", std::to_string(k) + "/" + std::to_string(count),
                                     "--runs-db", db, "--threads", "2"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 0) << run.err;
    merge.push_back("--from-db");
    merge.push_back(db);
  }
  merge.insert(merge.end(), inputs.begin(), inputs.end());
  return outputs_of(merge, folder);
}

TEST(ShardOption, MergedShardsGiveTheOneMachineRun) {
  std::string folder = fresh_temp_folder("shards");
  std::string grid = write_temp_file("few_pairs.toml",
                                     "[grid]\n"
                                     "t_small = { from = 0.0002, step = 0.0003, to = 0.0005001 }\n"
                                     "t_large = { above_t_small = 0.001, step = 0.004, to = 0.0099001 }\n"
                                     "tmec = { from = -0.0047, step = 0.0002, to = 0.0030001 }\n");
  std::string shared = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  struct {
    std::vector<std::string> inputs;
    std::vector<uint32_t> counts;
  } cases[] = {
      {{EXAMPLE}, {1, 2, 3, 7, 64}},
      {{"--grid", grid, EXAMPLE}, {2, 7, 64}},
      {{EXAMPLE, shared}, {3}},
  };
  for (const auto &c : cases) {
    if (c.inputs.back().empty()) continue;   // the shared file is absent
    Outputs whole = outputs_of(c.inputs, folder);
    for (uint32_t count : c.counts) {
      std::string label = c.inputs.back() + ", " + std::to_string(count) + " shards";
      std::string shard_folder = fresh_temp_folder("shards_" + std::to_string(count));
      expect_same(whole, merged_shards(c.inputs, count, shard_folder), label);
    }
  }
}

// Runs the tool with --runs-db until it completes, killing it with SIGKILL
// at random moments first.
TEST(ShardOption, KilledRunsResumeToTheSameOutputs) {
  std::string bars = shared_data_file("eurusd_m5_2006_2007_from_ticks.csv");
  if (bars.empty()) GTEST_SKIP() << "real data file absent";
  std::string folder = fresh_temp_folder("resume");
  std::string db = folder + "/runs.db";
  Outputs whole = outputs_of({"--threads", "2", bars}, folder);
  std::mt19937_64 random(20261225);
  int kills = 0;
  for (int attempt = 0; attempt < 40 && kills < 12; ++attempt) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<std::string> env = environment_in_utc();
      std::vector<char *> envp;
      for (std::string &entry : env) envp.push_back(entry.data());
      envp.push_back(nullptr);
      freopen("/dev/null", "w", stdout);
      execle(PATTERNSWEEP_BINARY, PATTERNSWEEP_BINARY, "--threads", "1", "--runs-db", db.c_str(),
             bars.c_str(), static_cast<char *>(nullptr), envp.data());
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 200));
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ++kills;
    }
  }
  EXPECT_GE(kills, 10);
  Outputs resumed = outputs_of({"--runs-db", db, bars}, folder);
  expect_same(whole, resumed, "after " + std::to_string(kills) + " kills");
  // Every run once.
  sqlite3 *handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT COUNT(*), COUNT(DISTINCT run) FROM runs", -1,
                               &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(count, 0), 16320);
  EXPECT_EQ(sqlite3_column_int64(count, 1), 16320);
  sqlite3_finalize(count);
  sqlite3_close(handle);
}

TEST(ShardOption, WrongDatabasesAreRefused) {
  std::string folder = fresh_temp_folder("refusals");
  auto db_of = [&](const std::string &name, std::vector<std::string> args) {
    std::string db = folder + "/" + name;
    args.insert(args.begin(), {"--runs-db", db});
    ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    return db;
  };
  std::string zero = db_of("0of2.db", {"--shard", "0/2", EXAMPLE});
  std::string one = db_of("1of2.db", {"--shard", "1/2", EXAMPLE});
  std::string zero_of3 = db_of("0of3.db", {"--shard", "0/3", EXAMPLE});
  std::string random_bytes = write_temp_file("random.db", std::string(4096, '\x5a'));
  std::string truncated = write_temp_file("truncated.db", read_file(zero).substr(0, 1500));
  std::string example_bytes = read_file(EXAMPLE);
  std::string other_file = write_temp_file(
      "other.csv", example_bytes.substr(0, example_bytes.rfind('\n', 60000) + 1));
  struct {
    const char *name;
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {"missing shard", {"--from-db", zero, EXAMPLE}, "missing"},
      {"overlapping shards", {"--from-db", zero, "--from-db", zero, "--from-db", one, EXAMPLE},
       "both shard"},
      {"other shard counts", {"--from-db", zero, "--from-db", zero_of3, EXAMPLE}, "shard"},
      {"another file", {"--from-db", zero, "--from-db", one, other_file}, "file"},
      {"another grid",
       {"--grid", SOURCE_DIR "/examples/recent_years.toml", "--from-db", zero, "--from-db", one,
        EXAMPLE},
       "settings"},
      {"random bytes", {"--from-db", random_bytes, EXAMPLE}, "not a patternsweep"},
      {"truncated", {"--from-db", truncated, EXAMPLE}, ""},
      {"resume as another shard", {"--shard", "1/2", "--runs-db", zero, EXAMPLE}, "shard"},
      {"resume with another file", {"--shard", "0/2", "--runs-db", zero, other_file}, "file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = run_program(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // The shards ran under TZ=UTC; merged in another zone, their times differ.
  std::string err_path = folder + "/berlin.err";
  std::string command = "TZ=Europe/Berlin '" + std::string(PATTERNSWEEP_BINARY) + "' --from-db '" +
                        zero + "' --from-db '" + one + "' '" + EXAMPLE + "' >/dev/null 2>'" +
                        err_path + "'";
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(read_file(err_path).find("zone"), std::string::npos) << read_file(err_path);
}

}  // namespace
