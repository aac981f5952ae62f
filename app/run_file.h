// Run files: the account, the report rules, the years and the grid of a run
// as a TOML file, every key optional. An absent key keeps its built-in value,
// so an empty file is the built-in run.
//
//   [account] start_balance position_size spread margin_divisor stop_out_level
//   [report]  min_net_profit min_trades min_cell_count min_cell_mean
//   [data]    first_year last_year            (1970-2037, first <= last)
//   [grid]    t_small t_large sl tp tcto tmeo tctc tmec
//             each loop a table { from, step, to }; t_large's has
//             above_t_small in place of from
//
// A file is refused, with one message that names the file and where there is
// one the line, when it cannot be read, is not TOML, holds an unknown section
// or key, a value of the wrong type or out of its range, a loop given in part
// or with a step that is not positive, years out of order or range, or a grid
// of more than MAX_GRID_RUNS backtests.
#pragma once

#include <cstdint>
#include <string>

#include "bars/bar_file.h"
#include "sweep/sweep.h"

constexpr uint64_t MAX_GRID_RUNS = 100000000;

struct RunSettings {
  SweepSetup sweep;
  int first_year = BUILTIN_YEARS.first;   // the loader keeps bars of these years, inclusive
  int last_year = BUILTIN_YEARS.last;
};

// Reads the run file at path into *settings (which holds the built-in values
// on entry). Returns false with a one-line *error, "PATH:LINE: what" or
// "PATH: what".
bool read_run_file(const std::string &path, RunSettings *settings, std::string *error);

// The same for a run file's text, named `path` in the messages.
bool read_run_text(const std::string &text, const std::string &path, RunSettings *settings,
                   std::string *error);

// The run file of the built-in run, every key with its value (written from
// the records' built-in values, which read back bit for bit) and a comment.
std::string builtin_run_file();

// The run file of these settings, in the same form: every key with its
// value, which reads back bit for bit.
std::string run_file_text(const RunSettings &settings);
