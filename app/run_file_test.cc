/*
 * Checks that run files are read, written and refused as promised, through the public functions.
 * The tests of file contents go by way of read_text, which puts the text into a real file and
 * reads it over the built-in settings. Expected messages are compared word for word, so a change
 * of wording in the reader has to be made here as well.
 */
#include "app/run_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_support.h"

namespace {

// An empty *error means the file was accepted. On a refusal the settings come back as the reader
// left them, so callers look at the error first.
RunSettings read_text(const std::string &text, std::string *error) {
  RunSettings settings;
  std::string path = write_temp_file("run.toml", text);
  *error = "";
  // Each message begins with the path, which differs from run to run; cutting it off lets the
  // expected texts start at ':LINE: ' or ': '.
  if (!read_run_file(path, &settings, error)) *error = error->substr(path.size());
  return settings;
}

// Comparing bits is stricter than comparing values: 0.0 and -0.0 are equal as doubles but differ
// here.
void expect_same_loop(const RealLoop &a, const RealLoop &b) {
  EXPECT_EQ(bits_of(a.from), bits_of(b.from));
  EXPECT_EQ(bits_of(a.step), bits_of(b.step));
  EXPECT_EQ(bits_of(a.to), bits_of(b.to));
}

void expect_same_loop(const CountLoop &a, const CountLoop &b) {
  EXPECT_EQ(a.from, b.from);
  EXPECT_EQ(a.step, b.step);
  EXPECT_EQ(a.to, b.to);
}

// The built-in run file and an empty one both give the built-in values, bit
// for bit.
TEST(RunFile, BuiltInFileAndEmptyFileAreTheBuiltInRun) {
  // The first text tests the writer and the reader together, as each value must survive the trip
  // through decimal text. The other two test that absent keys keep their built-in values.
  for (const std::string &text :
       {builtin_run_file(), std::string(), std::string("# nothing but a comment\n")}) {
    std::string error;
    RunSettings settings = read_text(text, &error);
    ASSERT_EQ(error, "");
    RunSettings builtin;
    const AccountConstants &c = settings.sweep.constants, &b = builtin.sweep.constants;
    // The seven real-valued constants are listed by hand, so a new one is not covered until it is
    // added here.
    for (auto field : {&AccountConstants::start_balance, &AccountConstants::position_size,
                       &AccountConstants::spread, &AccountConstants::margin_divisor,
                       &AccountConstants::stop_out_level, &AccountConstants::min_net_profit,
                       &AccountConstants::min_cell_mean}) {
      EXPECT_EQ(bits_of(c.*field), bits_of(b.*field));
    }
    EXPECT_EQ(c.min_trades, b.min_trades);
    EXPECT_EQ(c.min_cell_count, b.min_cell_count);
    EXPECT_EQ(settings.first_year, builtin.first_year);
    EXPECT_EQ(settings.last_year, builtin.last_year);
    const SweepGrid &g = settings.sweep.grid, &d = builtin.sweep.grid;
    expect_same_loop(g.t_small, d.t_small);
    expect_same_loop(g.t_large, d.t_large);
    expect_same_loop(g.sl, d.sl);
    expect_same_loop(g.tp, d.tp);
    expect_same_loop(g.tcto, d.tcto);
    expect_same_loop(g.tmeo, d.tmeo);
    expect_same_loop(g.tctc, d.tctc);
    expect_same_loop(g.tmec, d.tmec);
  }
}

TEST(RunFile, ValuesAreTakenAsWritten) {
  std::string error;
  // Sets some keys of each section and leaves others out. The checks on start_balance and tmec
  // below show that a section or loop table given in part does not disturb its neighbours.
  RunSettings settings = read_text(
      "[account]\nspread = 0.02\nmargin_divisor = 10000   # an integer where a float goes\n"
      "[report]\nmin_trades = 7\nmin_cell_mean = 0.05\n"
      "[data]\nfirst_year = 2010\nlast_year = 2024\n"
      "[grid]\ntcto = { from = 1, step = 2, to = 5 }\n"
      "t_large = { above_t_small = 0.1, step = 0.1, to = 0.99 }\n",
      &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(settings.sweep.constants.spread, 0.02);
  // Written as an integer in the file and stored as a double.
  EXPECT_EQ(settings.sweep.constants.margin_divisor, 10000.0);
  EXPECT_EQ(settings.sweep.constants.min_trades, 7u);
  EXPECT_EQ(settings.sweep.constants.min_cell_mean, 0.05);
  EXPECT_EQ(settings.sweep.constants.start_balance, 1000.0);
  EXPECT_EQ(settings.first_year, 2010);
  EXPECT_EQ(settings.last_year, 2024);
  expect_same_loop(settings.sweep.grid.tcto, CountLoop{1, 2, 5});
  expect_same_loop(settings.sweep.grid.t_large, RealLoop{0.1, 0.1, 0.99});
  expect_same_loop(settings.sweep.grid.tmec, SweepGrid().tmec);
}

TEST(RunFile, BadFilesAreRefusedWithTheirLine) {
  // Each case is meant to trip one check. In the case of 5101020051 backtests, tmeo and tmec each
  // take 10001 values from 0.0 to 1.0, and 10001 * 10001 * 51 is that number, 51 being what the
  // built-in loops contribute. A step of 1e-30 is lost when added to 1.0, so such a loop would
  // stand still; the last two cases test that the count stops at the limit instead of following
  // it.
  struct {
    const char *text;
    const char *error;   // after the path
  } cases[] = {
      {"[account\n", ":1: "},
      {"[acount]\nspread = 1.0\n",
       ":1: unknown section [acount] (did you mean 'account'?); the sections are [account], "
       "[report], [data] and [grid]"},
      {"[account]\n\nsprad = 0.1\n", ":3: unknown key 'sprad' in [account] (did you mean 'spread'?)"},
      {"[account]\nleverage = 30\n", ":2: unknown key 'leverage' in [account]"},
      {"[account]\nspread = \"0.1\"\n", ":2: account.spread must be a number"},
      {"account = 3\n", ":1: account must be a section [account]"},
      {"[report]\nmin_trades = 2.5\n", ":2: report.min_trades must be a whole number"},
      {"[report]\nmin_trades = -1\n", ":2: report.min_trades must lie in 0 to 4294967295"},
      {"[report]\nmin_cell_count = 4294967296\n",
       ":2: report.min_cell_count must lie in 0 to 4294967295"},
      {"[data]\nfirst_year = 1969\n", ":2: data.first_year must lie in 1970 to 2037"},
      {"[data]\nlast_year = 2038\n", ":2: data.last_year must lie in 1970 to 2037"},
      {"[data]\nfirst_year = 2005\nlast_year = 2004\n",
       ":2: data.first_year must not come after data.last_year"},
      {"[grid]\nsl = 0.1\n", ":2: grid.sl must be a table { from, step, to }"},
      {"[grid]\nsl = { from = 0.1, to = 0.2 }\n",
       ":2: grid.sl lacks 'step': a loop takes all of { from, step, to }"},
      {"[grid]\nsl = { from = 0.1, step = 0.1, to = 0.2, by = 1 }\n",
       ":2: grid.sl has no field 'by'; it takes { from, step, to }"},
      {"[grid]\nt_large = { from = 0.1, step = 0.1, to = 0.2 }\n",
       ":2: grid.t_large has no field 'from'; it takes { above_t_small, step, to }"},
      {"[grid]\ntmeo = { from = 0.1, step = 0.0, to = 0.2 }\n",
       ":2: grid.tmeo.step must be positive, or the loop would never end"},
      {"[grid]\ntmeo = { from = 0.1, step = -0.1, to = 0.2 }\n",
       ":2: grid.tmeo.step must be positive, or the loop would never end"},
      {"[grid]\ntmeo = { from = 0.1, step = nan, to = 0.2 }\n",
       ":2: grid.tmeo.step must be positive, or the loop would never end"},
      {"[grid]\ntcto = { from = 1, step = 0, to = 3 }\n",
       ":2: grid.tcto.step must be positive, or the loop would never end"},
      {"[grid]\ntctc = { from = 1, step = 1, to = 4294967295 }\n",
       ":2: grid.tctc: to + step must not exceed 4294967295, or the count would wrap around and "
       "the loop never end"},
      {"[grid]\ntcto = { from = 1, step = 1, to = 1.5 }\n", ":2: grid.tcto.to must be a whole number"},
      {"[grid]\ntmeo = { from = 0.0, step = 0.0001, to = 1.0 }\n"
       "tmec = { from = 0.0, step = 0.0001, to = 1.0 }\n",
       ": the grid would run 5101020051 backtests, more than the 100000000 allowed"},
      {"[grid]\ntmec = { from = 1.0, step = 1e-30, to = 2.0 }\n",
       ": the grid would run more than 100000000 backtests (a loop takes too many values, or its "
       "step does not move it)"},
      {"[grid]\nt_small = { from = 1.0, step = 1e-30, to = 2.0 }\n"
       "t_large = { above_t_small = 5.0, step = 1.0, to = 0.0 }\n",
       ": the grid would build the tables of more than 100000000 threshold pairs (the t_small or "
       "t_large loop takes too many values, or its step does not move it)"},
  };
  for (const auto &c : cases) {
    // Shows the file's text beside a failure, since all cases share the same checks.
    SCOPED_TRACE(c.text);
    std::string error;
    read_text(c.text, &error);
    // For text that is no TOML, only the line is pinned down.
    if (std::string(c.error) == ":1: ") {
      EXPECT_EQ(error.rfind(":1: ", 0), 0u) << error;   // the TOML library's own words
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(RunFile, UnreadableFile) {
  RunSettings settings;
  std::string error;
  std::string folder = fresh_temp_folder("unreadable");
  EXPECT_FALSE(read_run_file(folder + "/absent.toml", &settings, &error));
  EXPECT_EQ(error, folder + "/absent.toml: No such file or directory");
  // The absent file fails on opening, the folder on reading, so the two calls cover both error
  // paths of the file reader. The expected words are those of strerror on Linux.
  EXPECT_FALSE(read_run_file(folder, &settings, &error));
  EXPECT_EQ(error, folder + ": Is a directory");
}

}  // namespace
