// Measures the loaders and the sweep, reference against fast, on bar files:
//
//   sweep_bench [--reference-sample N] FILE...
//   sweep_bench --bar-steps FILE
//   sweep_bench --paths FILE [RUNS]
//   sweep_bench --reference-run LEARN.csv TRADE.csv
//
// For each file: loading time of both loaders; the reference sweep (every
// Nth backtest of every pair, scaled to the whole grid; N = 1 runs it all);
// the fast sweep on one thread and on every CPU the process may use; backtest
// bar-steps per second; the ratios; and the peak resident memory of a fresh
// process that loads the file and sweeps it as the tool does, against the
// loaded bars' own size. With --bar-steps: the bars the tool keeps of the
// file, the backtests of the built-in grid and their product, the backtest
// bar-steps of the tool's sweep. With --paths: the sweep on every CPU without
// and with its paths recorded (as --summary and --html record them), RUNS
// times each in turns (default 15), and their medians. With --reference-run:
// the seconds of the whole two-file run on the reference paths, from loading
// both files with load_bar_file to the last line of run_sweep.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bars/bar_file.h"
#include "common/heap_setup.h"
#include "common/simd_level.h"
#include "sweep/parallel_sweep.h"
#include "sim/backtest.h"
#include "stats/context_tables.h"
#include "stats/notable_contexts.h"
#include "results/text_output.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_rss_mib() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

uint64_t count_lines(const char *path) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr) return 0;
  static char block[1 << 16];
  uint64_t lines = 0;
  size_t got;
  while ((got = fread(block, 1, sizeof block, file)) > 0) {
    for (size_t i = 0; i < got; ++i) lines += block[i] == '\n';
  }
  fclose(file);
  return lines;
}

// The reference sweep over every `sample`th point of each pair; returns the
// seconds it took, scaled to the whole grid.
double time_reference_sweep(const BarList &bars, int sample) {
  static ContextTables tables;
  StrategyParams params = initial_strategy_params();
  SweepSetup setup;
  std::string text;
  int point = 0;
  auto start = std::chrono::steady_clock::now();
  walk_sweep_grid(
      setup.grid, &params,
      [&]() {
        build_stats(&tables, bars, params);
        append_notable_text(&text, notable_contexts(tables, setup.constants));
        point = 0;
      },
      [&]() {
        if (point++ % sample == 0) run_backtest(bars, tables, params, setup.constants, &text);
        text.clear();
      });
  return seconds_since(start) * sample;
}

double time_fast_sweep(const BarList &bars, unsigned threads, bool record_paths = false) {
  FILE *sink = fopen("/dev/null", "w");
  SweepSetup setup;
  setup.record_paths = record_paths;
  TextSweepOutput text = {sink, &setup.constants, {}};
  SweepConsumer consumers[] = {text_sweep_output(&text)};
  auto start = std::chrono::steady_clock::now();
  run_sweep_parallel(bars, bars, setup, consumers, threads);
  double elapsed = seconds_since(start);
  fclose(sink);
  return elapsed;
}

// Loads the file with the fast loader and sweeps it on every CPU, as the
// tool does, and prints this process's peak resident memory in MiB.
int measure_memory(const char *path) {
  set_up_heap(HeapPhase::LOADING);   // as the tool sets it
  BarList *bars = load_bar_file_fast(path);
  set_up_heap(HeapPhase::SWEEPING);
  if (bars == nullptr) return 1;
  time_fast_sweep(*bars, available_cpus());
  printf("%.3f\n", peak_rss_mib());
  return 0;
}

// Peak resident memory, in MiB, of a fresh process that loads and sweeps the
// file: this program run again with --measure-memory.
double tool_peak_rss_mib(const char *path) {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 0.0;
  self[length] = '\0';
  std::string command = std::string("'") + self + "' --measure-memory '" + path + "'";
  FILE *child = popen(command.c_str(), "r");
  if (child == nullptr) return 0.0;
  double peak = 0.0;
  if (fscanf(child, "%lf", &peak) != 1) peak = 0.0;
  pclose(child);
  return peak;
}

