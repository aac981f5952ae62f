// Progress on a terminal: one line on standard error that rewrites itself,
// drawn at most ten times a second and cleared when the work ends. Nothing is
// ever drawn when standard error is not a terminal, so piped and redirected
// runs write exactly what they would without it.
#pragma once

#include <cstdint>

#include "sweep/parallel_sweep.h"

struct ProgressLine {
  bool enabled;         // standard error is a terminal
  bool shown;           // a line is on the terminal now
  double started;       // seconds, steady clock
  double last_drawn;
};

// A progress line for standard error, enabled only when it is a terminal.
ProgressLine start_progress_line();

// Draws text unless the line was drawn less than 0.1 s ago (or force).
void draw_progress(ProgressLine *line, const char *text, bool force);

// Removes the line from the terminal.
void clear_progress(ProgressLine *line);

// Seconds since the line was started.
double progress_elapsed(const ProgressLine &line);

// The text of the sweep's line: threshold pairs and backtests done, backtest
// bar-steps per second and the time left.
void format_sweep_progress(const SweepProgress &progress, double elapsed_seconds, char *text,
                           int size);
