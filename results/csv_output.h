// Every run of the sweep as one CSV row, in sweep order (RFC 4180, LF line
// ends), after the header line CSV_HEADER. Doubles are in their shortest
// round-trip form; reported and stopped_out are 1 or 0. A walk-forward run
// writes the rows of every window into one file, each with its window's
// number in a first column "window".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sweep/sweep_consumer.h"
#include "results/atomic_file.h"

extern const char CSV_HEADER[];

// The values of one run's row, in the header's order.
struct CsvRow {
  StrategyParams params;
  double balance, min_equity, max_equity, max_drawdown;
  uint32_t trades;
  double gross_profit, gross_loss, net_profit, profit_factor, expected_payoff;
  bool reported, stopped_out;
};

CsvRow csv_row(const StrategyParams &params, const Account &account, bool reported);

// The row of one run, with its line feed.
void append_csv_row(std::string *out, const StrategyParams &params, const Account &account,
                    bool reported);

// A consumer that writes the rows into an open result file. The rows are
// formatted and written on a thread of their own, in blocks of runs, while
// the sweeps go on; once the last sweep has ended, finish_csv_output
// completes the file, and then the caller commits it.
struct CsvWriter;

struct CsvOutput {
  AtomicFile *file;
  std::string buffer;
  int window;   // the number of a walk-forward window, or 0 for no window column
  // From the first run until finish_csv_output; shared_ptr, as only
  // csv_output.cc knows the writer.
  std::shared_ptr<CsvWriter> writer = nullptr;
};

// Writes the header line, with the window column when output->window > 0.
void write_csv_header(CsvOutput *output);

SweepConsumer csv_sweep_output(CsvOutput *output);

// Waits for the rows handed over and writes what is left of them.
void finish_csv_output(CsvOutput *output);
