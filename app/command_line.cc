/*
 * Turns argv into a CommandLine and builds the text of --help. CLI11 writes paths and switches
 * straight into the caller's struct, while --threads, --walk-forward and --shard arrive as text
 * and are checked afterwards, so that a bad value gets a message naming the option and the form it
 * takes. The first failure ends the parse with its message in *error; printing and exiting are
 * left to the caller, as are the count of paths and conflicts between options.
 */
#include "app/command_line.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>

#include "bars/bar_file.h"
#include "common/text_format.h"
#include "results/html_text.h"
#include "sweep/sweep_grid.h"
#include "sweep/shards.h"
#include "sweep/walk_forward.h"

#ifndef PATTERNSWEEP_VERSION
#define PATTERNSWEEP_VERSION "unknown"
#endif

// A const at namespace scope has internal linkage by default; the extern declaration in the
// included header is what lets main.cc link to it.
const char TOOL_VERSION[] = PATTERNSWEEP_VERSION;

namespace {

// The text of --help; the built-in grid's size and years are filled in.
const char USAGE_FORMAT[] =
    "usage: patternsweep [OPTIONS] LEARN.csv [TRADE.csv]\n"
    "       patternsweep --print-grid | --help | --version\n"
    "\n"
    "Learns, from the bars of LEARN.csv, how the close moves after each weekday,\n"
    "hour and pattern of three bar classes, then runs a grid of simulated\n"
    "backtests (%s unless a run file says otherwise) over TRADE.csv (or\n"
    "LEARN.csv again) and prints every profitable parameter set.\n"
    "\n"
    "Options (before the paths; \"--\" ends them, a path starting with \"-\" is\n"
    "reached as ./-x):\n"
    "  --grid FILE    take the account, the report rules, the years and the grid\n"
    "                 from the TOML run file FILE (absent keys keep their built-in\n"
    "                 values)\n"
    "  --print-grid   print the built-in run file, every key with its value\n"
    "  --csv FILE     write every backtest of the grid to FILE, one CSV row each\n"
    "  --html FILE    write the sweep as a self-contained HTML report to FILE\n"
    "  --summary FILE write the overfitting statistics of the sweep (or the\n"
    "                 walk-forward windows) to FILE as JSON\n"
    "  --walk-forward L:T\n"
    "                 learn on L months, trade the T months after them, move on\n"
    "                 by T months: one two-file run per window (one bar file)\n"
    "  --threads N    run at most N worker threads (default: every CPU the\n"
    "                 process may use)\n"
    "  --shard K/N    sweep only shard K of N of the grid (whole pairs p with\n"
    "                 p mod N = K, or runs r with r mod N = K when the grid has\n"
    "                 fewer than N pairs) and write only its output; with\n"
    "                 --walk-forward, every window's two sweeps so\n"
    "  --runs-db FILE record the sweep in the SQLite database FILE, a pair at a\n"
    "                 time (the same command resumes a killed run), and write\n"
    "                 the outputs from it\n"
    "  --from-db FILE once per database: write the one-machine run's output\n"
    "                 from the shards' databases instead of sweeping\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "Result files are written whole or not at all: a run that fails leaves any\n"
    "older file in place.\n"
    "\n"
    "Bar files hold one bar per line, seven comma-separated fields:\n"
    "  YYYY.MM.DD,HH:MM,open,high,low,close,volume\n"
    "  2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\n"
    "Times are local standard time of the TZ time zone. Bars outside the years\n"
    "%d-%d (the run file's [data] years) and bars of Saturdays and Sundays\n"
    "are skipped; a line that is not a bar (a header, an empty line) fails the\n"
    "load.\n"
    "\n"
    "Standard output: after each statistics build (%llu in the built-in grid),\n"
    "its notable contexts (\"-> ...\") and their weighted mean (\"=> ...\");\n"
    "then, for each reported backtest, its account summary and parameter line\n"
    "(\"balance = ... SL=... TMEC=...\"). Progress and errors go to standard\n"
    "error.\n"
    "\n"
    "Exit status: 0 when the sweep ran and its output and result files were\n"
    "written; 1 after a wrong number of arguments, a bad option, a file that\n"
    "failed to load, or output that could not be written.\n";

// A positive count of threads, in decimal digits alone.
bool parse_threads(const std::string &text, unsigned *threads) {
  // strtoul alone would skip leading blanks and accept a sign, turning "-1" into a huge number.
  // The empty text needs its own test, as it holds no wrong character either.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoul sets errno on overflow but does not clear it on success, so an older error would
  // otherwise refuse a good number.
  errno = 0;
  unsigned long value = strtoul(text.c_str(), nullptr, 10);
  // An explicit 0 is refused, although 0 in CommandLine stands for the default. "4096" passes and
  // "4097" fails; the bound also keeps the cast below lossless.
  if (errno != 0 || value == 0 || value > 4096) return false;
  *threads = static_cast<unsigned>(value);
  return true;
}

}  // namespace

