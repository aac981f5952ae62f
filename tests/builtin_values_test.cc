// The built-in run's values have one source, the records' defaults; the run
// file and --help are written from them, and the texts that repeat them for
// people (README, the manual page) are checked against them here.
#include <gtest/gtest.h>

#include <regex>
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
  std::smatch match;
  ASSERT_TRUE(std::regex_search(help, match, std::regex("backtests \\(([0-9,]+) unless")));
  std::string runs = match[1], pairs = std::to_string(size.pairs);
  EXPECT_EQ(std::regex_replace(runs, std::regex(","), ""), std::to_string(size.runs));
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
  std::regex scalar("^([a-z_]+) = ([0-9.]+)");
  std::string line;
  int checked = 0;
  for (std::smatch match; std::getline(lines, line);) {
    if (!std::regex_search(line, match, scalar)) continue;
    std::string key = match[1], value = match[2];
    if (key == "first_year" || key == "last_year") continue;   // given as a pair above
    EXPECT_NE(manual.find(key + " \" (" + value), std::string::npos) << key << " = " << value;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
