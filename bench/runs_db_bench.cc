// Measures the runs database on a real sweep:
//
//   runs_db_bench [--threads N] FILE DB [SL_VALUES [TP_VALUES]]
//
// Sweeps FILE (learning and trading) on N threads (default: every CPU the
// process may use) with paths recorded, as
// the tool's built-in grid with SL_VALUES and TP_VALUES values of sl and tp
// (default 1 each: 16,320 runs), first handing the results to nothing, then
// to a runs_db_writer of DB (which must not exist yet); then replays DB with
// paths into a consumer that does nothing. Prints the runs, DB's size in
// bytes and per run, the distinct block rows, the bytes of each table where
// SQLite can tell (its dbstat table), the seconds of both sweeps and of the
// replay, and of the SHA-256 of FILE.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bars/bar_file.h"
#include "common/sha256.h"
#include "results/runs_db.h"
#include "sweep/parallel_sweep.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ignore_pair(void *, const SweepPair &) {}
void ignore_run(void *, const SweepRun &) {}
void ignore_end(void *) {}

RealLoop values_from(double from, double step, long count) {
  return {from, step, from + step * static_cast<double>(count - 1) + step / 1000.0};
}

void print_table_sizes(const char *path) {
  sqlite3 *handle = nullptr;
  sqlite3_open_v2(path, &handle, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *select = nullptr;
  if (sqlite3_prepare_v2(handle,
                         "SELECT name, count(*), sum(pgsize), sum(payload), sum(unused) "
                         "FROM dbstat GROUP BY name ORDER BY name",
                         -1, &select, nullptr) != SQLITE_OK) {
    printf("table sizes: %s\n", sqlite3_errmsg(handle));
  } else {
    printf("%-24s %8s %12s %12s %12s\n", "table", "pages", "bytes", "payload", "unused");
    while (sqlite3_step(select) == SQLITE_ROW) {
      printf("%-24s %8lld %12lld %12lld %12lld\n", sqlite3_column_text(select, 0),
             sqlite3_column_int64(select, 1), sqlite3_column_int64(select, 2),
             sqlite3_column_int64(select, 3), sqlite3_column_int64(select, 4));
    }
  }
  sqlite3_finalize(select);
  if (sqlite3_prepare_v2(handle, "SELECT count(*) FROM path_blocks", -1, &select, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(select) == SQLITE_ROW) {
    printf("distinct block rows: %lld\n", sqlite3_column_int64(select, 0));
  }
  sqlite3_finalize(select);
  sqlite3_close(handle);
}

}  // namespace

int main(int argc, char **argv) {
  unsigned threads = available_cpus();
  if (argc > 2 && std::string(argv[1]) == "--threads") {
    threads = static_cast<unsigned>(atol(argv[2]));
    argc -= 2;
    argv += 2;
  }
  if (argc < 3 || threads == 0) {
    fprintf(stderr, "usage: runs_db_bench [--threads N] FILE DB [SL_VALUES [TP_VALUES]]\n");
    return 2;
  }
  const char *file = argv[1];
  const char *db_path = argv[2];
  struct stat status;
  if (stat(db_path, &status) == 0) {
    fprintf(stderr, "%s: exists already\n", db_path);
    return 2;
  }
  SweepSetup setup;
  setup.record_paths = true;
  if (argc > 3) setup.grid.sl = values_from(0.1, 0.0005, atol(argv[3]));
  if (argc > 4) setup.grid.tp = values_from(0.1, 0.0005, atol(argv[4]));
  GridSize size = sweep_grid_size(setup.grid);

  auto start = std::chrono::steady_clock::now();
  SweepIdentity identity = {"bench", {}, "UTC", "", size.runs, size.pairs, 1, ""};
  InputFile input = {file, 0, ""};
  std::string error;
  if (!sha256_of_file(file, &input.sha256, &input.size, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  double sha_seconds = seconds_since(start);
  identity.files.push_back(input);

  BarList *bars = load_bar_file_fast(file);
  if (bars == nullptr) return 1;

  SweepConsumer nothing[] = {{nullptr, ignore_pair, ignore_run, ignore_end}};
  start = std::chrono::steady_clock::now();
  run_sweep_parallel(*bars, *bars, setup, nothing, threads);
  double plain_seconds = seconds_since(start);

  start = std::chrono::steady_clock::now();
  RunsDb *db = open_runs_db(db_path, identity, 0, &error);
  if (db == nullptr) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  RunsDbWriter *writer = runs_db_writer_for(db);
  SweepConsumer writing[] = {runs_db_writer(writer)};
  run_sweep_parallel(*bars, *bars, setup, writing, threads);
  bool written = finish_runs_db_writer(writer, &error);
  close_runs_db(db);
  double writing_seconds = seconds_since(start);
  free_bar_list(bars);
  if (!written) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  start = std::chrono::steady_clock::now();
  db = read_runs_db(db_path, &error);
  bool replayed =
      db != nullptr && replay_runs_dbs({db}, grid_values(setup.grid), true, false, nothing, &error);
  if (db != nullptr) close_runs_db(db);
  double replay_seconds = seconds_since(start);
  if (!replayed) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  stat(db_path, &status);
  double bytes = static_cast<double>(status.st_size);
  printf("runs: %llu in %llu pairs, %u threads\n", static_cast<unsigned long long>(size.runs),
         static_cast<unsigned long long>(size.pairs), threads);
  printf("database: %.0f bytes, %.1f bytes a run\n", bytes, bytes / static_cast<double>(size.runs));
  print_table_sizes(db_path);
  printf("sweep with paths, no consumer: %.3f s\n", plain_seconds);
  printf("sweep with paths into the database: %.3f s\n", writing_seconds);
  printf("replay with paths: %.3f s\n", replay_seconds);
  printf("sha256 of %s (%llu bytes): %.3f s\n", file, static_cast<unsigned long long>(input.size),
         sha_seconds);
  return 0;
}
