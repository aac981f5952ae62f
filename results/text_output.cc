#include "results/text_output.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// What one pair or run adds to the output: a pair's notable text, or a run
// that prints a summary line, a parameter line or both.
struct TextItem {
  bool is_pair;
  std::string notable;
  Account account;
  StrategyParams params;
  bool reported;
  bool printed;
};

// Returns whether the stream took every byte.
bool write_text(FILE *out, std::string *text) {
  bool written = fwrite(text->data(), 1, text->size(), out) == text->size();
  text->clear();
  return written;
}

// Appends the run's lines to scratch->text.
void append_run_lines(TextScratch *scratch, const Account &account,
                      const StrategyParams &params, bool reported, bool printed) {
  if (reported) {
    if (!scratch->has_summary || !same_run_summary(account, scratch->summary_account)) {
      scratch->summary.clear();
      append_run_summary(&scratch->summary, account);
      scratch->summary_account = account;
      scratch->has_summary = true;
    }
    scratch->text += scratch->summary;
  }
  if (printed) append_param_line(&scratch->text, params, &scratch->params);
}

}  // namespace

// The batches between the consumer and the output's thread. Everything is
// under `mutex` but `batch`, the consumer's, and `scratch`, the thread's.
struct TextWriter {
  FILE *out;
  std::vector<TextItem> batch;
  TextScratch scratch;
  std::mutex mutex;
  std::condition_variable work;   // a batch is queued, or the end has come
  std::condition_variable room;   // a batch has been written
  std::deque<std::vector<TextItem>> queued;
  size_t in_flight = 0;           // queued, or being written
  bool ended = false;
  std::exception_ptr failure;
  // The errno of the first write the stream did not take, 0 for none: the
  // caller reports a failed output by its errno, which is the thread's own.
  int write_errno = 0;
  std::thread thread;
  // Writes what was handed over and ends the thread, when
  // finish_text_output has not.
  ~TextWriter();
};

namespace {

void write_batch(TextWriter *writer, const std::vector<TextItem> &batch) {
  TextScratch &scratch = writer->scratch;
  for (const TextItem &item : batch) {
    if (item.is_pair) {
      scratch.text += item.notable;
    } else {
      append_run_lines(&scratch, item.account, item.params, item.reported, item.printed);
    }
  }
  if (!write_text(writer->out, &scratch.text) && writer->write_errno == 0) {
    writer->write_errno = errno;
  }
}

void write_batches(TextWriter *writer) {
  std::unique_lock<std::mutex> lock(writer->mutex);
  for (;;) {
    writer->work.wait(lock, [writer]() { return writer->ended || !writer->queued.empty(); });
    if (writer->queued.empty()) return;
    std::vector<TextItem> batch = std::move(writer->queued.front());
    writer->queued.pop_front();
    lock.unlock();
    try {
      write_batch(writer, batch);
      batch = std::vector<TextItem>();
    } catch (...) {
      lock.lock();
      writer->failure = std::current_exception();
      writer->queued.clear();
      writer->in_flight = 0;
      writer->room.notify_all();
      return;
    }
    lock.lock();
    writer->in_flight -= 1;
    writer->room.notify_one();
  }
}

// Ends the thread once the queued batches are written.
void stop_writer(TextWriter *writer) {
  {
    std::lock_guard<std::mutex> lock(writer->mutex);
    writer->ended = true;
  }
  writer->work.notify_all();
  if (writer->thread.joinable()) writer->thread.join();
}

}  // namespace

TextWriter::~TextWriter() { stop_writer(this); }

namespace {

// The output's thread, started on first use; null when it cannot start (as
// under a low limit of the address space), and the output then writes its
// lines itself from there on.
TextWriter *text_writer(TextSweepOutput *output) {
  if (output->writer == nullptr) {
    auto writer = std::make_shared<TextWriter>();
    writer->out = output->out;
    writer->batch.reserve(TEXT_BATCH_RUNS);
    try {
      writer->thread = std::thread(write_batches, writer.get());
    } catch (const std::system_error &) {
      output->threaded = false;
      return nullptr;
    }
    output->writer = writer;
  }
  return output->writer.get();
}

// Hands the batch being filled to the thread, waiting for room. After the
// thread's failure nothing more is handed: finish_text_output reports it.
void hand_batch(TextWriter *writer) {
  if (writer->batch.empty()) return;
  {
    std::unique_lock<std::mutex> lock(writer->mutex);
    writer->room.wait(lock, [writer]() {
      return writer->in_flight < TEXT_BATCHES_IN_FLIGHT || writer->failure != nullptr;
    });
    if (writer->failure == nullptr) {
      writer->queued.push_back(std::move(writer->batch));
      writer->in_flight += 1;
      writer->work.notify_one();
    }
  }
  writer->batch = std::vector<TextItem>();
  writer->batch.reserve(TEXT_BATCH_RUNS);
}

void add_item(TextWriter *writer, TextItem item) {
  writer->batch.push_back(std::move(item));
  if (writer->batch.size() == TEXT_BATCH_RUNS) hand_batch(writer);
}

void text_begin_pair(void *context, const SweepPair &pair) {
  auto *output = static_cast<TextSweepOutput *>(context);
  if (pair.notable_text.empty()) return;
  TextWriter *writer = output->threaded ? text_writer(output) : nullptr;
  if (writer == nullptr) {
    fwrite(pair.notable_text.data(), 1, pair.notable_text.size(), output->out);
    return;
  }
  add_item(writer, {true, pair.notable_text, {}, {}, false, false});
}

void text_end_run(void *context, const SweepRun &run) {
  auto *output = static_cast<TextSweepOutput *>(context);
  const bool printed = sweep_result_printed(sweep_result(run), *output->constants);
  if (!run.reported && !printed) return;
  TextWriter *writer = output->threaded ? text_writer(output) : nullptr;
  if (writer == nullptr) {
    append_run_lines(&output->scratch, *run.account, *run.params, run.reported, printed);
    write_text(output->out, &output->scratch.text);
    return;
  }
  add_item(writer, {false, {}, *run.account, *run.params, run.reported, printed});
}

void text_end_sweep(void *context) {
  auto *output = static_cast<TextSweepOutput *>(context);
  if (output->writer != nullptr) hand_batch(output->writer.get());
}

}  // namespace

SweepConsumer text_sweep_output(TextSweepOutput *output) {
  return {output, text_begin_pair, text_end_run, text_end_sweep};
}

void finish_text_output(TextSweepOutput *output) {
  if (output->writer == nullptr) return;
  std::shared_ptr<TextWriter> writer = std::move(output->writer);
  hand_batch(writer.get());
  stop_writer(writer.get());
  if (writer->write_errno != 0) errno = writer->write_errno;
  if (writer->failure != nullptr) std::rethrow_exception(writer->failure);
}
