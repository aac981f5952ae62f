/* What SQLite alone takes to store a sweep's runs, one row a run as the
 * results database's `runs` table holds them (19 columns: two keys, twelve
 * doubles, four integers, a NULL blob), in transactions of a pair's runs,
 * with the database's WAL journal and synchronous = NORMAL: the floor of
 * --runs-db on one writer, whatever the sweep costs.
 *
 *   cc -O2 bench/sqlite_floor.c -lsqlite3 -o /tmp/sqlite_floor
 *   /tmp/sqlite_floor /tmp/floor.db [RUNS [RUNS_A_PAIR]]
 *
 * RUNS defaults to the big grid's 1,559,376 and RUNS_A_PAIR to its 30,576.
 * The file must not exist. Prints the rows a second and the time a row. */
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void must(int status, sqlite3 *db) {
  if (status != SQLITE_OK && status != SQLITE_DONE) {
    fprintf(stderr, "sqlite_floor: %s\n", sqlite3_errmsg(db));
    exit(1);
  }
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: sqlite_floor DB [RUNS [RUNS_A_PAIR]]\n");
    return 2;
  }
  long runs = argc > 2 ? atol(argv[2]) : 1559376;
  long per_pair = argc > 3 ? atol(argv[3]) : 30576;
  sqlite3 *db;
  must(sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, NULL), db);
  must(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", 0, 0, 0), db);
  must(sqlite3_exec(db,
                    "CREATE TABLE runs (run INTEGER PRIMARY KEY, pair INTEGER NOT NULL, "
                    "balance, equity, min_equity, max_equity, drawdown, max_drawdown, "
                    "gross_profit, gross_loss, trades INTEGER NOT NULL, "
                    "reported INTEGER NOT NULL, stopped_out INTEGER NOT NULL, return_sum, "
                    "return_sum2, return_sum3, return_sum4, block INTEGER NOT NULL, nan_bits BLOB)",
                    0, 0, 0),
       db);
  sqlite3_stmt *insert;
  must(sqlite3_prepare_v2(db, "INSERT INTO runs VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                          -1, &insert, NULL),
       db);
  double start = now();
  must(sqlite3_exec(db, "BEGIN", 0, 0, 0), db);
  for (long r = 0; r < runs; ++r) {
    sqlite3_bind_int64(insert, 1, r);
    sqlite3_bind_int64(insert, 2, r / per_pair);
    for (int c = 3; c <= 10; ++c) sqlite3_bind_double(insert, c, 10000.0 + r * 0.37 + c * 0.011);
    sqlite3_bind_int64(insert, 11, r % 97);
    sqlite3_bind_int(insert, 12, (int)(r & 1));
    sqlite3_bind_int(insert, 13, 0);
    for (int c = 14; c <= 17; ++c) sqlite3_bind_double(insert, c, r * 1e-3 + c);
    sqlite3_bind_int64(insert, 18, r % 500);
    sqlite3_bind_null(insert, 19);
    must(sqlite3_step(insert), db);
    sqlite3_reset(insert);
    if (r % per_pair == per_pair - 1) {
      must(sqlite3_exec(db, "COMMIT", 0, 0, 0), db);
      must(sqlite3_exec(db, "BEGIN", 0, 0, 0), db);
    }
  }
  must(sqlite3_exec(db, "COMMIT", 0, 0, 0), db);
  double seconds = now() - start;
  printf("%ld rows in %.2f s: %.0f rows a second, %.2f us a row\n", runs, seconds,
         (double)runs / seconds, seconds / (double)runs * 1e6);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return 0;
}
