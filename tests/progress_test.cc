// The progress line: drawn on a terminal, never into a pipe or a file.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/progress.h"
#include "tests/test_support.h"

namespace {

std::string hourly_weeks(int weeks) {
  std::string bytes;
  int price = 12000;
  unsigned state = 12345;
  for (int week = 0; week < weeks; ++week) {
    for (int day = 0; day < 5; ++day) {
      for (int hour = 0; hour < 24; ++hour) {
        state = state * 1103515245u + 12345u;
        int close = price + static_cast<int>((state >> 16) % 41) - 20;
        char line[96];
        // 2006.01.02 is a Monday; days past the month's end carry over.
        snprintf(line, sizeof line, "2006.01.%02d,%02d:00,1.%04d,1.%04d,1.%04d,1.%04d,5\n",
                 2 + week * 7 + day, hour, price - 10000, std::max(price, close) - 10000,
                 std::min(price, close) - 10000, close - 10000);
        bytes += line;
        price = close;
      }
    }
  }
  return bytes;
}

// Runs the program with these arguments, standard error on the slave side
// of a pseudo-terminal and standard output into a file; returns what the
// terminal received.
std::string run_on_terminal(const std::vector<std::string> &args, int *status) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  std::string slave_name = ptsname(master);
  std::string out_path = write_temp_file("stdout.txt", "");
  pid_t child = fork();
  if (child == 0) {
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    dup2(slave, STDERR_FILENO);
    dup2(out, STDOUT_FILENO);
    setenv("TZ", "UTC", 1);
    std::vector<char *> argv = {const_cast<char *>(PATTERNSWEEP_BINARY)};
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(PATTERNSWEEP_BINARY, argv.data());
    _exit(127);
  }
  std::string seen;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;  // EIO once the child has closed the terminal
    seen.append(buffer, static_cast<size_t>(got));
  }
  waitpid(child, status, 0);
  close(master);
  return seen;
}

TEST(Progress, DrawnOnATerminalAndClearedAtTheEnd) {
  std::string path = write_temp_file("weeks.csv", hourly_weeks(40));
  int status = 0;
  std::string terminal = run_on_terminal({path}, &status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(terminal.find("\rpairs "), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("/16320"), std::string::npos) << terminal;
  // Nothing follows the sweep here, so no stage is named.
  EXPECT_EQ(terminal.find("statistics"), std::string::npos) << terminal;
  // The line is cleared last: nothing of it stays on the terminal.
  const std::string clear = "\r\033[K";
  ASSERT_GE(terminal.size(), clear.size());
  EXPECT_EQ(terminal.substr(terminal.size() - clear.size()), clear);
}

// After the last run the line names the work still to come, and is then
// cleared as before.
TEST(Progress, NamesTheStatisticsAfterTheSweep) {
  std::string path = write_temp_file("weeks.csv", hourly_weeks(40));
  std::string folder = fresh_temp_folder("progress_stage");
  struct {
    std::vector<std::string> args;
    const char *stage;
  } cases[] = {
      {{"--summary", folder + "/s.json", path},
       "\rfinding the overfitting statistics of 16320 runs"},
      {{"--html", folder + "/r.html", path},
       "\rdrawing the report and the overfitting statistics of 16320 runs"},
  };
  for (const auto &c : cases) {
    int status = 0;
    std::string terminal = run_on_terminal(c.args, &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    size_t stage = terminal.find(c.stage);
    ASSERT_NE(stage, std::string::npos) << terminal;
    EXPECT_LT(terminal.rfind("\rpairs "), stage) << terminal;
    const std::string clear = "\r\033[K";
    EXPECT_EQ(terminal.substr(terminal.size() - clear.size()), clear);
  }
}

TEST(Progress, NeverWrittenIntoAPipe) {
  std::string path = write_temp_file("weeks.csv", hourly_weeks(40));
  std::string command = std::string("TZ=UTC ") + PATTERNSWEEP_BINARY + " " + path +
                        " 2>&1 >/dev/null | cat";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string err;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) err.append(buffer, got);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(err, "");
}

TEST(Progress, SweepLineText) {
  char text[256];
  format_sweep_progress({12, 51, 3840, 16320, 3840ull * 100000}, 2.0, text, sizeof text);
  EXPECT_STREQ(text, "pairs 12/51  backtests 3840/16320  1.92e+08 bar-steps/s  0:07 left");
  // The totals are the grid's own.
  format_sweep_progress({1, 4, 5, 20, 5ull * 1000}, 10.0, text, sizeof text);
  EXPECT_STREQ(text, "pairs 1/4  backtests 5/20  500 bar-steps/s  0:30 left");
}

}  // namespace
