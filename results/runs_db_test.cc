// The runs database: what a sweep hands on comes back from it bit for bit,
// shards replay together as the whole sweep, gaps and overlaps are named,
// files of another sweep or not of this schema are refused, and a writer
// killed at any moment leaves whole pairs that a new writer resumes from.
#include "results/runs_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bars/bar_file.h"
#include "common/sha256.h"
#include "common/text_format.h"
#include "sweep/sweep.h"
#include "results/recorded_results_fixture.h"
#include "tests/test_support.h"

namespace {

// A fresh database at path holding the fixture's pairs that `take` accepts.
void write_db(const std::string &path, const PairFilter &take, const SweepIdentity &identity,
              uint32_t shard = 0) {
  // Each step needs the one before: the writer belongs to an open database, and it is finished,
  // which yields its error, before the database is closed.
  std::string error;
  RunsDb *db = open_runs_db(path, identity, shard, &error);
  ASSERT_NE(db, nullptr) << error;
  RunsDbWriter *writer = runs_db_writer_for(db);
  SweepConsumer consumer = runs_db_writer(writer);
  hand_over({&consumer, 1}, take);
  EXPECT_TRUE(finish_runs_db_writer(writer, &error)) << error;
  close_runs_db(db);
}

// What one replay gave: its result, the calls its consumer logged as text, and the error, empty
// when there was none.
struct Replayed {
  bool ok;
  std::string log;
  std::string error;
};

Replayed replay(const std::vector<std::string> &paths, bool with_paths, bool only_present,
                const GridValues &values = fixture().values) {
  std::vector<RunsDb *> dbs;
  Replayed result = {false, "", ""};
  for (const std::string &path : paths) {
    RunsDb *db = read_runs_db(path, &result.error);
    if (db == nullptr) return result;
    dbs.push_back(db);
  }
  SweepConsumer consumer = logger(&result.log);
  // This first replay leaves readers at its default; its result, log and error are the measure for
  // the threaded ones below.
  result.ok = replay_runs_dbs(dbs, values, with_paths, only_present, {&consumer, 1}, &result.error);
  // Reader threads hand on the same calls and fail the same way.
  for (unsigned readers : {2u, 5u}) {
    // Two and five readers give windows of 8 and 20 units. Each gets a log of its own, so that
    // lost, doubled or reordered calls show up as a difference, and failing inputs must give the
    // same message too.
    Replayed ahead = {false, "", ""};
    SweepConsumer to = logger(&ahead.log);
    ahead.ok = replay_runs_dbs(dbs, values, with_paths, only_present, {&to, 1}, &ahead.error,
                               readers);
    EXPECT_EQ(ahead.ok, result.ok) << readers << " readers";
    // Compared as a bool, so a mismatch does not print two whole logs.
    EXPECT_TRUE(ahead.log == result.log) << readers << " readers";
    EXPECT_EQ(ahead.error, result.error) << readers << " readers";
  }
  for (RunsDb *db : dbs) close_runs_db(db);
  return result;
}

std::vector<uint64_t> completed_of(const std::string &path) {
  std::string error;
  RunsDb *db = read_runs_db(path, &error);
  EXPECT_NE(db, nullptr) << error;
  // EXPECT_NE lets the function go on, so a null database has to be turned away before it is used.
  if (db == nullptr) return {};
  std::vector<uint64_t> pairs = completed_pairs(db);
  close_runs_db(db);
  return pairs;
}

// The expected counterpart of completed_of: the fixture's pairs that take accepts, in ascending
// order.
std::vector<uint64_t> pairs_where(const PairFilter &take) {
  std::vector<uint64_t> pairs;
  for (uint64_t p = 0; p < fixture().values.t_small.size(); ++p) {
    if (take(p)) pairs.push_back(p);
  }
  return pairs;
}

// The other tests lean on these sizes. They write run / 2 for the pair, run % 2 for the point and
// 2 * p for a pair's first run, and they spell out 30 runs in 15 pairs in messages.
TEST(RunsDb, FixtureIsTheSmallGrid) {
  ASSERT_EQ(fixture().identity.pairs, 15u);
  ASSERT_EQ(fixture().values.points_per_pair, 2u);
}

// Compares the log of a replay with the log of the fixture handed over directly, so thresholds,
// accounts, paths and the order of calls are all covered at once, as far as the logger writes
// them.
TEST(RunsDb, RoundTripsEverythingBitForBit) {
  std::string path = fresh_temp_folder("dbs") + "/runs.db";
  write_db(path, every_pair, fixture().identity);

  std::string error;
  RunsDb *db = read_runs_db(path, &error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(identity_difference(fixture().identity, runs_db_identity(db)), "");
  EXPECT_EQ(runs_db_identity(db).files.size(), 2u);
  EXPECT_EQ(runs_db_shard(db), 0u);
  EXPECT_EQ(runs_db_path(db), path);
  EXPECT_EQ(completed_pairs(db), pairs_where(every_pair));
  close_runs_db(db);

  for (bool with_paths : {true, false}) {
    SCOPED_TRACE(with_paths);
    // only_present is false, so the replay also has to find all 30 runs before it hands on
    // anything.
    Replayed replayed = replay({path}, with_paths, false);
    ASSERT_TRUE(replayed.ok) << replayed.error;
    EXPECT_EQ(replayed.log, direct_log(every_pair, with_paths));
  }
  // After the database is closed it is one file again, nothing beside it,
  // made as the umask allows.
  std::vector<std::string> files;
  for (const auto &entry :
       std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"runs.db"});
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // With a mask of 022 the file must be 0644, as 0666 & ~022 leaves write permission to the owner
  // alone.
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

// Reads runs_view with plain SQL, as any SQLite client would, without the replay code between the
// file and the checks.
TEST(RunsDb, ViewGivesEachRunsColumnsAndTheBestReportedRuns) {
  std::string path = fresh_temp_folder("dbs") + "/runs.db";
  write_db(path, every_pair, fixture().identity);
  const Fixture &f = fixture();

  sqlite3 *handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle,
                               "SELECT run, pair, point, t_small, t_large, balance, gross_loss, "
                               "net_profit, trades, reported, stopped_out FROM runs_view "
                               "ORDER BY run",
                               -1, &select, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(handle);
  uint64_t run = 0;
  // A NaN (and a difference of infinities) reads as NULL; every other
  // double as its own bits.
  auto expect_double = [&](int column, double expected) {
    // bind_exact stores a NaN as NULL with its bits in nan_bits, which the view's number columns
    // do not show. The replay gets those bits back; a query sees only NULL.
    if (std::isnan(expected)) {
      EXPECT_EQ(sqlite3_column_type(select, column), SQLITE_NULL) << column;
    } else {
      EXPECT_EQ(bits_of(sqlite3_column_double(select, column)), bits_of(expected)) << column;
    }
  };
  for (; sqlite3_step(select) == SQLITE_ROW; ++run) {
    SCOPED_TRACE(run);
    const Account &a = f.accounts[run];
    EXPECT_EQ(sqlite3_column_int64(select, 0), static_cast<int64_t>(run));
    // Run 9 must be point 1 of pair 4: 9 / 2 = 4 and 9 % 2 = 1.
    EXPECT_EQ(sqlite3_column_int64(select, 1), static_cast<int64_t>(run / 2));
    EXPECT_EQ(sqlite3_column_int64(select, 2), static_cast<int64_t>(run % 2));
    expect_double(3, f.values.t_small[run / 2]);
    expect_double(4, f.values.t_large[run / 2]);
    expect_double(5, a.balance);
    expect_double(6, a.gross_loss);
    expect_double(7, run_figures(a).net_profit);
    EXPECT_EQ(sqlite3_column_int64(select, 8), a.trades);
    EXPECT_EQ(sqlite3_column_int(select, 9), f.reported[run] ? 1 : 0);
    EXPECT_EQ(sqlite3_column_int(select, 10), a.stopped_out ? 1 : 0);
  }
  // The loop ends at the first step that gives no row, so the count is checked as well. A view
  // that stopped early would pass the comparisons made until then.
  EXPECT_EQ(run, f.identity.runs);
  sqlite3_finalize(select);
  // Doubles stored as integers are REAL in the view, where SQL divides them
  // as doubles.
  ASSERT_EQ(
      sqlite3_prepare_v2(handle,
                         "SELECT count(*) FROM runs_view WHERE typeof(balance) = 'integer' "
                         "OR typeof(gross_loss) = 'integer' OR typeof(return_sum) = 'integer'",
                         -1, &select, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(select, 0), 0);
  sqlite3_finalize(select);
  ASSERT_EQ(
      sqlite3_prepare_v2(handle, "SELECT count(*) FROM runs WHERE typeof(gross_loss) = 'integer'",
                         -1, &select, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
  // The table does hold integers, because bind_exact stores whole values that way. Without this
  // the zero count for the view would prove nothing.
  EXPECT_GT(sqlite3_column_int(select, 0), 0);
  sqlite3_finalize(select);

  // The ten best reported runs by their final balance.
  std::vector<uint64_t> best;
  for (uint64_t r = 0; r < f.identity.runs; ++r) {
    // NaN balances are left out because comparing them would break the order std::sort needs. In
    // the query they are NULL, which SQLite puts last when descending.
    if (f.reported[r] && !std::isnan(f.accounts[r].balance)) best.push_back(r);
  }
  std::sort(best.begin(), best.end(),
            [&](uint64_t x, uint64_t y) { return f.accounts[x].balance > f.accounts[y].balance; });
  // Matches the query's LIMIT 10 and relies on the fixture having at least ten such runs, since
  // resize would otherwise pad with run 0.
  best.resize(10);
  ASSERT_EQ(
      sqlite3_prepare_v2(handle,
                         "SELECT run, t_small, t_large, balance, net_profit, max_drawdown, "
                         "trades FROM runs_view WHERE reported ORDER BY balance DESC LIMIT 10",
                         -1, &select, nullptr),
      SQLITE_OK);
  std::vector<uint64_t> found;
  while (sqlite3_step(select) == SQLITE_ROW) {
    found.push_back(static_cast<uint64_t>(sqlite3_column_int64(select, 0)));
    EXPECT_EQ(sqlite3_column_double(select, 1), f.values.t_small[found.back() / 2]);
  }
  EXPECT_EQ(found, best);
  sqlite3_finalize(select);
  sqlite3_close(handle);
}

// With two shards the fixture's even pairs go to shard 0 and the odd ones to shard 1, so neither
// database covers the grid but both together do.
TEST(RunsDb, ShardsReplayTogetherAsTheWholeSweep) {
  std::string folder = fresh_temp_folder("dbs");
  SweepIdentity identity = identity_of(small_grid(), 2);
  PairFilter even = [](uint64_t p) { return p % 2 == 0; };
  PairFilter odd = [](uint64_t p) { return p % 2 == 1; };
  write_db(folder + "/a.db", even, identity, 0);
  write_db(folder + "/b.db", odd, identity, 1);
  EXPECT_EQ(completed_of(folder + "/a.db"), pairs_where(even));
  EXPECT_EQ(completed_of(folder + "/b.db"), pairs_where(odd));

  // The databases are listed with shard 1 first. The log must still be in sweep order, since the
  // replay goes by pair and not by the order of the list.
  Replayed whole = replay({folder + "/b.db", folder + "/a.db"}, true, false);
  ASSERT_TRUE(whole.ok) << whole.error;
  EXPECT_EQ(whole.log, direct_log(every_pair));

  // One shard's own outputs: its pairs alone, no other announced.
  Replayed own = replay({folder + "/b.db"}, true, true);
  ASSERT_TRUE(own.ok) << own.error;
  EXPECT_EQ(own.log, direct_log(odd));
}

// Most databases here are written as shard 0 of 1 with chosen pairs left out or repeated, to
// provoke each message. The replay must fail before its consumer hears anything.
TEST(RunsDb, ReplayNamesMissingAndDoubledPairsBeforeAnyCall) {
  std::string folder = fresh_temp_folder("dbs");
  // The filter keeps its own copy of the list, because the argument is gone by the time write_db
  // calls it.
  auto one_of = [](std::vector<uint64_t> list) {
    return PairFilter([list](uint64_t p) { return std::count(list.begin(), list.end(), p) > 0; });
  };
  write_db(folder + "/all.db", every_pair, fixture().identity);
  write_db(
      folder + "/gaps.db", [](uint64_t p) { return p != 3 && p != 7 && p != 12; },
      fixture().identity);
  write_db(
      folder + "/no5.db", [](uint64_t p) { return p != 5; }, fixture().identity);
  write_db(folder + "/first.db", one_of({0}), fixture().identity);
  write_db(folder + "/five.db", one_of({5}), fixture().identity);
  write_db(folder + "/some.db", one_of({5, 6, 9}), fixture().identity);
  // A pair whose run was deleted by hand is missing too.
  write_db(folder + "/cut.db", every_pair, fixture().identity);
  sqlite3 *handle = nullptr;
  ASSERT_EQ(sqlite3_open(std::string(folder + "/cut.db").c_str(), &handle), SQLITE_OK);
  // Only the run goes; the row of pair 4 stays. The pair is found missing because its database
  // counts 1 run where the grid has 2, not because the pair itself is absent.
  ASSERT_EQ(sqlite3_exec(handle, "DELETE FROM runs WHERE run = 9", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
  SweepGrid other_grid = small_grid();
  // The changed end gives each pair a third point, so the same 15 pairs have 45 runs against the
  // database's 30.
  other_grid.tmec.to = -0.0036999;
  GridValues other_values = grid_values(other_grid);

  // values is null where the fixture's grid applies. first.db holds pair 0 alone, so 14 pairs are
  // missing: ten are listed and the message ends with "and 4 more".
  struct Case {
    std::vector<std::string> dbs;
    bool only_present;
    std::string error;
    const GridValues *values;
  } cases[] = {
      {{"gaps.db"}, false, "runs of pairs 3, 7 and 12 are missing", nullptr},
      {{"no5.db"}, false, "runs of pair 5 are missing", nullptr},
      {{"first.db"},
       false,
       "runs of pairs 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 4 more are missing",
       nullptr},
      {{"cut.db"}, false, "runs of pair 4 are missing", nullptr},
      {{"all.db", "five.db"}, false, "F/all.db and F/five.db are both shard 0 of 1", nullptr},
      {{"some.db", "all.db"}, true, "F/some.db and F/all.db are both shard 0 of 1", nullptr},
      {{"all.db"},
       false,
       "F/all.db: the grid's size differs (45 runs in 15 pairs against 30 runs in 15 pairs)",
       &other_values},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> paths;
    for (const std::string &name : c.dbs) paths.push_back(folder + "/" + name);
    std::string expected = c.error;
    for (size_t at; (at = expected.find("F/")) != std::string::npos;) {
      // Only the F is replaced and the slash stays, so "F/all.db" becomes the path of all.db in
      // this test's folder.
      expected.replace(at, 1, folder);
    }
    Replayed replayed =
        replay(paths, true, c.only_present, c.values == nullptr ? fixture().values : *c.values);
    EXPECT_FALSE(replayed.ok);
    EXPECT_EQ(replayed.error, expected);
    // An empty log shows that not even begin_pair was called, also where the first database alone
    // would have been complete.
    EXPECT_EQ(replayed.log, "");
  }
}

// Each case changes one thing or several in a copy of the identity the file was written with. The
// open must fail, name what differs, and leave the file as it was.
TEST(RunsDb, RefusesAnotherSweepsOrShardsDatabaseNamingWhatDiffers) {
  std::string path = fresh_temp_folder("dbs") + "/runs.db";
  SweepIdentity base = identity_of(small_grid(), 2);
  // The explicit length of 10 keeps the NUL and what follows it; without it the string would end
  // at the NUL. The database must open with these settings again below.
  base.settings += std::string("odd = \"\0\"\n", 10);  // kept whole, NUL and all
  write_db(
      path, [](uint64_t p) { return p % 2 == 0 && p < 4; }, base, 0);
  const std::string before = read_file(path);
  const InputFile &learning = base.files[0];
  const InputFile &trading = base.files[1];
  // Builds the expected text for a file. Only two sizes occur here, the fixture's and the 1,000
  // set by one case, so both are written out with their commas.
  auto shown = [](const InputFile &file, size_t digits = 12) {
    std::string size = file.size == 1000 ? "1,000" : "2,428,161";
    return file.name + ", " + size + " bytes, sha256 " + file.sha256.substr(0, digits) + "...";
  };
  InputFile late_sha = learning;
  // Changes the 41st digit. The first 12 would look the same in both files, so the message has to
  // show 41 digits before the difference can be seen, which is why that case passes 41 to shown.
  late_sha.sha256[40] = late_sha.sha256[40] == '0' ? '1' : '0';

  // change is applied to the copy, shard is the one asked for, and error is what follows the path
  // and ": " in the message. Where several things differ, one message names them all, joined by ";
  // ".
  struct Case {
    std::function<void(SweepIdentity *)> change;
    uint32_t shard;
    std::string error;
  } cases[] = {
      {[](SweepIdentity *i) { i->version = "1.0.1"; }, 0,
       "another sweep's database: the version differs (1.0.1 against 1.0.0)"},
      {[](SweepIdentity *i) { i->files[0].name = "other.csv"; }, 0,
       "another sweep's database: the learning file differs (other.csv, 2,428,161 bytes, sha256 " +
           learning.sha256.substr(0, 12) + "... against " + shown(learning) + ")"},
      {[](SweepIdentity *i) { i->files[0].size = 1000; }, 0,
       "another sweep's database: the learning file differs (eurusd.csv, 1,000 bytes, sha256 " +
           learning.sha256.substr(0, 12) + "... against " + shown(learning) + ")"},
      {[&](SweepIdentity *i) { i->files[0] = late_sha; }, 0,
       "another sweep's database: the learning file differs (" + shown(late_sha, 41) + " against " +
           shown(learning, 41) + ")"},
      {[](SweepIdentity *i) { i->files.pop_back(); }, 0,
       "another sweep's database: the trading file differs (none against " + shown(trading) + ")"},
      {[](SweepIdentity *i) { i->time_zone = "Europe/Berlin"; }, 0,
       "another sweep's database: the time zone differs (Europe/Berlin against UTC)"},
      {[](SweepIdentity *i) { i->settings = "[grid]\nsl = 0.1\ntp = 0.2\n"; }, 0,
       "another sweep's database: the settings differ (line 3: \"tp = 0.2\" against \"tp = "
       "0.1\")"},
      {[](SweepIdentity *i) { i->settings += "tcto = 3\n"; }, 0,
       "another sweep's database: the settings differ (line 5: \"tcto = 3\" against none)"},
      {[](SweepIdentity *i) { i->runs = 45; }, 0,
       "another sweep's database: the grid's size differs (45 runs in 15 pairs against 30 runs in "
       "15 pairs)"},
      {[](SweepIdentity *i) { i->shard_count = 3; }, 0,
       "another sweep's database: the shard count differs (3 against 2)"},
      {[](SweepIdentity *) {}, 1,
       "another shard's database: the shard differs (1 of 2 against 0 of 2)"},
      {[](SweepIdentity *i) {
         i->version = "2";
         i->time_zone = "EST";
       },
       1,
       "another sweep's database: the version differs (2 against 1.0.0); the time zone differs "
       "(EST against UTC); the shard differs (1 of 2 against 0 of 2)"},
      {[](SweepIdentity *) {}, 2, "shard 2 of 2 does not exist"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh copy for each case, so that one case's change does not carry over into the next.
    SweepIdentity changed = base;
    c.change(&changed);
    std::string error;
    EXPECT_EQ(open_runs_db(path, changed, c.shard, &error), nullptr);
    EXPECT_EQ(error, path + ": " + c.error);
  }
  // Compares the whole file, since a refused open must not have written to it even though it asked
  // for a writable database.
  EXPECT_TRUE(read_file(path) == before);

  // The same sweep and shard is resumed, and only one writer at a time.
  std::string error;
  RunsDb *db = open_runs_db(path, base, 0, &error);
  ASSERT_NE(db, nullptr) << error;
  // The filter given to write_db took even pairs below 4, which are 0 and 2, and the refused opens
  // above must not have changed that.
  EXPECT_EQ(completed_pairs(db), (std::vector<uint64_t>{0, 2}));
  // db is still open for writing here, so the second open must be refused even though identity and
  // shard match.
  EXPECT_EQ(open_runs_db(path, base, 0, &error), nullptr);
  EXPECT_EQ(error, path + ": another process is writing this database");
  close_runs_db(db);
}

// Makes a file with SQLite alone, not through runs_db, and returns its path so that a case table
// can create the file in place.
std::string sqlite_file(const std::string &path, const char *sql) {
  sqlite3 *handle = nullptr;
  sqlite3_open(path.c_str(), &handle);
  sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
  sqlite3_close(handle);
  return path;
}

// Each file goes through both read_runs_db and open_runs_db. The writable open must refuse with
// the same words and must not turn the file into a results database.
TEST(RunsDb, RefusesFilesThatAreNotItsDatabasesAndLeavesThemAlone) {
  std::string folder = fresh_temp_folder("dbs");
  std::string random;
  for (int i = 0; i < 4096; ++i) random.push_back(static_cast<char>(mixed(i)));
  std::string whole_path = folder + "/whole.db";
  write_db(whole_path, every_pair, fixture().identity);
  std::string whole = read_file(whole_path);
  ASSERT_GT(whole.size(), 8192u);
  std::string damaged = whole;
  // Overwrites bytes 12,288 to 16,383, the fourth page of 4,096 bytes. SQLite counts pages from 1,
  // hence "Page 4" in the expected message.
  for (size_t i = 3 * 4096; i < 4 * 4096; ++i) damaged[i] = static_cast<char>(mixed(i));

  const std::string not_ours = ": not a patternsweep results database (";
  // other.db and schema.db are both sound SQLite files. The second sets an application_id and so
  // gets past the check for another program's file, then fails because it has no table meta.
  struct Case {
    std::string path;
    std::string error;  // after the path; a prefix when it ends with ": " or "("
  } cases[] = {
      {write_temp_file("random.db", random), not_ours + "file is not a database)"},
      {write_temp_file("empty.db", ""), not_ours + "the file is empty)"},
      {sqlite_file(folder + "/other.db", "CREATE TABLE notes (text); INSERT INTO notes VALUES (1)"),
       not_ours + "an SQLite database of another program)"},
      {sqlite_file(folder + "/schema.db", "PRAGMA application_id = 1347639122; CREATE TABLE t (x)"),
       ": damaged: no such table: meta"},
      {write_temp_file("half.db", whole.substr(0, whole.size() / 2)), ": damaged: "},
      {write_temp_file("odd.db", whole.substr(0, whole.size() - 1000)), ": damaged: truncated ("},
      {write_temp_file("header.db", whole.substr(0, 60)),
       ": damaged: truncated (60 bytes are not whole pages of 4,096 bytes)"},
      {write_temp_file("scribbled.db", damaged), ": damaged: Page 4: "},
      {folder, ": Is a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // One case is the folder itself, which has no bytes to read, so its content is not compared
    // afterwards.
    std::string before = std::filesystem::is_regular_file(c.path) ? read_file(c.path) : "";
    std::string error;
    RunsDb *db = read_runs_db(c.path, &error);
    EXPECT_EQ(db, nullptr);
    if (db != nullptr) close_runs_db(db);
    std::string read_error = error;
    db = open_runs_db(c.path, fixture().identity, 0, &error);
    EXPECT_EQ(db, nullptr);
    if (db != nullptr) close_runs_db(db);
    // The writable open must report exactly what the read-only open reported, so a user sees one
    // message for one damaged file.
    EXPECT_EQ(error, read_error);
    std::string expected = c.path + c.error;
    // Such a case gives only the start of the message, because SQLite words the rest. Something
    // must still follow, hence the comparison of sizes.
    if (c.error.ends_with(": ") || c.error.ends_with("(")) {
      EXPECT_TRUE(error.starts_with(expected) && error.size() > expected.size()) << error;
    } else {
      EXPECT_EQ(error, expected);
    }
    EXPECT_TRUE(before.empty() || read_file(c.path) == before);
  }
  std::string error;
  // Only reading is tried, since open_runs_db makes a new database where there is none.
  EXPECT_EQ(read_runs_db(folder + "/absent.db", &error), nullptr);
  EXPECT_EQ(error, folder + "/absent.db: No such file or directory");
}

// Stops a writer between pair `pairs_done` and the next (mid_pair false)
// or one run into it (mid_pair true), in one of the ways a process ends.
enum class Stop { KILLED, EXITED, CLOSED_UNFINISHED };

// Writes pairs 0 to pairs_done - 1 whole and, with mid_pair, one run of the next. With 5 and true,
// pairs 0 to 4 are complete and pair 5 has only run 10 of its runs 10 and 11.
void write_until(const std::string &path, uint64_t pairs_done, bool mid_pair, Stop stop) {
  const Fixture &f = fixture();
  std::string error;
  RunsDb *db = open_runs_db(path, f.identity, 0, &error);
  if (db == nullptr) {
    ADD_FAILURE() << error;
    // In a forked child, returning would carry on with the parent's tests. The exit status of 1
    // makes the parent's check of the child fail instead.
    if (stop != Stop::CLOSED_UNFINISHED) _exit(1);
    return;
  }
  RunsDbWriter *db_writer = runs_db_writer_for(db);
  SweepConsumer writer = runs_db_writer(db_writer);
  for (uint64_t p = 0; p <= pairs_done; ++p) {
    // Also keeps pairs_done = 15 from reaching f.pairs[15], which the fixture of 15 pairs does not
    // have.
    if (p == pairs_done && !mid_pair) break;
    writer.begin_pair(writer.context, f.pairs[p]);
    for (uint64_t r = 2 * p; r < 2 * p + 2; ++r) {
      if (p == pairs_done && r == 2 * p + 1) break;
      StrategyParams params = grid_point(f.values, p, r - 2 * p);
      SweepRun run = {r, &params, &f.accounts[r], f.reported[r], &f.paths[r]};
      writer.end_run(writer.context, run);
    }
  }
  // What is handed is written (the writer's thread is a few batches behind)
  // before the process ends.
  if (stop != Stop::CLOSED_UNFINISHED) sync_runs_db_writer(db_writer);
  switch (stop) {
    case Stop::KILLED:
      // SIGKILL cannot be caught, so nothing of the process's own cleanup runs. The _exit below is
      // reached only if the signal could not be sent, and its status then fails the parent's
      // check.
      kill(getpid(), SIGKILL);
      _exit(2);
    case Stop::EXITED:
      // _exit runs no destructors or exit handlers, so the database is left without being closed.
      _exit(0);
    case Stop::CLOSED_UNFINISHED:
      // Closes with the writer alive and never finished. The half pair must be dropped, while the
      // whole pairs handed before it must be kept.
      close_runs_db(db);
  }
}

// Stops a writer, checks that exactly the whole pairs are there, then resumes and compares the
// result with a sweep that was never interrupted.
TEST(RunsDb, AWriterStoppedAnywhereLeavesWholePairsAndIsResumed) {
  struct Case {
    Stop stop;
    uint64_t pairs_done;
    bool mid_pair;
  } cases[] = {
      {Stop::KILLED, 5, true},
      {Stop::KILLED, 6, false},
      {Stop::KILLED, 0, true},
      {Stop::EXITED, 5, true},
      {Stop::CLOSED_UNFINISHED, 5, true},
      {Stop::CLOSED_UNFINISHED, 15, false},
  };
  std::string folder = fresh_temp_folder("dbs");
  int number = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.stop) << " after " << c.pairs_done
                                    << (c.mid_pair ? " mid-pair" : ""));
    std::string path = folder + "/" + std::to_string(number++) + ".db";
    if (c.stop == Stop::CLOSED_UNFINISHED) {
      write_until(path, c.pairs_done, c.mid_pair, c.stop);
    } else {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      // The child does not come back from this call: for the two ways of stopping that fork, each
      // path through write_until ends the process.
      if (child == 0) write_until(path, c.pairs_done, c.mid_pair, c.stop);
      int status = 0;
      // Waiting also makes sure that the child and its hold on the file are gone before the
      // database is opened again.
      ASSERT_EQ(waitpid(child, &status, 0), child);
      if (c.stop == Stop::KILLED) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
    }
    // The pair under way does not count: stopped one run into pair 5, the database must list 0 to
    // 4, and stopped in pair 0 it must list none.
    std::vector<uint64_t> done = pairs_where([&](uint64_t p) { return p < c.pairs_done; });
    EXPECT_EQ(completed_of(path), done);

    std::string error;
    RunsDb *db = open_runs_db(path, fixture().identity, 0, &error);
    ASSERT_NE(db, nullptr) << error;
    ASSERT_EQ(completed_pairs(db), done);
    RunsDbWriter *writer = runs_db_writer_for(db);
    SweepConsumer consumer = runs_db_writer(writer);
    // Resumes with the interrupted pair from its first run, as nothing of it was kept. After 15
    // whole pairs there is nothing left to hand over, and finishing must succeed all the same.
    hand_over({&consumer, 1}, [&](uint64_t p) { return p >= c.pairs_done; });
    EXPECT_TRUE(finish_runs_db_writer(writer, &error)) << error;
    // The writer's own database replays as well, before it is closed.
    std::string log;
    SweepConsumer replayed_to = logger(&log);
    EXPECT_TRUE(replay_runs_dbs({db}, fixture().values, true, false, {&replayed_to, 1}, &error))
        << error;
    EXPECT_EQ(log, direct_log(every_pair));
    close_runs_db(db);
    // SQLite keeps the -wal file beside a database while it is in use and removes it when the last
    // connection closes in good order.
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    Replayed replayed = replay({path}, true, false);
    ASSERT_TRUE(replayed.ok) << replayed.error;
    EXPECT_EQ(replayed.log, direct_log(every_pair));
  }
}

// The consumer calls return nothing, so a failure inside one is kept and comes out of
// finish_runs_db_writer. Later calls must not replace that first error, and nothing from the
// failed pair on is stored.
TEST(RunsDb, AWriterKeepsItsFirstFailureAndCommitsNoPartOfAPair) {
  const Fixture &f = fixture();
  // A script of calls: P n begins pair n, R n hands run n (r n without its
  // path), E ends the sweep.
  struct Case {
    const char *script;
    // Pairs put into the database by an earlier writer, so that a script can hand over one that is
    // already there.
    std::vector<uint64_t> held_before;
    bool ok;
    std::string error;
    // What must be listed afterwards. In "P0 R0 P1 R2 R3 E" pair 0 ends one run short, so even
    // pair 1, which comes whole, is not kept.
    std::vector<uint64_t> completed;
  } cases[] = {
      {"P0 R0 R1 P1 R2 R3 E", {}, true, "", {0, 1}},
      {"P0 R0 R1 P1 R2", {}, true, "", {0}},  // a stopped sweep: no end
      {"P0 R0 R1 P1 r2 R3 E", {}, false, "run 2 has no path (the sweep must record paths)", {0}},
      {"P0 R0 R1 P1 R2 R3 E", {1}, false, "pair 1 is already in the database", {0, 1}},
      {"P0 R0 P1 R2 R3 E", {}, false, "pair 0 ended after 1 of its 2 runs", {}},
      {"P0 R0 R1 P1 R2 E", {}, false, "pair 1 ended after 1 of its 2 runs", {0}},
      {"P0 R1 R0 E", {}, false, "run 1 came out of order (pair 0's next run is 0)", {}},
      {"R0 P0 R0 R1 E", {}, false, "run 0 came outside its pair", {}},
      {"P15 E", {}, false, "pair 15 is not one of the grid's 15", {}},
  };
  std::string folder = fresh_temp_folder("dbs");
  int number = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    std::string path = folder + "/" + std::to_string(number++) + ".db";
    if (!c.held_before.empty()) {
      write_db(
          path,
          [&](uint64_t p) { return std::count(c.held_before.begin(), c.held_before.end(), p) > 0; },
          f.identity);
    }
    std::string error;
    RunsDb *db = open_runs_db(path, f.identity, 0, &error);
    ASSERT_NE(db, nullptr) << error;
    RunsDbWriter *writer = runs_db_writer_for(db);
    SweepConsumer w = runs_db_writer(writer);
    // Sized once for all runs, so the addresses handed over in SweepRun stay valid through the
    // whole script.
    std::vector<StrategyParams> params(f.accounts.size());
    for (const char *at = c.script; *at != '\0';) {
      char call = *at++;
      // strtoull moves at past the digits. After E there are none, so at stays where it is and n
      // is 0.
      uint64_t n = strtoull(at, const_cast<char **>(&at), 10);
      while (*at == ' ') ++at;
      if (call == 'P') {
        // The fixture has no pair 15, so one is made up to get a number beyond the grid to the
        // writer.
        w.begin_pair(w.context, n < f.pairs.size() ? f.pairs[n] : SweepPair{n, 0, 0, {}, ""});
      }
      if (call == 'E') w.end_sweep(w.context);
      if (call == 'R' || call == 'r') {
        params[n] = grid_point(f.values, n / 2, n % 2);
        SweepRun run = {n, &params[n], &f.accounts[n], f.reported[n],
                        call == 'R' ? &f.paths[n] : nullptr};
        w.end_run(w.context, run);
      }
    }
    // On success the message must be empty, so whatever earlier calls left in it is cleared.
    error.clear();
    EXPECT_EQ(finish_runs_db_writer(writer, &error), c.ok);
    EXPECT_EQ(error, c.ok ? "" : path + ": " + c.error);
    EXPECT_EQ(completed_pairs(db), c.completed);
    close_runs_db(db);
    // only_present is true because most of these databases hold only part of the grid. The replay
    // must give the committed pairs and no trace of the failed one.
    Replayed replayed = replay({path}, true, true);
    ASSERT_TRUE(replayed.ok) << replayed.error;
    std::vector<uint64_t> held = c.completed;
    EXPECT_EQ(replayed.log,
              direct_log([&](uint64_t p) { return std::count(held.begin(), held.end(), p) > 0; }));
  }
}

// A real sweep, its paths recorded, comes back from its database as it was
// handed on.
TEST(RunsDb, ARealSweepComesBackAsItWasHandedOn) {
  ScopedTimeZone zone("UTC");
  BarList *bars =
      load_bar_file((std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv").c_str());
  ASSERT_NE(bars, nullptr);
  SweepSetup setup;
  setup.grid = small_grid();
  setup.grid.tmec = {-0.0047, 0.0005, 0.0030001};
  // The writer needs it: a run without a path is an error, as the script with r2 shows.
  setup.record_paths = true;
  SweepIdentity identity = identity_of(setup.grid);
  std::string path = fresh_temp_folder("dbs") + "/runs.db";
  std::string error;
  RunsDb *db = open_runs_db(path, identity, 0, &error);
  ASSERT_NE(db, nullptr) << error;
  RunsDbWriter *writer = runs_db_writer_for(db);
  std::string direct;
  // Both consumers hear the same sweep, so the direct log and the database come from the very same
  // calls and not from two sweeps that might differ.
  SweepConsumer consumers[] = {logger(&direct), runs_db_writer(writer)};
  run_sweep(*bars, *bars, setup, consumers);
  // The bars can go before the writer is finished, because its batches hold copies of what the
  // sweep handed on.
  free_bar_list(bars);
  EXPECT_TRUE(finish_runs_db_writer(writer, &error)) << error;
  close_runs_db(db);
  // Were there none, the comparison below would say nothing about how notable contexts are stored
  // and read back.
  ASSERT_NE(direct.find("-> "), std::string::npos);  // some notable contexts

  // Needs the grid of this very sweep, not the fixture's, since the replay checks sizes and
  // thresholds against it and computes each run's parameters from it.
  Replayed replayed = replay({path}, true, false, grid_values(setup.grid));
  ASSERT_TRUE(replayed.ok) << replayed.error;
  EXPECT_EQ(replayed.log, direct);
}

}  // namespace
