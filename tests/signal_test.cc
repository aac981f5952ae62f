// A run ended by a signal while it writes --csv: the process dies by that
// signal, no temporary file stays beside the target, and an older target is
// left byte for byte as it was. The built program runs a grid far too large
// to finish and gets the signal once its temporary file is being written.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far too many runs to finish (tmec in steps of 1e-7: millions of runs a
// threshold pair); the CSV grows by megabytes a second.
const char ENDLESS_GRID[] = "[grid]\ntmec = { from = -0.0047, step = 0.0000001, to = 0.0030001 }\n";
const char OLDER_RESULT[] = "older result,\nkept byte for byte\n";
const auto START_DEADLINE = std::chrono::seconds(120);
const auto END_DEADLINE = std::chrono::seconds(60);

struct Sweep {
  pid_t pid;            // the process started: the program, or the shell that runs it
  std::string folder;   // holds the run file and runs.csv
  std::string err_path;
};

// Starts the program on the 1-minute file with the endless grid and --csv
// into a fresh folder, standard output to /dev/null. The three signals get
// their default action in the program whatever this process does with them,
// except those in `ignored`, which it inherits ignored. With via_shell, sh
// runs the program and exits with its status.
Sweep start_sweep(const std::string &name, const std::string &bars, bool via_shell,
                  const std::vector<int> &ignored) {
  Sweep sweep;
  sweep.folder = fresh_temp_folder(name);
  sweep.err_path = sweep.folder + "/stderr.txt";
  std::ofstream(sweep.folder + "/endless.toml") << ENDLESS_GRID;
  std::ofstream(sweep.folder + "/runs.csv") << OLDER_RESULT;

  std::vector<std::string> args;
  if (via_shell) args = {"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?"};
  args.insert(args.end(), {PATTERNSWEEP_BINARY, "--threads", "1", "--grid",
                           sweep.folder + "/endless.toml", "--csv", sweep.folder + "/runs.csv",
                           bars});
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_in_utc();
  std::vector<char *> envp;
  for (std::string &entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, sweep.err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, empty_mask;
  sigemptyset(&defaults);
  sigemptyset(&empty_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    if (std::find(ignored.begin(), ignored.end(), signal_number) == ignored.end()) {
      sigaddset(&defaults, signal_number);
    }
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty_mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // An ignored action survives exec; this process ignores them while it starts
  // the program.
  std::vector<struct sigaction> previous(ignored.size());
  for (size_t i = 0; i < ignored.size(); ++i) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(ignored[i], &ignore, &previous[i]);
  }
  int spawned = posix_spawn(&sweep.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  for (size_t i = 0; i < ignored.size(); ++i) sigaction(ignored[i], &previous[i], nullptr);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(spawned);
    sweep.pid = -1;
  }
  return sweep;
}

// Names in the folder that start with "runs.csv.tmp-".
std::vector<std::string> temporaries_in(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("runs.csv.tmp-", 0) == 0) names.push_back(name);
  }
  return names;
}

