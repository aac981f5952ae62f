#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

std::string write_temp_file(const std::string &name, const std::string &bytes) {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path folder = std::filesystem::temp_directory_path() / "patternsweep_tests";
  if (info != nullptr) {
    std::string test = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(test.begin(), test.end(), '/', '_');
    folder /= test;
  }
  std::filesystem::create_directories(folder);
  std::filesystem::path path = folder / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

ScopedTimeZone::ScopedTimeZone(const char *zone) {
  const char *previous = getenv("TZ");
  had_value_ = previous != nullptr;
  if (had_value_) previous_ = previous;
  setenv("TZ", zone, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_value_) {
    setenv("TZ", previous_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

std::string shared_data_file(const char *name) {
  std::filesystem::path path = std::filesystem::path(SHARED_DATA_DIR) / name;
  return std::filesystem::exists(path) ? path.string() : std::string();
}

std::vector<std::string> shared_data_files() {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(SHARED_DATA_DIR, error)) {
    if (entry.path().extension() == ".csv") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}
