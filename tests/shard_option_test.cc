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
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace {

// Runs the built program as a child process and compares whole outputs. A helper collects a run's
// standard output and result files, another sweeps each shard into its own database and hands them
// all to one --from-db run, and the two results are then compared as text. The later tests work on
// the databases themselves: killed and resumed, mismatched, cut short, or stopped by a failing
// write. The program runs share state through files alone, so each test takes fresh folders and
// keeps the bar file and grid the same wherever it expects equal results.
const std::string EXAMPLE = SOURCE_DIR "/examples/eurusd_h1_example.csv";

// Contents, not paths. The page is kept after without_run_time, because the time a run took
// differs between two runs of the same sweep.
struct Outputs {
  std::string out, csv, summary, page;
};

// The outputs of a run with --csv, --summary and --html into `folder`.
Outputs outputs_of(const std::vector<std::string> &args, const std::string &folder) {
  std::vector<std::string> all = {"--csv", folder + "/runs.csv", "--summary",
                                  folder + "/summary.json", "--html", folder + "/report.html"};
  all.insert(all.end(), args.begin(), args.end());
  ProgramRun run = run_program(all);
  // EXPECT rather than ASSERT: an ASSERT returns without a value, which a function returning
  // Outputs cannot do. After a failure the files are still read.
  EXPECT_EQ(run.status, 0) << run.err;
  // The files are read before returning, so a later call may write into the same folder. The merge
  // test does so with one folder for all its whole runs.
  return {run.out, read_file(folder + "/runs.csv"), read_file(folder + "/summary.json"),
          without_run_time(read_file(folder + "/report.html"))};
}

// Each comparison is made inside EXPECT_TRUE so that a failure prints only the label. EXPECT_EQ
// would print both texts, and the CSV has a row for each of thousands of runs.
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
  // Shards count from zero: a count of 3 gives 0/3, 1/3 and 2/3.
  for (uint32_t k = 0; k < count; ++k) {
    std::string db = folder + "/shard-" + std::to_string(k) + ".db";
    // The shards use two threads while the whole run and the merge keep the program's default, so
    // equal outputs also show that the thread count does not matter.
    std::vector<std::string> args = {"--shard", std::to_string(k) + "/" + std::to_string(count),
                                     "--runs-db", db, "--threads", "2"};
    // The inputs may hold options such as --grid or --walk-forward besides the bar files. Shards
    // and merge must get the same ones, since databases made with other settings are refused.
    args.insert(args.end(), inputs.begin(), inputs.end());
    ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // Run again, the command writes the shard's outputs from its complete
    // database: the same as the first run wrote while it swept.
    ProgramRun again = run_program(args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.out == run.out) << "shard " << k << " of " << count << " replayed differs";
    merge.push_back("--from-db");
    merge.push_back(db);
  }
  merge.insert(merge.end(), inputs.begin(), inputs.end());
  // The merge writes its result files beside the shard databases; their names do not clash with
  // shard-K.db.
  return outputs_of(merge, folder);
}

TEST(ShardOption, MergedShardsGiveTheOneMachineRun) {
  std::string folder = fresh_temp_folder("shards");
  // By its step, t_small takes two values, 0.0002 and 0.0002 + 0.0003 = 0.0005. The limit of
  // 0.0005001 lies slightly above the second, which leaves room for rounding in the sum.
  std::string grid = write_temp_file("few_pairs.toml",
                                     "[grid]\n"
                                     "t_small = { from = 0.0002, step = 0.0003, to = 0.0005001 }\n"
                                     "t_large = { above_t_small = 0.001, step = 0.004, to = 0.0099001 }\n"
                                     "tmec = { from = -0.0047, step = 0.0002, to = 0.0030001 }\n");
  std::string shared = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  struct {
    // The bar file must come last: the skip and the label below read inputs.back(). With two files
    // the shared one is last, as its absence could not be seen there otherwise.
    std::vector<std::string> inputs;
    std::vector<uint32_t> counts;
  } cases[] = {
      {{EXAMPLE}, {1, 2, 3, 7, 64}},
      {{"--grid", grid, EXAMPLE}, {2, 7, 64}},
      {{EXAMPLE, shared}, {3}},
      {{"--walk-forward", "2:1", EXAMPLE}, {1, 3, 7}},
      {{"--walk-forward", "2:1", "--grid", grid, EXAMPLE}, {7, 64}},
      {{"--walk-forward", "6:3", shared}, {3}},
  };
  for (const auto &c : cases) {
    if (c.inputs.back().empty()) continue;  // the shared file is absent
    // One whole run serves all shard counts of the case, as it does not depend on them.
    Outputs whole = outputs_of(c.inputs, folder);
    for (uint32_t count : c.counts) {
      std::string label = c.inputs.back() + ", " + std::to_string(count) + " shards";
      // Shard counts recur between cases, and so do the names shard-K.db. A database left from an
      // earlier case would be taken for a run to resume, hence the fresh folder.
      std::string shard_folder = fresh_temp_folder("shards_" + std::to_string(count));
      expect_same(whole, merged_shards(c.inputs, count, shard_folder), label);
    }
  }
}

