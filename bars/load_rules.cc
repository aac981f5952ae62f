#include "bars/load_rules.h"

#include <cerrno>
#include <cstdio>

void report_out_of_memory() {
  errno = ENOMEM;
  perror("calloc");
}

void report_parse_failure(const char *line) { fprintf(stderr, "Failed to parse: %s", line); }
