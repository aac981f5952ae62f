// The built tool's whole standard output on fixed inputs, byte for byte,
// against output kept in tests/golden/. When a change of the output is
// intended, the kept file is written anew with the tool (under TZ=UTC, with
// the same arguments) and the difference reviewed in the commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

const std::string EXAMPLE = SOURCE_DIR "/examples/eurusd_h1_example.csv";

std::string golden_text(const char *name) {
  std::string path = std::string(SOURCE_DIR "/tests/golden/") + name;
  std::string text = read_file(path);
  EXPECT_FALSE(text.empty()) << path << " is missing or empty";
  return text;
}

// "" when the texts are equal, else the first line that differs.
std::string first_difference(const std::string &expected, const std::string &actual) {
  if (expected == actual) return "";
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  size_t line_start = 0;
  if (at > 0) {
    size_t newline = expected.rfind('\n', at - 1);
    if (newline != std::string::npos) line_start = newline + 1;
  }
  auto line_at = [line_start](const std::string &text) {
    if (line_start >= text.size()) return std::string("(end of output)");
    size_t end = text.find('\n', line_start);
    size_t length = end == std::string::npos ? std::string::npos : end - line_start;
    std::string quoted = "\"";
    quoted += text.substr(line_start, length);
    quoted += '"';
    return quoted;
  };
  long line = std::count(expected.begin(), expected.begin() + static_cast<long>(line_start), '\n');
  return "line " + std::to_string(line + 1) + ": expected " + line_at(expected) + ", got " +
         line_at(actual) + " (" + std::to_string(expected.size()) + " bytes expected, " +
         std::to_string(actual.size()) + " got)";
}

TEST(Golden, ExampleFileLearnedAndTraded) {
  ProgramRun run = run_program({EXAMPLE});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(first_difference(golden_text("eurusd_h1_example.out"), run.out), "");
}

TEST(Golden, ExampleFileLearnedRealFileTraded) {
  std::string trading = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  if (trading.empty()) GTEST_SKIP() << "eurusd_h1_2006_2007_from_ticks.csv absent";
  ProgramRun run = run_program({EXAMPLE, trading});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Parsing file #1: " + EXAMPLE + "\nParsing file #2: " + trading + "\n");
  EXPECT_EQ(first_difference(golden_text("eurusd_h1_example_trading_h1_2006_2007.out"), run.out),
            "");
}

}  // namespace
