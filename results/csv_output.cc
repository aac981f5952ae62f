#include "results/csv_output.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/number_text.h"
#include "results/run_record.h"

const char CSV_HEADER[] =
    "t_small,t_large,sl,tp,tcto,tmeo,tctc,tmec,balance,min_equity,max_equity,max_drawdown,"
    "trades,gross_profit,gross_loss,net_profit,profit_factor,expected_payoff,reported,"
    "stopped_out\n";

namespace {

struct CsvBatch {
  uint64_t sequence;   // of the batch among those handed
  int window;          // as output->window was when the runs came
  std::vector<RunRecord> runs;
};

std::string batch_text(const CsvBatch &batch) {
  std::string text;
  // About 190 bytes a row on the built-in grid; reserving more is harmless.
  text.reserve(batch.runs.size() * 224);
  CsvTextCache cache;
  for (const RunRecord &run : batch.runs) {
    if (batch.window > 0) {
      append_unsigned(&text, static_cast<uint64_t>(batch.window));
      text.push_back(',');
    }
    append_csv_row(&text, &cache, run.params, run.account, run.reported);
  }
  return text;
}

// A formatted batch waiting for its turn to be written.
struct CsvSlot {
  bool ready = false;
  std::string text;
};

}  // namespace

// The batches between the consumer and the file. Everything below is under
// `mutex`, but the file itself: it is written by one formatting thread at a
// time, the one that set `writing`.
struct CsvWriter {
  AtomicFile *file;
  CsvBatch batch;                      // the consumer's, being filled
  std::mutex mutex;
  std::condition_variable work;        // a batch is queued, or the end has come
  std::condition_variable room;        // a batch has been written
  std::deque<CsvBatch> queued;         // handed, not yet taken by a formatter
  std::vector<CsvSlot> slots;          // by sequence % slots.size()
  uint64_t handed = 0;
  uint64_t written = 0;
  bool writing = false;
  bool ended = false;
  std::exception_ptr failure;
  std::vector<std::thread> threads;
  // Ends the threads (stop_writer) when finish_csv_output has not.
  ~CsvWriter();
};

namespace {

// Writes the ready slots in sequence order while the next one is ready;
// called with the lock held by the one thread that set `writing`.
void write_ready_slots(CsvWriter *writer, std::unique_lock<std::mutex> *lock) {
  for (;;) {
    CsvSlot &slot = writer->slots[writer->written % writer->slots.size()];
    if (!slot.ready) return;
    std::string text = std::move(slot.text);
    slot = CsvSlot();
    lock->unlock();
    write_atomic_file(writer->file, text);
    text = std::string();
    lock->lock();
    ++writer->written;
    writer->room.notify_one();
  }
}

void format_batches(CsvWriter *writer) {
  std::unique_lock<std::mutex> lock(writer->mutex);
  for (;;) {
    writer->work.wait(lock, [writer]() {
      return writer->ended || !writer->queued.empty() || writer->failure != nullptr;
    });
    if (writer->failure != nullptr || writer->queued.empty()) return;
    CsvBatch batch = std::move(writer->queued.front());
    writer->queued.pop_front();
    lock.unlock();
    uint64_t sequence = batch.sequence;
    std::string text;
    try {
      text = batch_text(batch);
      batch = CsvBatch();   // its memory goes before the text waits its turn
    } catch (...) {
      lock.lock();
      if (writer->failure == nullptr) writer->failure = std::current_exception();
      writer->queued.clear();
      writer->work.notify_all();
      writer->room.notify_all();
      return;
    }
    lock.lock();
    CsvSlot &slot = writer->slots[sequence % writer->slots.size()];
    slot.ready = true;
    slot.text = std::move(text);
    if (!writer->writing) {
      writer->writing = true;
      write_ready_slots(writer, &lock);
      writer->writing = false;
    }
  }
}

void start_writer(CsvOutput *output) {
  auto writer = std::make_shared<CsvWriter>();
  writer->file = output->file;
  writer->batch = {0, output->window, {}};
  unsigned threads = std::max(output->format_threads, 1u);
  writer->slots.resize(CSV_BATCHES_IN_FLIGHT_PER_THREAD * threads + 2);
  output->writer = writer;
  for (unsigned i = 0; i < threads; ++i) {
    try {
      writer->threads.emplace_back(format_batches, writer.get());
    } catch (const std::exception &) {
      // Fewer formatters keep pace more slowly; none cannot.
      if (writer->threads.empty()) throw;
      break;
    }
  }
}

// Ends the formatting threads once the queued batches are written.
void stop_writer(CsvWriter *writer) {
  {
    std::lock_guard<std::mutex> lock(writer->mutex);
    writer->ended = true;
  }
  writer->work.notify_all();
  for (std::thread &thread : writer->threads) thread.join();
  writer->threads.clear();
}

}  // namespace

CsvWriter::~CsvWriter() { stop_writer(this); }

