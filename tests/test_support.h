// Helpers shared by the tests: temporary files, the local time zone, bars.
#pragma once

#include <string>
#include <vector>

#include "bars/bar_list.h"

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

// Path of a file in the shared real-data folder, or "" when it is absent.
std::string shared_data_file(const char *name);

// The real-data bar files present, by path.
std::vector<std::string> shared_data_files();