// Runs the tool with --runs-db until it completes, killing it with SIGKILL
// at random moments first: a sweep, and a walk-forward run.
TEST(ShardOption, KilledRunsResumeToTheSameOutputs) {
  std::string m5 = shared_data_file("eurusd_m5_2006_2007_from_ticks.csv");
  std::string h1 = shared_data_file("eurusd_h1_2000_2007.csv");
  if (m5.empty() || h1.empty()) GTEST_SKIP() << "real data file absent";
  struct {
    std::vector<std::string> args;
    // The second case expects five windows of 16320 runs. With 96 months of bars and windows that
    // move on by the 12 trading months, (96 - 36) / 12 = 5.
    int64_t runs;  // the database's, once each
  } cases[] = {
      {{m5}, 16320},
      {{"--walk-forward", "36:12", h1}, 5 * 16320},
  };
  // The fixed seed repeats the sequence of draws, but not the delays in microseconds: their range
  // follows the run time measured below.
  std::mt19937_64 random(20261225);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    std::string folder = fresh_temp_folder("resume");
    std::string db = folder + "/runs.db";
    std::vector<std::string> whole_args = {"--threads", "2"};
    whole_args.insert(whole_args.end(), c.args.begin(), c.args.end());
    Outputs whole = outputs_of(whole_args, folder);
    std::vector<std::string> killed_args = {PATTERNSWEEP_BINARY, "--threads", "1", "--runs-db", db};
    killed_args.insert(killed_args.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of killed_args, which must stay unchanged until the
    // last child has started.
    for (std::string &arg : killed_args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The kills fall within the first seventh of a whole one-thread run's
    // time, so that a run of any speed is killed often before it completes.
    std::string timed_db = folder + "/timed.db";
    // The timed run writes a database too, so its time includes that work, but under another name:
    // the database to be killed must start out absent.
    std::vector<std::string> timed_args = {"--threads", "1", "--runs-db", timed_db};
    timed_args.insert(timed_args.end(), c.args.begin(), c.args.end());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_program(timed_args).status, 0);
    auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    // The delays average about 7.6% of a whole run, (1/100 + 1/7) / 2, so twelve of them add up to
    // some 92% of it. A longer range would let the run complete before enough kills.
    std::uniform_int_distribution<int64_t> delay(whole_run.count() / 100, whole_run.count() / 7);
    int kills = 0;
    // Stops at twelve kills or forty attempts. An attempt whose child ended before its delay was
    // over uses up an attempt but adds no kill.
    for (int attempt = 0; attempt < 40 && kills < 12; ++attempt) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The zone must be the same in the killed runs and the resuming one, because a database is
        // tied to the zone its bars were read in.
        std::vector<std::string> env = environment_in_utc();
        std::vector<char *> envp;
        for (std::string &entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        execve(PATTERNSWEEP_BINARY, argv.data(), envp.data());
        // Reached only when execve fails. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process.
        _exit(127);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
      int status = 0;
      // Zero means the child is still running. Otherwise this call has already reaped it, and its
      // process number must not be signalled any more.
      if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        // Waiting for the killed child ensures that it has let go of the database before the next
        // attempt opens it.
        waitpid(child, &status, 0);
        ++kills;
      }
    }
    // Guards the test itself: if the program could not start or completed early, the comparison
    // below would say nothing about resuming.
    EXPECT_GE(kills, 10);
    // Without --threads, so the database filled by one thread is completed with the program's
    // default.
    std::vector<std::string> resume_args = {"--runs-db", db};
    resume_args.insert(resume_args.end(), c.args.begin(), c.args.end());
    Outputs resumed = outputs_of(resume_args, folder);
    expect_same(whole, resumed, "after " + std::to_string(kills) + " kills");
    // Every run once.
    sqlite3 *handle = nullptr;
    // Opened read-only, so that the check can neither create nor alter the database.
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT COUNT(*), COUNT(DISTINCT run) FROM runs", -1,
                                 &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    // Both counts are needed. One run missing and another stored twice would leave COUNT(*) at
    // 16320, while the distinct count would fall to 16319.
    EXPECT_EQ(sqlite3_column_int64(count, 0), c.runs);
    EXPECT_EQ(sqlite3_column_int64(count, 1), c.runs);
    sqlite3_finalize(count);
    sqlite3_close(handle);
  }
}