// Waits until a temporary file of at least min_bytes exists. False, with a
// failure added, when the process ends first or the deadline passes.
bool wait_for_temporary(const Sweep &sweep, off_t min_bytes) {
  auto deadline = Clock::now() + START_DEADLINE;
  while (Clock::now() < deadline) {
    for (const std::string &name : temporaries_in(sweep.folder)) {
      struct stat status;
      if (stat((sweep.folder + "/" + name).c_str(), &status) == 0 && status.st_size >= min_bytes) {
        return true;
      }
    }
    int wait_status;
    if (waitpid(sweep.pid, &wait_status, WNOHANG) == sweep.pid) {
      ADD_FAILURE() << "the run ended before its CSV was written (wait status " << wait_status
                    << "): " << read_file(sweep.err_path);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "no temporary file of " << min_bytes << " bytes after "
                << START_DEADLINE.count() << " s";
  return false;
}

// The wait status of the process, or -1 (after a failure and SIGKILL) when it
// does not end in time.
int wait_for_end(pid_t pid) {
  auto deadline = Clock::now() + END_DEADLINE;
  int wait_status;
  while (Clock::now() < deadline) {
    if (waitpid(pid, &wait_status, WNOHANG) == pid) return wait_status;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "the run did not end within " << END_DEADLINE.count() << " s of the signal";
  kill(pid, SIGKILL);
  waitpid(pid, &wait_status, 0);
  return -1;
}

// The program's process: the shell's one child, found among the processes
// whose parent is the shell.
pid_t child_of(pid_t parent) {
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path().string() + "/stat");
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

void expect_clean_end(const Sweep &sweep, int wait_status, int signal_number, bool via_shell) {
  if (via_shell) {
    EXPECT_TRUE(WIFEXITED(wait_status)) << "wait status " << wait_status;
    EXPECT_EQ(WEXITSTATUS(wait_status), 128 + signal_number);
  } else {
    EXPECT_TRUE(WIFSIGNALED(wait_status)) << "wait status " << wait_status;
    EXPECT_EQ(WTERMSIG(wait_status), signal_number) << strsignal(WTERMSIG(wait_status));
  }
  EXPECT_EQ(temporaries_in(sweep.folder), std::vector<std::string>{});
  EXPECT_EQ(read_file(sweep.folder + "/runs.csv"), OLDER_RESULT);
  // The program says nothing; a shell names the signal ("Terminated").
  if (!via_shell) {
    EXPECT_EQ(read_file(sweep.err_path), "");
  }
}

TEST(Signals, RunEndsByTheSignalLeavingNoTemporaryAndTheOlderTarget) {
  std::string bars = shared_data_file("eurusd_m1_2003_02_07_from_ticks.csv");
  if (bars.empty()) GTEST_SKIP() << "eurusd_m1_2003_02_07_from_ticks.csv absent";
  struct {
    const char *name;
    int signal_number;
    bool via_shell;
    off_t min_bytes;   // of the temporary file before the signal: 0 while loading
  } cases[] = {
      {"sigterm", SIGTERM, false, 1 << 20},
      {"sigint", SIGINT, false, 1 << 20},
      {"sighup", SIGHUP, false, 1 << 20},
      {"sigterm_while_loading", SIGTERM, false, 0},
      {"sigterm_in_shell", SIGTERM, true, 1 << 20},
      {"sigint_in_shell", SIGINT, true, 1 << 20},
      {"sighup_in_shell", SIGHUP, true, 1 << 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Sweep sweep = start_sweep(c.name, bars, c.via_shell, {});
    if (sweep.pid < 0) continue;
    if (!wait_for_temporary(sweep, c.min_bytes)) {
      kill(sweep.pid, SIGKILL);
      waitpid(sweep.pid, nullptr, 0);
      continue;
    }
    pid_t program = c.via_shell ? child_of(sweep.pid) : sweep.pid;
    ASSERT_GT(program, 0) << "the shell's child was not found";
    ASSERT_EQ(kill(program, c.signal_number), 0) << strerror(errno);
    int wait_status = wait_for_end(sweep.pid);
    if (wait_status == -1) continue;
    expect_clean_end(sweep, wait_status, c.signal_number, c.via_shell);
  }
}

// Under nohup SIGHUP is ignored: the run goes on, and SIGTERM after it is the
// one that ends it. Had SIGHUP been acted on, the process would die by it
// (sent first, and the lower number when both are pending).
TEST(Signals, IgnoredSignalStaysIgnored) {
  std::string bars = shared_data_file("eurusd_m1_2003_02_07_from_ticks.csv");
  if (bars.empty()) GTEST_SKIP() << "eurusd_m1_2003_02_07_from_ticks.csv absent";
  Sweep sweep = start_sweep("nohup", bars, false, {SIGHUP});
  ASSERT_GT(sweep.pid, 0);
  if (!wait_for_temporary(sweep, 1 << 20)) {
    kill(sweep.pid, SIGKILL);
    waitpid(sweep.pid, nullptr, 0);
    return;
  }
  ASSERT_EQ(kill(sweep.pid, SIGHUP), 0);
  ASSERT_EQ(kill(sweep.pid, SIGTERM), 0);
  int wait_status = wait_for_end(sweep.pid);
  if (wait_status == -1) return;
  expect_clean_end(sweep, wait_status, SIGTERM, false);
}

}  // namespace
