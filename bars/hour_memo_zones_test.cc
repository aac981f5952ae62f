// The hour memo of the fast line parser against the C library's conversion
// (convert_local_time) on every hour from 1970 to 2037, read as a file of
// hourly bars reads them, in every zone the system's time zone data holds:
// the same instant, the same failures and the same local time, member for
// member. The memo counts hours on from a start for days at a time, and in
// summer time stands in for mktime's search for a standard offset; both rest
// on what the zones' histories are, which only the data can show.
#include "bars/hour_memo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bars/local_time.h"
#include "tests/test_support.h"

namespace {

const char *zone_folder() {
  const char *folder = getenv("TZDIR");
  return folder != nullptr && folder[0] != '\0' ? folder : "/usr/share/zoneinfo";
}

std::string file_bytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A few zones whose summers and changes the memo must not count over, within
// a sanitizer's time: the optimised build checks them all.
constexpr size_t LEAST_ZONES = 4;
std::vector<std::string> zones_to_check() {
  return {"Europe/Berlin", "America/Cambridge_Bay", "Africa/Casablanca", "Antarctica/Casey"};
}
#else
// The zones of the data, by name, one for each distinct file (zones that
// are links to one another convert alike). The posix/ copies repeat the
// others; the right/ zones, which count leap seconds, are never counted on
// and convert through the library line by line, so one of them is enough.
constexpr size_t LEAST_ZONES = 100;
std::vector<std::string> zones_to_check() {
  const std::filesystem::path root = zone_folder();
  std::vector<std::string> zones;
  std::set<std::string> seen;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().lexically_relative(root).string();
    if (name == "posix" || name == "right") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(error)) continue;
    std::string bytes = file_bytes(it->path());
    if (bytes.compare(0, 4, "TZif") != 0 || !seen.insert(bytes).second) continue;
    zones.push_back(name);
  }
  std::sort(zones.begin(), zones.end());
  for (const char *zone : {"right/Europe/Berlin"}) {
    if (std::filesystem::exists(root / zone)) zones.push_back(zone);
  }
  // Zones TZ gives as rules rather than by name: summers in the northern
  // and the southern half of the year, and offsets of half hours.
  for (const char *rule : {"EST5EDT,M3.2.0,M11.1.0", "AEST-10AEDT,M10.1.0,M4.1.0/3",
                           "<+0330>-3:30<+0430>,J79/24,J263/24"}) {
    zones.push_back(rule);
  }
  return zones;
}
#endif

// Every hour from 1969-12-31 to 2038-01-19 in order through one memo, each
// against convert_local_time; the first differences, "" for none.
std::string zone_difference(const std::string &zone) {
  ScopedTimeZone scoped(zone.c_str());
  HourMemo memo = {};
  std::string out;
  int differences = 0;
  struct tm day = {};
  day.tm_year = 69;
  day.tm_mon = 11;
  day.tm_mday = 31;
  day.tm_hour = 12;
  for (time_t noon = timegm(&day); noon < 2147558400; noon += 86400) {
    struct tm date;
    gmtime_r(&noon, &date);
    for (int hour = 0; hour < 24; ++hour) {
      struct tm expected = {};
      expected.tm_year = date.tm_year;
      expected.tm_mon = date.tm_mon;
      expected.tm_mday = date.tm_mday;
      expected.tm_hour = hour;
      struct tm actual = expected;
      int64_t expected_instant = convert_local_time(&expected);
      int64_t actual_instant = convert_local_time_memo(&memo, &actual);
      std::string difference;
      if (expected_instant != actual_instant) {
        difference = "instant expected " + std::to_string(expected_instant) + " got " +
                     std::to_string(actual_instant) + "; ";
      }
      if (expected_instant != LOCAL_TIME_FAILED) difference += tm_difference(expected, actual);
      if (difference.empty()) continue;
      if (++differences <= 3) {
        char when[64];
        snprintf(when, sizeof when, "%04d.%02d.%02d %02d:00: ", date.tm_year + 1900,
                 date.tm_mon + 1, date.tm_mday, hour);
        out += zone + " " + when + difference + "\n";
      }
    }
  }
  if (differences > 3) out += zone + ": " + std::to_string(differences) + " hours in all\n";
  return out;
}

// The zones' differences, each zone run in a child process of its own
// share: the library's conversions go one at a time within a process.
std::string zones_difference(const std::vector<std::string> &zones) {
  const unsigned children = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
  std::vector<pid_t> pids;
  std::vector<std::string> files;
  for (unsigned child = 0; child < children; ++child) {
    files.push_back(testing::TempDir() + "hour_memo_zones_" + std::to_string(getpid()) + "_" +
                    std::to_string(child));
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      std::string out;
      for (size_t z = child; z < zones.size(); z += children) out += zone_difference(zones[z]);
      FILE *file = fopen(files.back().c_str(), "w");
      bool written = file != nullptr && fputs(out.c_str(), file) >= 0 && fclose(file) == 0;
      _exit(written ? 0 : 1);
    }
    pids.push_back(pid);
  }
  std::string out;
  for (unsigned child = 0; child < children; ++child) {
    int status = 0;
    if (pids[child] < 0 || waitpid(pids[child], &status, 0) != pids[child] ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      out += "child " + std::to_string(child) + " failed\n";
    }
    out += file_bytes(files[child]);
    std::filesystem::remove(files[child]);
  }
  return out;
}

TEST(HourMemo, AgreesOnEveryHourOfEveryInstalledZone) {
  const std::vector<std::string> zones = zones_to_check();
  ASSERT_GE(zones.size(), LEAST_ZONES) << "the time zone data in " << zone_folder();
  EXPECT_EQ(zones_difference(zones), "");
}

}  // namespace
