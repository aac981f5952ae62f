/*
 * Formats a failed load's messages and writes each to the stream one helper picks.
 */
#include "bars/load_rules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

FILE *report_stream(const LoadHooks &hooks) {
  return hooks.report != nullptr ? hooks.report : stderr;
}

}  // namespace

void report_failed_call(const LoadHooks &hooks, const char *what) {
  fprintf(report_stream(hooks), "%s: %s\n", what, strerror(errno));
}

void report_out_of_memory(const LoadHooks &hooks) {
  // Must come first: the call below takes its text from errno.
  errno = ENOMEM;
  report_failed_call(hooks, "calloc");
}

void report_parse_failure(const LoadHooks &hooks, const char *line) {
  // No line feed is added, so a cut line's report ends without one.
  fprintf(report_stream(hooks), "Failed to parse: %s", line);
}
