// patternsweep: learns how the close moves after each weekday/hour/three-bar
// pattern of a bar file and sweeps a fixed grid of simulated backtests,
// printing every profitable parameter set.
#include <malloc.h>

#include <cstdio>
#include <cstring>

#include "bars/bar_file.h"
#include "driver/progress.h"
#include "driver/parallel_sweep.h"

#ifndef PATTERNSWEEP_VERSION
#define PATTERNSWEEP_VERSION "unknown"
#endif

namespace {

const char USAGE[] =
    "usage: patternsweep LEARN.csv [TRADE.csv]\n"
    "       patternsweep --help | --version\n"
    "\n"
    "Learns, from the bars of LEARN.csv, how the close moves after each weekday,\n"
    "hour and pattern of three bar classes, then runs a fixed grid of 16,320\n"
    "simulated backtests over TRADE.csv (or LEARN.csv again) and prints every\n"
    "profitable parameter set.\n"
    "\n"
    "Bar files hold one bar per line, seven comma-separated fields:\n"
    "  YYYY.MM.DD,HH:MM,open,high,low,close,volume\n"
    "  2007.01.02,10:30,1.3205,1.3210,1.3200,1.3207,25\n"
    "Times are local standard time of the TZ time zone. Bars outside 1999-2007\n"
    "and bars of Saturdays and Sundays are skipped; a line that is not a bar\n"
    "(a header, an empty line) fails the load.\n"
    "\n"
    "Standard output: after each of the 51 statistics builds, its notable\n"
    "contexts (\"-> ...\") and their weighted mean (\"=> ...\"); then, for each\n"
    "reported backtest, its account summary and parameter line (\"balance = ...\n"
    "SL=... TMEC=...\"). Progress and errors go to standard error.\n"
    "\n"
    "Exit status: 0 when the sweep ran and its output was written; 1 after a\n"
    "wrong number of arguments, a file that failed to load, or output that\n"
    "could not be written.\n"
    "\n"
    "A file named --help or --version is reached as ./--help.\n";

// The loaded lists live until the process ends; held here, they stay
// reachable to the end (as leak checkers expect of memory kept on purpose).
BarList *learning = nullptr;
BarList *trading = nullptr;

ProgressLine progress;
const char *loading_path;

void show_load_progress(uint64_t bytes_read, uint64_t file_size) {
  if (file_size == 0) return;
  char text[512];
  snprintf(text, sizeof text, "loading %s: %d%%", loading_path,
           static_cast<int>(100.0 * static_cast<double>(bytes_read) / file_size));
  draw_progress(&progress, text, false);
}

void show_sweep_progress(const SweepProgress &done, void *) {
  char text[256];
  format_sweep_progress(done, progress_elapsed(progress), text, sizeof text);
  draw_progress(&progress, text, false);
}

// The exit status once standard output is complete: output that could not be
// written is reported and fails the run, so that nothing lost ends as a
// success.
int finish_output() {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("write");
    return 1;
  }
  return 0;
}

BarList *load_with_progress(const char *path) {
  loading_path = path;
  BarList *list = load_bar_file_fast(path);
  clear_progress(&progress);
  return list;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(USAGE, stdout);
    return finish_output();
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("patternsweep %s\n", PATTERNSWEEP_VERSION);
    return finish_output();
  }
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "Wrong number of arguments\n");
    return 1;
  }
  // The sweep's per-pair tables are a few hundred KiB each: a fixed mmap
  // threshold hands them back to the system when freed, instead of letting
  // every worker's arena keep its own.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  progress = start_progress_line();
  if (progress.enabled) loader_progress = show_load_progress;

  if (argc == 3) fprintf(stderr, "Parsing file #1: %s\n", argv[1]);
  learning = load_with_progress(argv[1]);
  if (learning == nullptr) return 1;
  trading = learning;
  if (argc == 3) {
    fprintf(stderr, "Parsing file #2: %s\n", argv[2]);
    trading = load_with_progress(argv[2]);
    if (trading == nullptr) return 1;
  }

  SweepSetup setup;
  TextSweepOutput text = {stdout, &setup.constants, {}};
  SweepConsumer consumers[] = {text_sweep_output(&text)};
  progress = start_progress_line();
  run_sweep_parallel(*learning, *trading, setup, consumers, available_cpus(),
                     progress.enabled ? show_sweep_progress : nullptr, nullptr);
  clear_progress(&progress);

  return finish_output();
}
