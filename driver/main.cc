// patternsweep: learns how the close moves after each weekday/hour/three-bar
// pattern of a bar file and sweeps a fixed grid of simulated backtests,
// printing every profitable parameter set.
#include <cstdio>

#include "bars/bar_file.h"
#include "driver/sweep.h"

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "Wrong number of arguments\n");
    return 1;
  }
  if (argc == 3) fprintf(stderr, "Parsing file #1: %s\n", argv[1]);
  BarList *learning = load_bar_file(argv[1]);
  if (learning == nullptr) return 1;
  BarList *trading = learning;
  if (argc == 3) {
    fprintf(stderr, "Parsing file #2: %s\n", argv[2]);
    trading = load_bar_file(argv[2]);
    if (trading == nullptr) return 1;
  }

  run_sweep_parallel(*learning, *trading, stdout, available_cpus());

  // A lost finding must not end as a success.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("write");
    return 1;
  }
  return 0;
}
