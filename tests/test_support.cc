/*
 * Compares bars exactly, prepares files and environment for a test, and runs the built program.
 * The difference functions share bits_of and describe_double, and list_difference works through
 * bar_difference and tm_difference; an empty result means agreement, otherwise the text is the
 * failure message. Temporary paths come from write_temp_file, which gives a test its own folder
 * inside one for the process. run_program takes its output files from there and reads them back
 * with read_file before returning. TZ and calloc_successes_left are process-wide state, so
 * whatever a test sets there affects later code too.
 */
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

uint64_t bits_of(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

void ListDeleter::operator()(BarList *list) const { free_bar_list(list); }

// The hexadecimal form is exact and 17 significant digits tell any two finite doubles apart, so
// unequal prices never print alike: 0.1 shows as 0.10000000000000001.
std::string describe_double(double value) {
  char text[64];
  snprintf(text, sizeof text, "%a (%.17g)", value, value);
  return text;
}

namespace {

std::string zone_name(const char *zone) { return zone == nullptr ? "(null)" : zone; }

}  // namespace

std::string tm_difference(const struct tm &expected, const struct tm &actual) {
  std::ostringstream out;
  // Parameters are long long so that the int members and the long tm_gmtoff share one path without
  // narrowing.
  auto member = [&](const char *name, long long e, long long a) {
    if (e != a) out << name << " expected " << e << " got " << a << "; ";
  };
  member("tm_sec", expected.tm_sec, actual.tm_sec);
  member("tm_min", expected.tm_min, actual.tm_min);
  member("tm_hour", expected.tm_hour, actual.tm_hour);
  member("tm_mday", expected.tm_mday, actual.tm_mday);
  member("tm_mon", expected.tm_mon, actual.tm_mon);
  member("tm_year", expected.tm_year, actual.tm_year);
  member("tm_wday", expected.tm_wday, actual.tm_wday);
  member("tm_yday", expected.tm_yday, actual.tm_yday);
  member("tm_isdst", expected.tm_isdst, actual.tm_isdst);
  member("tm_gmtoff", expected.tm_gmtoff, actual.tm_gmtoff);
  // Compares the text, since equal zone names may live at different addresses.
  if (zone_name(expected.tm_zone) != zone_name(actual.tm_zone)) {
    out << "tm_zone expected " << zone_name(expected.tm_zone) << " got "
        << zone_name(actual.tm_zone) << "; ";
  }
  return out.str();
}

std::string bar_difference(const Bar &expected, const Bar &actual) {
  std::string out = tm_difference(expected.time, actual.time);
  auto price = [&](const char *name, double e, double a) {
    if (bits_of(e) != bits_of(a)) {
      out += std::string(name) + " expected " + describe_double(e) + " got " +
             describe_double(a) + "; ";
    }
  };
  price("open", expected.open, actual.open);
  price("high", expected.high, actual.high);
  price("low", expected.low, actual.low);
  price("close", expected.close, actual.close);
  if (expected.volume != actual.volume) {
    out += "volume expected " + std::to_string(expected.volume) + " got " +
           std::to_string(actual.volume) + "; ";
  }
  // Nodes of two separate lists have different addresses, so only the presence of a successor can
  // be compared.
  if ((expected.next == nullptr) != (actual.next == nullptr)) out += "next differs; ";
  return out;
}

std::string list_difference(const BarList &expected, const BarList &actual) {
  const Bar *e = expected.first;
  const Bar *a = actual.first;
  uint64_t index = 0;
  for (; e != nullptr && a != nullptr; e = e->next, a = a->next, ++index) {
    std::string difference = bar_difference(*e, *a);
    if (!difference.empty()) return "bar " + std::to_string(index) + ": " + difference;
  }
  // Two non-empty lists of unequal length have already returned from the loop: with 3 and 5 bars,
  // bar 2 reports "next differs". This branch is reached when exactly one list is empty.
  if (e != nullptr || a != nullptr) {
    return "counts differ: expected " + std::to_string(bar_count(expected)) + " got " +
           std::to_string(bar_count(actual));
  }
  if ((expected.last == nullptr) != (actual.last == nullptr)) return "last differs";
  return "";
}

std::string columns_difference(const BarColumns &expected, const BarColumns &actual) {
  size_t count = column_bar_count(expected);
  // The sizes of the actual columns are checked before the loop indexes them.
  if (column_bar_count(actual) != count || actual.open.size() != count ||
      actual.weekday.size() != count || actual.hour.size() != count) {
    return "counts differ: expected " + std::to_string(count) + " got " +
           std::to_string(column_bar_count(actual));
  }
  for (size_t i = 0; i < count; ++i) {
    std::string out;
    auto price = [&](const char *name, double e, double a) {
      if (bits_of(e) != bits_of(a)) {
        out += std::string(name) + " expected " + describe_double(e) + " got " +
               describe_double(a) + "; ";
      }
    };
    price("open", expected.open[i], actual.open[i]);
    price("close", expected.close[i], actual.close[i]);
    auto small = [&](const char *name, int e, int a) {
      if (e != a) out += std::string(name) + " expected " + std::to_string(e) + " got " +
                         std::to_string(a) + "; ";
    };
    small("weekday", expected.weekday[i], actual.weekday[i]);
    small("hour", expected.hour[i], actual.hour[i]);
    if (!out.empty()) return "bar " + std::to_string(i) + ": " + out;
  }
  return "";
}

namespace {

// A folder of this test process's own, so that two runs of the tests at once
// (two build trees) never write each other's files; removed when the process
// ends.
struct ProcessFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() / "patternsweep_tests" /
                               std::to_string(getpid());
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~ProcessFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The static is built on the first call and destroyed at normal process exit, so all callers share
// one folder.
const std::filesystem::path &test_process_folder() {
  static ProcessFolder folder;
  return folder.path;
}

}  // namespace

std::string fresh_temp_folder(const std::string &name) {
  // Writing a marker file is how this learns the current test's folder. The ".marker" suffix keeps
  // that file from taking the name the folder itself needs.
  std::filesystem::path folder = std::filesystem::path(write_temp_file(name + ".marker", "")).parent_path() / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder.string();
}

std::string write_temp_file(const std::string &name, const std::string &bytes) {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  std::filesystem::path folder = test_process_folder();
  if (info != nullptr) {
    std::string test = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterized tests have slashes in their names, which would nest folders:
    // "Sizes/Load.Reads/3" becomes "Sizes_Load.Reads_3".
    std::replace(test.begin(), test.end(), '/', '_');
    folder /= test;
  }
  std::filesystem::create_directories(folder);
  std::filesystem::path path = folder / name;
  // The stream closes, and so flushes, when the function returns; the caller can open the path at
  // once.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

ScopedTimeZone::ScopedTimeZone(const char *zone) {
  const char *previous = getenv("TZ");
  had_value_ = previous != nullptr;
  // Copied because the setenv below may invalidate the pointer getenv returned.
  if (had_value_) previous_ = previous;
  setenv("TZ", zone, 1);
  // Makes the C library take up the new TZ now; localtime_r, for one, need not re-read it.
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  // An unset TZ and an empty one mean different things, so a variable that was absent is removed
  // again.
  if (had_value_) {
    setenv("TZ", previous_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

namespace {

// CI has the real data beside the project: a test that would skip for want
// of it fails there instead.
bool data_required() {
  const char *ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

}  // namespace

std::string shared_data_file(const char *name) {
  std::filesystem::path path = std::filesystem::path(SHARED_DATA_DIR) / name;
  if (std::filesystem::exists(path)) return path.string();
  // ADD_FAILURE marks the test as failed but does not stop it; the empty path is still returned.
  if (data_required()) ADD_FAILURE() << "CI=true but " << path.string() << " is absent";
  return std::string();
}

std::vector<std::string> shared_data_files() {
  std::vector<std::string> files;
  std::error_code error;
  // With the error_code argument a missing folder yields no entries instead of an exception.
  for (const auto &entry : std::filesystem::directory_iterator(SHARED_DATA_DIR, error)) {
    if (entry.path().extension() == ".csv") files.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting gives the tests a stable order.
  std::sort(files.begin(), files.end());
  if (files.empty() && data_required()) {
    ADD_FAILURE() << "CI=true but " << SHARED_DATA_DIR << " holds no bar files";
  }
  return files;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// POSIX leaves it to the program to declare this variable.
extern char **environ;

std::string without_run_time(std::string page) {
  const std::string label = "<dt>Run time</dt><dd>";
  size_t at = page.find(label);
  if (at != std::string::npos) {
    size_t end = page.find('<', at + label.size());
    // Removes only the value and keeps the label. If no '<' follows, end is npos and erase cuts to
    // the end of the page; a page without the label comes back unchanged.
    page.erase(at + label.size(), end - at - label.size());
  }
  return page;
}

std::vector<std::string> environment_in_utc() {
  std::vector<std::string> env_text{"TZ=UTC"};
  for (char **entry = environ; *entry != nullptr; ++entry) {
    // The comparison includes the '=', so names such as TZDIR pass through.
    if (strncmp(*entry, "TZ=", 3) != 0) env_text.emplace_back(*entry);
  }
  return env_text;
}

ProgramRun run_program(const std::vector<std::string> &args, const std::string &stdout_path) {
  std::string out_path = stdout_path.empty() ? write_temp_file("stdout.txt", "") : stdout_path;
  std::string err_path = write_temp_file("stderr.txt", "");

  std::vector<std::string> env_text = environment_in_utc();
  std::vector<char *> envp;
  // envp points into the strings of env_text, and argv below into arg_text. Neither vector may
  // change or go away before posix_spawn has returned.
  for (std::string &entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = PATTERNSWEEP_BINARY;
  std::vector<std::string> arg_text{program};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &arg : arg_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // There is no O_CREAT, so the file must already exist. write_temp_file has created the default
  // one; a caller's stdout_path has to exist beforehand.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_TRUNC,
                                   0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_TRUNC,
                                   0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // posix_spawn returns the error number rather than setting errno.
    ADD_FAILURE() << "cannot start " << program << ": " << strerror(spawned);
    return ProgramRun{-1, "", ""};
  }
  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) != pid) {
    ADD_FAILURE() << "waitpid failed";
    return ProgramRun{-1, "", ""};
  }
  // An exit code of 3 gives 3; death by a signal gives -1.
  int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  ProgramRun run{status, "", read_file(err_path)};
  // With a caller's stdout_path, out stays empty and the caller reads the file itself. Reading
  // here also matters because a second run in the same test truncates the same default files.
  if (stdout_path.empty()) run.out = read_file(out_path);
  return run;
}

int calloc_successes_left = 0;

void *failing_calloc(size_t count, size_t size) {
  // The counter drops on every call, failing or not. Set to 2, calls one and two succeed, the
  // third fails, and later calls succeed again because the counter is then negative. A test must
  // set it anew before each use.
  if (calloc_successes_left-- == 0) {
    errno = EINVAL;
    return nullptr;
  }
  return calloc(count, size);
}
