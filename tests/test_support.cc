#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

uint64_t bits_of(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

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

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

extern char **environ;

ProgramRun run_program(const std::vector<std::string> &args, const std::string &stdout_path) {
  std::string out_path = stdout_path.empty() ? write_temp_file("stdout.txt", "") : stdout_path;
  std::string err_path = write_temp_file("stderr.txt", "");

  std::vector<std::string> env_text{"TZ=UTC"};
  for (char **entry = environ; *entry != nullptr; ++entry) {
    if (strncmp(*entry, "TZ=", 3) != 0) env_text.emplace_back(*entry);
  }
  std::vector<char *> envp;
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
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_TRUNC,
                                   0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_TRUNC,
                                   0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << strerror(spawned);
    return ProgramRun{-1, "", ""};
  }
  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) != pid) {
    ADD_FAILURE() << "waitpid failed";
    return ProgramRun{-1, "", ""};
  }
  int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  ProgramRun run{status, "", read_file(err_path)};
  if (stdout_path.empty()) run.out = read_file(out_path);
  return run;
}
