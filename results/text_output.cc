#include "results/text_output.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/task_thread.h"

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

// Writes the batch's lines; returns whether the stream took them all.
bool write_items(FILE *out, TextScratch *scratch, const std::vector<TextItem> &batch) {
  for (const TextItem &item : batch) {
    if (item.is_pair) {
      scratch->text += item.notable;
    } else {
      append_run_lines(scratch, item.account, item.params, item.reported, item.printed);
    }
  }
  return write_text(out, &scratch->text);
}

}  // namespace

// The consumer's batch being filled, and the output's thread, which writes
// the batches handed to it with a scratch of its own.
struct TextWriter {
  FILE *out;
  std::vector<TextItem> batch;
  TextScratch scratch = {};
  // The errno of the first write the stream did not take, 0 for none: the
  // caller reports a failed output by its errno, which is the thread's own.
  int write_errno = 0;
  bool started = false;
  TaskThread<std::vector<TextItem>> thread;

  explicit TextWriter(FILE *to)
      : out(to),
        thread(
            [this](std::vector<TextItem> &items) {
              if (!write_items(out, &scratch, items) && write_errno == 0) write_errno = errno;
            },
            TEXT_BATCHES_IN_FLIGHT) {}
};

namespace {

// Hands the batch being filled to the output's thread, which may wait for
// room. When the thread cannot start (as under a low limit of the address
// space), the output writes this batch and its lines from then on itself.
void hand_batch(TextSweepOutput *output) {
  TextWriter *writer = output->writer.get();
  if (writer->batch.empty()) return;
  std::vector<TextItem> batch = std::move(writer->batch);
  writer->batch = std::vector<TextItem>();
  writer->batch.reserve(TEXT_BATCH_RUNS);
  if (writer->started) {
    writer->thread.hand(std::move(batch));
    return;
  }
  // The first batch starts the thread; a task that cannot start is lost.
  try {
    writer->thread.hand(batch);
    writer->started = true;
  } catch (const std::system_error &) {
    output->threaded = false;
    write_items(output->out, &output->scratch, batch);
  }
}

void add_item(TextSweepOutput *output, TextItem item) {
  if (output->writer == nullptr) {
    output->writer = std::make_shared<TextWriter>(output->out);
    output->writer->batch.reserve(TEXT_BATCH_RUNS);
  }
  output->writer->batch.push_back(std::move(item));
  if (output->writer->batch.size() == TEXT_BATCH_RUNS) hand_batch(output);
}

void text_begin_pair(void *context, const SweepPair &pair) {
  auto *output = static_cast<TextSweepOutput *>(context);
  if (pair.notable_text.empty()) return;
  if (!output->threaded) {
    fwrite(pair.notable_text.data(), 1, pair.notable_text.size(), output->out);
    return;
  }
  add_item(output, {true, pair.notable_text, {}, {}, false, false});
}

void text_end_run(void *context, const SweepRun &run) {
  auto *output = static_cast<TextSweepOutput *>(context);
  const bool printed = sweep_result_printed(sweep_result(run), *output->constants);
  if (!run.reported && !printed) return;
  if (!output->threaded) {
    append_run_lines(&output->scratch, *run.account, *run.params, run.reported, printed);
    write_text(output->out, &output->scratch.text);
    return;
  }
  add_item(output, {false, {}, *run.account, *run.params, run.reported, printed});
}

void text_end_sweep(void *context) {
  auto *output = static_cast<TextSweepOutput *>(context);
  if (output->writer != nullptr) hand_batch(output);
}

}  // namespace

SweepConsumer text_sweep_output(TextSweepOutput *output) {
  return {output, text_begin_pair, text_end_run, text_end_sweep};
}

void finish_text_output(TextSweepOutput *output) {
  if (output->writer == nullptr) return;
  hand_batch(output);
  std::shared_ptr<TextWriter> writer = std::move(output->writer);
  writer->thread.finish();
  if (writer->write_errno != 0) errno = writer->write_errno;
}
