/*
 * Keeps one status line on standard error by overwriting it in place. start_progress_line decides
 * once whether drawing is enabled, and draw_progress and clear_progress do nothing when it is not.
 * The caller's ProgressLine carries the state between calls, without locking;
 * format_sweep_progress only builds text and draws nothing.
 */
#include "app/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr double REDRAW_INTERVAL = 0.1;

}  // namespace

ProgressLine start_progress_line() {
  ProgressLine line = {};
  line.enabled = isatty(STDERR_FILENO) == 1;
  line.started = now_seconds();
  // Far enough in the past that the first draw passes the interval test without force.
  line.last_drawn = -1e9;
  return line;
}

void draw_progress(ProgressLine *line, const char *text, bool force) {
  if (!line->enabled) return;
  double now = now_seconds();
  if (!force && now - line->last_drawn < REDRAW_INTERVAL) return;
  line->last_drawn = now;
  // The carriage return goes back to the first column and the escape sequence erases what a longer
  // earlier text left behind.
  fprintf(stderr, "\r%s\033[K", text);
  fflush(stderr);
  line->shown = true;
}

void clear_progress(ProgressLine *line) {
  if (!line->enabled || !line->shown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  line->shown = false;
}

double progress_elapsed(const ProgressLine &line) { return now_seconds() - line.started; }

void format_sweep_progress(const SweepProgress &progress, double elapsed_seconds, char *text,
                           int size) {
  double rate = elapsed_seconds > 0.0 ? progress.bar_steps_done / elapsed_seconds : 0.0;
  uint64_t left = progress.backtests_total - progress.backtests_done;
  // Assumes the remaining backtests take the average time so far: 100 of 400 done in 30 s gives 30
  // * 300 / 100 = 90 s, shown as 1:30. With none done there is no average, and 0:00 is shown.
  double seconds_left = progress.backtests_done > 0
                            ? elapsed_seconds * static_cast<double>(left) /
                                  static_cast<double>(progress.backtests_done)
                            : 0.0;
  long whole = static_cast<long>(seconds_left + 0.5);
  snprintf(text, static_cast<size_t>(size),
           "pairs %llu/%llu  backtests %llu/%llu  %.3g bar-steps/s  %ld:%02ld left",
           static_cast<unsigned long long>(progress.pairs_done),
           static_cast<unsigned long long>(progress.pairs_total),
           static_cast<unsigned long long>(progress.backtests_done),
           static_cast<unsigned long long>(progress.backtests_total), rate, whole / 60,
           whole % 60);
}
