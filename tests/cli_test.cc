// Runs the built program as a user would and checks its streams and status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

std::string absent_path(const char *name) {
  return write_temp_file("marker.txt", "") + "." + name + ".absent";
}

const char *const MONDAYS[] = {"2007.01.01", "2007.01.08", "2007.01.15",
                               "2007.01.22", "2007.01.29", "2007.02.05"};

// Six Mondays of four bars: three flat bars and a rise of 0.01 at 10:00, so
// that every threshold pair finds notable contexts and the sweep prints.
std::string tiny_bar_file() {
  std::string bytes;
  for (const char *day : MONDAYS) {
    for (const char *hour : {"07:00", "08:00", "09:00"}) {
      bytes += std::string(day) + "," + hour + ",1.0000,1.0000,1.0000,1.0000,1\n";
    }
    bytes += std::string(day) + ",10:00,1.0000,1.0100,1.0000,1.0100,1\n";
  }
  return bytes;
}

TEST(Cli, WrongNumberOfArguments) {
  // Absent paths show that no file is even opened.
  std::vector<std::vector<std::string>> cases = {
      {},
      {absent_path("a"), absent_path("b"), absent_path("c")},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(std::to_string(args.size()) + " paths");
    ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Wrong number of arguments\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(Cli, HelpAndVersion) {
  ProgramRun help = run_program({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: patternsweep [OPTIONS] LEARN.csv [TRADE.csv]\n", 0), 0u)
      << help.out;
  for (const char *option : {"--csv FILE", "--html FILE", "--threads N", "--help", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  EXPECT_EQ(help.err, "");

  ProgramRun version = run_program({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("patternsweep ", 0), 0u) << version.out;
  EXPECT_EQ(version.err, "");

  // After "--" they are paths like any other.
  ProgramRun path = run_program({"--", "--help"});
  EXPECT_EQ(path.status, 1);
  EXPECT_EQ(path.out, "");
  EXPECT_EQ(path.err, "fopen: No such file or directory\n");
}

TEST(Cli, FirstOfTwoFilesMissing) {
  std::string first = absent_path("first");
  std::string second = write_temp_file("second.csv", "");
  ProgramRun run = run_program({first, second});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Parsing file #1: " + first + "\nfopen: No such file or directory\n");
  EXPECT_EQ(run.out, "");
}

TEST(Cli, SecondOfTwoFilesMissing) {
  std::string first = write_temp_file("first.csv", tiny_bar_file());
  std::string second = absent_path("second");
  ProgramRun run = run_program({first, second});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Parsing file #1: " + first + "\nParsing file #2: " + second +
                         "\nfopen: No such file or directory\n");
  EXPECT_EQ(run.out, "");
}

TEST(Cli, LoadFailuresOfASinglePath) {
  struct {
    const char *name;
    std::string path;
    std::string err;
  } cases[] = {
      {"empty path", "", "fopen: No such file or directory\n"},
      {"header", write_temp_file("header.csv", "Date,Time,Open\n"),
       "Failed to parse: Date,Time,Open\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run = run_program({c.path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(Cli, SecondFileFailingToParse) {
  std::string first = write_temp_file("first.csv", "");
  std::string second = write_temp_file("second.csv", tiny_bar_file() + "\n");
  ProgramRun run = run_program({first, second});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Parsing file #1: " + first + "\nParsing file #2: " + second +
                         "\nFailed to parse: \n");
  EXPECT_EQ(run.out, "");
}

TEST(Cli, EmptyFileRunsTheSweepSilently) {
  std::string empty = write_temp_file("empty.csv", "");
  ProgramRun one = run_program({empty});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.err, "");
  // No bar, no notable context, no reported run: nothing to print.
  EXPECT_EQ(one.out, "");

  ProgramRun two = run_program({empty, empty});
  EXPECT_EQ(two.status, 0);
  EXPECT_EQ(two.err, "Parsing file #1: " + empty + "\nParsing file #2: " + empty + "\n");
  EXPECT_EQ(two.out, "");
}

TEST(Cli, OneFileIsLearnedAndTraded) {
  std::string bars = write_temp_file("tiny.csv", tiny_bar_file());
  ProgramRun one = run_program({bars});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.err, "");
  ASSERT_FALSE(one.out.empty());
  // The first report line: Monday 07:00 after flat, flat, strong up.
  EXPECT_EQ(one.out.rfind("-> 1 7 2 2 0: 5: ", 0), 0u) << one.out.substr(0, 200);

  // The same file given twice loads into two lists with the same bars, so
  // the findings are the same.
  ProgramRun two = run_program({bars, bars});
  EXPECT_EQ(two.status, 0);
  EXPECT_EQ(two.err, "Parsing file #1: " + bars + "\nParsing file #2: " + bars + "\n");
  EXPECT_EQ(two.out, one.out);
}

// The lines of a text that begin with `prefix`, in order.
std::vector<std::string> lines_starting(const std::string &text, const char *prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Six Mondays of hourly bars whose close rises 0.0020 twice and then falls
// 0.0010 twice, over and over: every context repeats each week, so the
// report finds notable contexts, and learned from itself the file trades
// profitably.
std::string cyclic_bar_file() {
  const int rises[] = {20, 20, -10, -10};  // in units of 0.0001
  std::string bytes;
  int price = 12000;
  int step = 0;
  auto text = [](int units) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%d.%04d", units / 10000, units % 10000);
    return std::string(buffer);
  };
  for (const char *day : MONDAYS) {
    for (int hour = 0; hour < 24; ++hour) {
      int open = price;
      int close = price + rises[step++ % 4];
      char time[8];
      snprintf(time, sizeof time, "%02d:00", hour);
      bytes += std::string(day) + "," + time + "," + text(open) + "," +
               text(std::max(open, close)) + "," + text(std::min(open, close)) + "," +
               text(close) + ",1\n";
      price = close;
    }
  }
  return bytes;
}

TEST(Cli, LearningFileIsTheFirstAndTradingFileTheSecond) {
  std::string bars = write_temp_file("cyclic.csv", cyclic_bar_file());
  std::string empty = write_temp_file("empty.csv", "");

  ProgramRun one = run_program({bars});
  ASSERT_EQ(one.status, 0);
  std::vector<std::string> reports = lines_starting(one.out, "-> ");
  std::vector<std::string> closings = lines_starting(one.out, "=> ");
  ASSERT_FALSE(lines_starting(one.out, "balance = ").empty())
      << "the file should give reported runs when it trades itself";
  EXPECT_EQ(closings.size(), 51u);  // one report block per threshold pair

  // Learned from the file, trading nothing: the same report blocks, no run.
  ProgramRun learn_only = run_program({bars, empty});
  EXPECT_EQ(learn_only.status, 0);
  EXPECT_EQ(lines_starting(learn_only.out, "-> "), reports);
  EXPECT_EQ(lines_starting(learn_only.out, "=> "), closings);
  EXPECT_EQ(learn_only.out.find("balance = "), std::string::npos);
  EXPECT_EQ(learn_only.out.find("SL="), std::string::npos);

  // Learned from nothing: no report, and no context ever qualifies a trade.
  ProgramRun trade_only = run_program({empty, bars});
  EXPECT_EQ(trade_only.status, 0);
  EXPECT_EQ(trade_only.out, "");
}

TEST(Cli, BinaryFileFailsCleanly) {
  // An executable is no bar file: its first piece does not parse, and the
  // report prints that piece up to its first NUL byte.
  ProgramRun run = run_program({PATTERNSWEEP_BINARY});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("Failed to parse: \x7f" "ELF", 0), 0u) << run.err;
}

TEST(Cli, OutputThatCannotBeWrittenFailsTheRun) {
  // Findings lost to a full disk must not end as a success.
  std::string bars = write_temp_file("cyclic.csv", cyclic_bar_file());
  ProgramRun lost = run_program({bars}, "/dev/full");
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.err, "write: No space left on device\n");

  // A run with nothing to write has lost nothing.
  std::string empty = write_temp_file("empty.csv", "");
  ProgramRun nothing = run_program({empty}, "/dev/full");
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.err, "");
}

}  // namespace