// On false, *line may be partly filled and should not be used.
bool parse_command_line(int argc, char **argv, CommandLine *line, std::string *error) {
  *line = CommandLine();
  CLI::App app("patternsweep", "patternsweep");
  // Removes CLI11's built-in help option. It would clash with the --help flag added below, and it
  // reports a request for help by an exception instead of a flag.
  app.set_help_flag();
  app.allow_extras(false);
  app.positionals_at_end(true);
  // Held as text so that parse_threads decides what counts as a number, not CLI11's own
  // conversion.
  std::string threads;
  app.add_option("--csv", line->csv_path)->type_name("FILE");
  app.add_option("--html", line->html_path)->type_name("FILE");
  app.add_option("--threads", threads)->type_name("N");
  app.add_option("--grid", line->grid_path)->type_name("FILE");
  app.add_option("--summary", line->summary_path)->type_name("FILE");
  std::string walk_forward;
  app.add_option("--walk-forward", walk_forward)->type_name("L:T");
  std::string shard;
  app.add_option("--shard", shard)->type_name("K/N");
  app.add_option("--runs-db", line->runs_db_path)->type_name("FILE");
  // A vector option would by default go on taking values and swallow the bar files. With one value
  // per use, "--from-db a.db --from-db b.db bars.csv" gives two databases and one path; TakeAll
  // keeps both databases.
  app.add_option("--from-db", line->from_db_paths)
      ->type_name("FILE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--print-grid", line->print_grid);
  app.add_flag("--help", line->help);
  app.add_flag("--version", line->version);
  app.add_option("paths", line->paths);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &failure) {
    *error = std::string(failure.what()) + " (see patternsweep --help)";
    return false;
  }
  // Asks whether the option was given, not whether its text is empty, so that an empty value is
  // refused instead of passing as absent.
  if (app.count("--walk-forward") > 0 &&
      !parse_walk_forward(walk_forward, &line->learn_months, &line->trade_months)) {
    *error = "--walk-forward: '" + walk_forward +
             "' is not L:T, two positive whole numbers of months (learn, trade)";
    return false;
  }
  if (app.count("--shard") > 0) {
    if (!parse_shard(shard, &line->shard)) {
      *error = "--shard: '" + shard + "' is not K/N, whole numbers with 0 <= K < N";
      return false;
    }
    // Kept beside the shard's numbers because main.cc must know that the option was given, to
    // refuse it together with --from-db.
    line->sharded = true;
  }
  if (app.count("--threads") > 0 && !parse_threads(threads, &line->threads)) {
    *error = "--threads: '" + threads + "' is not a positive whole number of threads";
    return false;
  }
  return true;
}

std::string usage_text() {
  // Measured from a default SweepGrid, so the help follows a change of the built-in grid.
  GridSize builtin = sweep_grid_size(SweepGrid());
  std::string text;
  std::string runs;
  append_count(&runs, builtin.runs);
  // The arguments must keep the order of the conversions in USAGE_FORMAT: runs for %s, the two
  // years for %d-%d, pairs for %llu.
  append_format(&text, USAGE_FORMAT, runs.c_str(), BUILTIN_YEARS.first,
                BUILTIN_YEARS.last, static_cast<unsigned long long>(builtin.pairs));
  return text;
}