namespace {

// Hands the batch being filled to the formatters, waiting for room, and
// begins the next one, of `window`.
void hand_batch(CsvWriter *writer, int window) {
  if (!writer->batch.runs.empty()) {
    std::unique_lock<std::mutex> lock(writer->mutex);
    writer->room.wait(lock, [writer]() {
      return writer->handed - writer->written < writer->slots.size() ||
             writer->failure != nullptr;
    });
    if (writer->failure == nullptr) {
      writer->batch.sequence = writer->handed++;
      writer->queued.push_back(std::move(writer->batch));
      writer->work.notify_one();
    }
  }
  writer->batch = {0, window, {}};
  writer->batch.runs.reserve(CSV_BATCH_RUNS);
}

void csv_begin_pair(void *, const SweepPair &) {}

void csv_end_run(void *context, const SweepRun &run) {
  auto *output = static_cast<CsvOutput *>(context);
  if (output->writer == nullptr) start_writer(output);
  CsvWriter *writer = output->writer.get();
  if (writer->batch.window != output->window) hand_batch(writer, output->window);
  writer->batch.runs.push_back({*run.params, *run.account, run.reported});
  if (writer->batch.runs.size() == CSV_BATCH_RUNS) hand_batch(writer, output->window);
}

// The sweep's last rows are handed over; finish_csv_output waits for them.
void csv_end_sweep(void *context) {
  auto *output = static_cast<CsvOutput *>(context);
  if (output->writer != nullptr) hand_batch(output->writer.get(), output->window);
}

}  // namespace

unsigned csv_format_threads(unsigned threads) { return std::clamp(threads / 4, 1u, 4u); }

void finish_csv_output(CsvOutput *output) {
  if (output->writer == nullptr) return;
  std::shared_ptr<CsvWriter> writer = std::move(output->writer);
  output->writer = nullptr;
  std::exception_ptr failure;
  try {
    hand_batch(writer.get(), output->window);
  } catch (...) {
    failure = std::current_exception();
  }
  stop_writer(writer.get());
  if (failure == nullptr) failure = writer->failure;
  if (failure != nullptr) std::rethrow_exception(failure);
}

CsvRow csv_row(const StrategyParams &params, const Account &account, bool reported) {
  RunFigures figures = run_figures(account);
  return {params,
          account.balance,
          account.min_equity,
          account.max_equity,
          account.max_drawdown,
          account.trades,
          account.gross_profit,
          account.gross_loss,
          figures.net_profit,
          figures.profit_factor,
          figures.expected_payoff,
          reported,
          account.stopped_out};
}

namespace {

// Longer than any row: CSV_REAL_COLUMNS doubles, three counts of 32 bits,
// two flags and their separators.
constexpr size_t CSV_ROW_MAX = CSV_REAL_COLUMNS * SHORTEST_DOUBLE_MAX + 3 * 10 + 2 + 20;

size_t put_count(char *at, uint32_t value) {
  return static_cast<size_t>(std::to_chars(at, at + 10, value).ptr - at);
}

// The row's fields in the header's order; real(column, value, at) writes the
// text of the real column's value at `at` and returns its length (columns
// numbered from 0 in that order).
template <typename Real>
void append_row(std::string *out, const CsvRow &row, Real real) {
  char line[CSV_ROW_MAX];
  char *at = line;
  size_t column = 0;
  auto next_real = [&](double value) {
    at += real(column++, value, at);
    *at++ = ',';
  };
  auto count = [&](uint32_t value) {
    at += put_count(at, value);
    *at++ = ',';
  };
  next_real(row.params.t_small);
  next_real(row.params.t_large);
  next_real(row.params.sl);
  next_real(row.params.tp);
  count(row.params.tcto);
  next_real(row.params.tmeo);
  count(row.params.tctc);
  next_real(row.params.tmec);
  next_real(row.balance);
  next_real(row.min_equity);
  next_real(row.max_equity);
  next_real(row.max_drawdown);
  count(row.trades);
  next_real(row.gross_profit);
  next_real(row.gross_loss);
  next_real(row.net_profit);
  next_real(row.profit_factor);
  next_real(row.expected_payoff);
  *at++ = row.reported ? '1' : '0';
  *at++ = ',';
  *at++ = row.stopped_out ? '1' : '0';
  *at++ = '\n';
  out->append(line, static_cast<size_t>(at - line));
}

}  // namespace

void append_csv_row(std::string *out, const StrategyParams &params, const Account &account,
                    bool reported) {
  append_row(out, csv_row(params, account, reported),
             [](size_t, double value, char *at) { return shortest_double(value, at); });
}

void append_csv_row(std::string *out, CsvTextCache *cache, const StrategyParams &params,
                    const Account &account, bool reported) {
  append_row(out, csv_row(params, account, reported), [cache](size_t column, double value,
                                                              char *at) {
    if (column >= CSV_REAL_COLUMNS) abort();   // a row has CSV_REAL_COLUMNS reals
    CsvTextCache::Column &last = cache->columns[column];
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    if (!last.filled || last.bits != bits) {
      last.length = static_cast<uint8_t>(shortest_double(value, last.text));
      last.bits = bits;
      last.filled = true;
    }
    memcpy(at, last.text, last.length);
    return static_cast<size_t>(last.length);
  });
}

void write_csv_header(CsvOutput *output) {
  if (output->window > 0) write_atomic_file(output->file, "window,", 7);
  write_atomic_file(output->file, CSV_HEADER, sizeof CSV_HEADER - 1);
}

SweepConsumer csv_sweep_output(CsvOutput *output) {
  return {output, csv_begin_pair, csv_end_run, csv_end_sweep};
}
