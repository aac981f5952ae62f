// Helpers shared by the tests: temporary files, the local time zone, bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bars/bar_columns.h"
#include "bars/bar_list.h"

// The bit pattern of a double, for comparisons that must be exact (and
// tell -0.0 from 0.0 and one NaN from another).
uint64_t bits_of(double value);

// Owns a list that a test loaded or built; releases it with free_bar_list.
struct ListDeleter {
  void operator()(BarList *list) const;
};
using ListPtr = std::unique_ptr<BarList, ListDeleter>;

// A double as "%a (%.17g)", for messages about exact comparisons.
std::string describe_double(double value);

// "" when the two broken-down times agree in every member (tm_gmtoff and
// tm_zone included), else the members that differ.
std::string tm_difference(const struct tm &expected, const struct tm &actual);

// "" when the two bars are identical member for member (prices as bit
// patterns, tm_gmtoff and tm_zone included, next only as null or not), else
// the members that differ.
std::string bar_difference(const Bar &expected, const Bar &actual);

// "" when the two lists hold identical bars in the same order, else the
// first difference.
std::string list_difference(const BarList &expected, const BarList &actual);

// "" when the columns hold the same bars in the same order (prices as bit
// patterns), else the first difference.
std::string columns_difference(const BarColumns &expected, const BarColumns &actual);

// A loader allocation hook that fails once calloc_successes_left calls have
// succeeded, leaving an error number other than ENOMEM behind.
extern int calloc_successes_left;
void *failing_calloc(size_t count, size_t size);

// An empty folder of that name in the test's temporary folder (emptied if an
// earlier run left it); returns its path.
std::string fresh_temp_folder(const std::string &name);

// Writes bytes to a fresh file in the test's temporary folder; returns its path.
std::string write_temp_file(const std::string &name, const std::string &bytes);

// Sets TZ for the duration of a scope and restores the previous value after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char *zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone &) = delete;
  ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

 private:
  bool had_value_;
  std::string previous_;
};

// Path of a file in the shared real-data folder, or "" when it is absent
// (callers then skip). With CI=true in the environment an absent file also
// fails the current test: CI must never skip the real-data tests.
std::string shared_data_file(const char *name);

// The real-data bar files present, by path; none fails the current test
// with CI=true, as above.
std::vector<std::string> shared_data_files();

// The whole content of a file.
std::string read_file(const std::string &path);

// This process's environment with TZ=UTC in place of any TZ, as
// "NAME=VALUE" entries for a program started from a test.
std::vector<std::string> environment_in_utc();

// A report page without its run time, the one line that differs from run to
// run.
std::string without_run_time(std::string page);

struct ProgramRun {
  int status;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs the built program with `args` under TZ=UTC, standard input from
// /dev/null, standard output into `stdout_path` (a fresh file when empty;
// its text is then returned) and standard error into a file.
ProgramRun run_program(const std::vector<std::string> &args, const std::string &stdout_path = "");
