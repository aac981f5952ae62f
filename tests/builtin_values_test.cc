// The built-in run's values have one source, the records' defaults; the run
// file and --help are written from them, and the texts that repeat them for
// people (README, the manual page) are checked against them here.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "app/command_line.h"
#include "app/run_file.h"
#include "sweep/sweep_grid.h"
#include "tests/test_support.h"

namespace {

TEST(BuiltinValues, ReadmeShowsTheBuiltInRunFile) {
  std::string readme = read_file(std::string(SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find("```toml\n" + builtin_run_file() + "```\n"), std::string::npos)
      << "README's run file is not --print-grid's";
  ProgramRun printed = run_program({"--print-grid"});
  EXPECT_EQ(printed.out, builtin_run_file());
}

TEST(BuiltinValues, ReadmeManualAndHelpGiveTheGridsSizeAndYears) {
  // --help writes the grid's size with grouped digits: "16,320".
  GridSize size = sweep_grid_size(SweepGrid());
  std::string help = usage_text();
  size_t start = help.find("backtests (");
  ASSERT_NE(start, std::string::npos);
  start += std::string("backtests (").size();
  std::string runs = help.substr(start, help.find(' ', start) - start);
  std::string digits;
  for (char c : runs) {
    if (c != ',') digits.push_back(c);
  }
  EXPECT_EQ(digits, std::to_string(size.runs));
  std::string pairs = std::to_string(size.pairs);
  std::string readme = read_file(std::string(SOURCE_DIR) + "/README.md");
  std::string manual = read_file(std::string(SOURCE_DIR) + "/doc/patternsweep.1");
  RunSettings builtin;
  std::string years =
      std::to_string(builtin.first_year) + "-" + std::to_string(builtin.last_year);
  for (const std::string *text : {&readme, &help}) {
    EXPECT_NE(text->find(runs), std::string::npos) << runs;
    EXPECT_NE(text->find(years), std::string::npos) << years;
  }
  EXPECT_NE(readme.find("each of the " + pairs + " table builds"), std::string::npos);
  EXPECT_NE(help.find(pairs + " in the built-in grid)"), std::string::npos);
  EXPECT_NE(manual.find(runs + " backtests in all"), std::string::npos);
  EXPECT_NE(manual.find("each of " + pairs + " pairs"), std::string::npos);
  std::string kept_years = std::to_string(builtin.first_year) + " and " +
                           std::to_string(builtin.last_year) + ")";
  EXPECT_NE(manual.find(kept_years), std::string::npos);
}

// Each scalar key of the built-in run file appears in the manual as
// `KEY " (VALUE`, with the value the file gives it.
TEST(BuiltinValues, ManualGivesEveryScalarKeysValue) {
  std::string manual = read_file(std::string(SOURCE_DIR) + "/doc/patternsweep.1");
  std::istringstream lines(builtin_run_file());
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    // "key = value", value a number; the loops and sections are not scalars.
    size_t equals = line.find(" = ");
    if (equals == std::string::npos || line[0] == '[' || line.find('{') != std::string::npos) {
      continue;
    }
    std::string key = line.substr(0, equals);
    std::string value = line.substr(equals + 3, line.find(' ', equals + 3) - equals - 3);
    if (key == "first_year" || key == "last_year") continue;   // given as a pair above
    EXPECT_NE(manual.find(key + " \" (" + value), std::string::npos) << key << " = " << value;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
