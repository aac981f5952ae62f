// The tool's command line:
//
//   patternsweep [OPTIONS] LEARN.csv [TRADE.csv]
//
// Options start with "--" and come before the paths; "--" ends them, and a
// path that starts with "-" is reached as "./-x". Without options the tool
// takes exactly one or two paths, as it always has.
#pragma once

#include <string>
#include <vector>

#include "sweep/shards.h"

struct CommandLine {
  std::vector<std::string> paths;   // as given; the count is checked by the caller
  std::string csv_path;             // empty when not asked for
  std::string html_path;
  std::string summary_path;
  int learn_months = 0;             // of --walk-forward L:T; 0 for a single sweep
  int trade_months = 0;
  std::string grid_path;            // the run file, empty for the built-in run
  bool print_grid = false;
  unsigned threads = 0;             // 0: every CPU of the affinity mask
  bool sharded = false;             // --shard K/N was given
  Shard shard;
  std::string runs_db_path;         // --runs-db, empty when not asked for
  std::vector<std::string> from_db_paths;   // --from-db, once per database
  bool help = false;
  bool version = false;
};

// Parses argv. Returns false with a one-line *error (no line feed) for an
// unknown option, an option without its value, or a value out of its range.
bool parse_command_line(int argc, char **argv, CommandLine *line, std::string *error);

// The text of --help, with the built-in run's grid size and years.
std::string usage_text();

// The tool's version, "MAJOR.MINOR.PATCH".
extern const char TOOL_VERSION[];