void bench_file(const char *path, int sample) {
  uint64_t lines = count_lines(path);
  printf("\n%s: %llu lines\n", path, static_cast<unsigned long long>(lines));

  double tool_peak = tool_peak_rss_mib(path);
  auto start = std::chrono::steady_clock::now();
  BarList *fast = load_bar_file_fast(path);
  double fast_load = seconds_since(start);
  if (fast == nullptr) return;
  uint64_t bars = bar_count(*fast);
  double bar_mib = bars * sizeof(Bar) / (1024.0 * 1024.0);
  double steps = static_cast<double>(bars) * static_cast<double>(sweep_grid_size(SweepGrid()).runs);

  unsigned cpus = available_cpus();
  double fast_one = time_fast_sweep(*fast, 1);
  double fast_all = time_fast_sweep(*fast, cpus);

  start = std::chrono::steady_clock::now();
  BarList *reference = load_bar_file(path);
  double reference_load = seconds_since(start);
  double reference_sweep = time_reference_sweep(*reference, sample);

  printf("  bars kept                 %llu (%.1f MiB of Bar records)\n",
         static_cast<unsigned long long>(bars), bar_mib);
  printf("  load, reference           %8.3f s  %6.2f us/line\n", reference_load,
         1e6 * reference_load / lines);
  printf("  load, fast                %8.3f s  %6.2f us/line   ratio %.1f\n", fast_load,
         1e6 * fast_load / lines, reference_load / fast_load);
  printf("  sweep, reference%s  %8.3f s  %9.3g bar-steps/s\n",
         sample > 1 ? " (scaled)" : "         ", reference_sweep, steps / reference_sweep);
  printf("  sweep, fast, 1 thread     %8.3f s  %9.3g bar-steps/s   ratio %.1f (SIMD %s)\n",
         fast_one, steps / fast_one, reference_sweep / fast_one, simd_level_name(simd_level()));
  printf("  sweep, fast, %2u threads   %8.3f s  %9.3g bar-steps/s   ratio %.1f, "
         "speed-up %.2f = %.2f x CPUs\n",
         cpus, fast_all, steps / fast_all, reference_sweep / fast_all, fast_one / fast_all,
         fast_one / fast_all / cpus);
  printf("  peak RSS of load + sweep    %.1f MiB = 1.25 x bars %+.1f MiB\n", tool_peak,
         tool_peak - 1.25 * bar_mib);
  free_bar_list(reference);
  free_bar_list(fast);
}

int print_bar_steps(const char *path) {
  BarList *bars = load_bar_file_fast(path);
  if (bars == nullptr) return 1;
  unsigned long long count = bar_count(*bars);
  unsigned long long runs = sweep_grid_size(SweepGrid()).runs;
  printf("%llu %llu %llu\n", count, runs, count * runs);
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

// The sweep on every CPU without and with its paths recorded, in turns,
// `runs` times each: the medians and what the paths cost.
int print_path_cost(const char *path, int runs) {
  BarList *bars = load_bar_file_fast(path);
  if (bars == nullptr || runs < 1) return 1;
  unsigned cpus = available_cpus();
  std::vector<double> plain, recorded;
  for (int r = 0; r < runs; ++r) {
    plain.push_back(time_fast_sweep(*bars, cpus));
    recorded.push_back(time_fast_sweep(*bars, cpus, true));
  }
  double p = median(plain), q = median(recorded);
  printf("sweep on %u CPUs, median of %d: %.4f s, paths recorded %.4f s (%+.1f%%)\n", cpus,
         runs, p, q, 100.0 * (q / p - 1.0));
  free_bar_list(bars);
  return 0;
}

// The two-file run of the reference loader and sweep, its text discarded.
int print_reference_run(const char *learn_path, const char *trade_path) {
  auto start = std::chrono::steady_clock::now();
  BarList *learning = load_bar_file(learn_path);
  BarList *trading = learning == nullptr ? nullptr : load_bar_file(trade_path);
  if (trading == nullptr) return 1;
  FILE *sink = fopen("/dev/null", "w");
  SweepSetup setup;
  TextSweepOutput text = {sink, &setup.constants, {}};
  SweepConsumer consumers[] = {text_sweep_output(&text)};
  run_sweep(*learning, *trading, setup, consumers);
  fclose(sink);
  printf("reference run: %.3f s\n", seconds_since(start));
  free_bar_list(trading);
  free_bar_list(learning);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  set_up_heap(HeapPhase::SWEEPING);   // as the tool sweeps
  if (argc == 3 && strcmp(argv[1], "--measure-memory") == 0) return measure_memory(argv[2]);
  if (argc == 3 && strcmp(argv[1], "--bar-steps") == 0) return print_bar_steps(argv[2]);
  if (argc == 4 && strcmp(argv[1], "--reference-run") == 0) {
    return print_reference_run(argv[2], argv[3]);
  }
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "--paths") == 0) {
    return print_path_cost(argv[2], argc == 4 ? atoi(argv[3]) : 15);
  }
  int sample = 16;
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "--reference-sample") == 0) {
    sample = atoi(argv[2]);
    first = 3;
  }
  if (first >= argc || sample < 1) {
    fprintf(stderr, "usage: sweep_bench [--reference-sample N] FILE...\n"
                    "       sweep_bench --bar-steps FILE\n"
                    "       sweep_bench --paths FILE [RUNS]\n"
                    "       sweep_bench --reference-run LEARN.csv TRADE.csv\n");
    return 2;
  }
  for (int i = first; i < argc; ++i) bench_file(argv[i], sample);
  return 0;
}
