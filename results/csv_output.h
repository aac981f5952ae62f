// Every run of the sweep as one CSV row, in sweep order (RFC 4180, LF line
// ends), after the header line CSV_HEADER. Doubles are in their shortest
// round-trip form; reported and stopped_out are 1 or 0. A walk-forward run
// writes the rows of every window into one file, each with its window's
// number in a first column "window".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/number_text.h"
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

// The text of the last value of each real column of the rows appended
// through it: the runs that follow one another in a sweep share most of
// their values (the grid's outer parameters, and the accounts of runs that
// trade alike), and a value with the same bits as the last one of its column
// has the same text, which is copied instead of formatted again.
constexpr size_t CSV_REAL_COLUMNS = 15;

struct CsvTextCache {
  struct Column {
    bool filled = false;
    uint64_t bits = 0;
    uint8_t length = 0;
    char text[SHORTEST_DOUBLE_MAX];
  };
  Column columns[CSV_REAL_COLUMNS];
};

// append_csv_row's row, byte for byte, with the cache's texts where they fit.
void append_csv_row(std::string *out, CsvTextCache *cache, const StrategyParams &params,
                    const Account &account, bool reported);

// A consumer that writes the rows into an open result file, streamed: the
// runs are handed in batches to `format_threads` threads of their own (0
// counts as 1), which format them while the sweeps go on, and each batch's
// text is written in turn, so that the file's rows are in sweep order. At
// most CSV_BATCHES_IN_FLIGHT_PER_THREAD batches a thread (and two more) are
// held at once, handed and not yet written: when the formatting falls
// behind, the run that would hand one more waits, so the memory does not
// grow with the grid. Once the last sweep has ended, finish_csv_output
// completes the file, and then the caller commits it.
struct CsvWriter;

constexpr size_t CSV_BATCH_RUNS = 1024;
constexpr size_t CSV_BATCHES_IN_FLIGHT_PER_THREAD = 2;

struct CsvOutput {
  AtomicFile *file;
  unsigned format_threads;
  int window;   // the number of a walk-forward window, or 0 for no window column
  // From the first run until finish_csv_output; shared_ptr, as only
  // csv_output.cc knows the writer.
  std::shared_ptr<CsvWriter> writer = nullptr;
};

// The formatting threads for a sweep on `threads` workers: a quarter as
// many (at least 1, at most 4). The formatters share the processors with the
// workers and must keep pace with them on a large grid; with the values that
// repeat copied (CsvTextCache) a few do, and each one fewer holds fewer
// batches in memory.
unsigned csv_format_threads(unsigned threads);

// Writes the header line, with the window column when output->window > 0.
void write_csv_header(CsvOutput *output);

SweepConsumer csv_sweep_output(CsvOutput *output);

// Waits for the rows handed over and writes what is left of them. An
// exception of a formatting thread (an allocation that failed) is rethrown
// here, once the other threads have ended; the rows after it are dropped.
void finish_csv_output(CsvOutput *output);