TEST(ShardOption, WrongDatabasesAreRefused) {
  std::string folder = fresh_temp_folder("refusals");
  // Runs the program with a new database of this name and returns its path. The arguments are
  // taken by value because the option is put in front of them.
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
  std::string walk_zero = db_of("walk0.db", {"--walk-forward", "2:1", "--shard", "0/2", EXAMPLE});
  std::string walk_one = db_of("walk1.db", {"--walk-forward", "2:1", "--shard", "1/2", EXAMPLE});
  // A walk-forward shard whose run ended before its second window.
  std::string unfinished = write_temp_file("unfinished.db", read_file(walk_one));
  {
    sqlite3 *handle = nullptr;
    ASSERT_EQ(sqlite3_open(unfinished.c_str(), &handle), SQLITE_OK);
    // Run and pair numbers go on from one window to the next, and meta holds the counts of a
    // single window. Rows numbered from those counts upwards therefore belong to window 2 or
    // later, and only window 1 is kept.
    ASSERT_EQ(sqlite3_exec(handle,
                           "DELETE FROM window_choices WHERE window >= 2; "
                           "DELETE FROM runs WHERE run >= (SELECT value FROM meta WHERE key = 'runs'); "
                           "DELETE FROM pairs WHERE pair >= (SELECT value FROM meta WHERE key = 'pairs')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(handle);
  }
  std::string random_bytes = write_temp_file("random.db", std::string(4096, '\x5a'));
  // The first 1500 bytes keep SQLite's 100-byte file header, so unlike the file above this one
  // still looks like a database at its start.
  std::string truncated = write_temp_file("truncated.db", read_file(zero).substr(0, 1500));
  std::string example_bytes = read_file(EXAMPLE);
  // Cuts after the last line break at or before offset 60000, so the copy ends with a whole line
  // and is a proper, shorter bar file. The example must be longer than that, or both files would
  // be the same.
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
      {"a sweep's databases for a walk-forward run",
       {"--walk-forward", "2:1", "--from-db", zero, "--from-db", one, EXAMPLE}, "walk-forward"},
      {"a walk-forward run's databases for a sweep",
       {"--from-db", walk_zero, "--from-db", walk_one, EXAMPLE}, "walk-forward"},
      {"other walk-forward months",
       {"--walk-forward", "3:1", "--from-db", walk_zero, "--from-db", walk_one, EXAMPLE},
       "walk-forward"},
      {"a missing walk-forward shard", {"--walk-forward", "2:1", "--from-db", walk_zero, EXAMPLE},
       "missing"},
      {"an unfinished walk-forward shard",
       {"--walk-forward", "2:1", "--from-db", walk_zero, "--from-db", unfinished, EXAMPLE},
       "window 2 is missing"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = run_program(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // One line break: the refusal is a single line of text, with no second message after it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // The shards ran under TZ=UTC; merged in another zone, their times differ.
  std::string err_path = folder + "/berlin.err";
  // Goes through the shell to set TZ for this one run. The paths stand in single quotes, so they
  // may hold spaces but no single quote.
  std::string command = "TZ=Europe/Berlin '" + std::string(PATTERNSWEEP_BINARY) + "' --from-db '" +
                        zero + "' --from-db '" + one + "' '" + EXAMPLE + "' >/dev/null 2>'" +
                        err_path + "'";
  int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code, so it is taken apart before the
  // comparison with 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(read_file(err_path).find("zone"), std::string::npos) << read_file(err_path);
}

// A database write that fails (here the file-size limit) stops the run with
// the database's message: no result file is committed, the database stays
// valid, and the same command resumes it once the writes can go through.
TEST(ShardOption, AFailedDatabaseWriteCommitsNoResultFile) {
  std::string bars = shared_data_file("eurusd_h1_2000_2007.csv");
  if (bars.empty()) GTEST_SKIP() << "real data file absent";
  std::string folder = fresh_temp_folder("failed_write");
  std::string db = folder + "/runs.db", summary = folder + "/summary.json";
  std::string err_path = folder + "/err.txt";
  // SIGXFSZ ignored, so that a write beyond the limit fails with EFBIG.
  std::string command = "TZ=UTC bash -c \"trap '' XFSZ; ulimit -f 1024; exec '" +
                        std::string(PATTERNSWEEP_BINARY) + "' --summary '" + summary +
                        "' --runs-db '" + db + "' '" + bars + "'\" >/dev/null 2>'" + err_path +
                        "'";
  // bash counts ulimit -f in blocks of 1024 bytes, so no file may grow beyond 1 MiB. exec puts the
  // program in the shell's place, where it inherits the limit and the ignored signal and its exit
  // status becomes the command's.
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::string err = read_file(err_path);
  EXPECT_TRUE(err.starts_with(db + ": ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The folder is fresh, so a summary found here could only come from the failed run.
  EXPECT_FALSE(std::filesystem::exists(summary));
  ProgramRun whole = run_program({bars});
  // Runs without the limit on the same database. Its standard output must equal that of a run that
  // never used a database.
  ProgramRun resumed = run_program({"--summary", summary, "--runs-db", db, bars});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(resumed.out == whole.out);
  EXPECT_TRUE(std::filesystem::exists(summary));
}

}  // namespace
