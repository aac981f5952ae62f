#include "results/csv_output.h"

#include <vector>

#include "common/number_text.h"
#include "common/task_thread.h"
#include "results/run_record.h"

const char CSV_HEADER[] =
    "t_small,t_large,sl,tp,tcto,tmeo,tctc,tmec,balance,min_equity,max_equity,max_drawdown,"
    "trades,gross_profit,gross_loss,net_profit,profit_factor,expected_payoff,reported,"
    "stopped_out\n";

namespace {

// Rows are handed to the file in blocks of about this size.
constexpr size_t CSV_BLOCK = 1 << 16;
// Runs handed to the writing thread at a time.
constexpr size_t CSV_BATCH_RUNS = 1024;

struct CsvBatch {
  int window;   // as output->window was when the runs came
  std::vector<RunRecord> runs;
};

void write_rows(CsvOutput *output, const CsvBatch &batch) {
  for (const RunRecord &run : batch.runs) {
    if (batch.window > 0) {
      append_unsigned(&output->buffer, static_cast<uint64_t>(batch.window));
      output->buffer.push_back(',');
    }
    append_csv_row(&output->buffer, run.params, run.account, run.reported);
    if (output->buffer.size() >= CSV_BLOCK) {
      write_atomic_file(output->file, output->buffer);
      output->buffer.clear();
    }
  }
}

}  // namespace

// The runs not yet handed over, and the thread that writes them: the
// output's buffer and file are that thread's until finish_csv_output.
struct CsvWriter {
  explicit CsvWriter(CsvOutput *output)
      : batch{output->window, {}},
        thread([output](CsvBatch &batch) { write_rows(output, batch); }) {}
  CsvBatch batch;
  TaskThread<CsvBatch> thread;
};

namespace {

void hand_batch(CsvOutput *output) {
  CsvWriter *writer = output->writer.get();
  if (!writer->batch.runs.empty()) writer->thread.hand(std::move(writer->batch));
  writer->batch = {output->window, {}};
}

void csv_begin_pair(void *, const SweepPair &) {}

void csv_end_run(void *context, const SweepRun &run) {
  auto *output = static_cast<CsvOutput *>(context);
  if (output->writer == nullptr) output->writer = std::make_shared<CsvWriter>(output);
  if (output->writer->batch.window != output->window) hand_batch(output);
  output->writer->batch.runs.push_back({*run.params, *run.account, run.reported});
  if (output->writer->batch.runs.size() == CSV_BATCH_RUNS) hand_batch(output);
}

// The sweep's last rows are handed over; finish_csv_output waits for them.
void csv_end_sweep(void *context) {
  auto *output = static_cast<CsvOutput *>(context);
  if (output->writer != nullptr) hand_batch(output);
}

}  // namespace

void finish_csv_output(CsvOutput *output) {
  if (output->writer != nullptr) {
    hand_batch(output);
    output->writer->thread.finish();
    output->writer = nullptr;
  }
  write_atomic_file(output->file, output->buffer);
  output->buffer.clear();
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

void append_csv_row(std::string *out, const StrategyParams &params, const Account &account,
                    bool reported) {
  CsvRow row = csv_row(params, account, reported);
  auto real = [out](double value) {
    append_shortest_double(out, value);
    out->push_back(',');
  };
  auto count = [out](uint32_t value) {
    append_unsigned(out, value);
    out->push_back(',');
  };
  real(row.params.t_small);
  real(row.params.t_large);
  real(row.params.sl);
  real(row.params.tp);
  count(row.params.tcto);
  real(row.params.tmeo);
  count(row.params.tctc);
  real(row.params.tmec);
  real(row.balance);
  real(row.min_equity);
  real(row.max_equity);
  real(row.max_drawdown);
  count(row.trades);
  real(row.gross_profit);
  real(row.gross_loss);
  real(row.net_profit);
  real(row.profit_factor);
  real(row.expected_payoff);
  out->append(row.reported ? "1," : "0,");
  out->append(row.stopped_out ? "1\n" : "0\n");
}

void write_csv_header(CsvOutput *output) {
  if (output->window > 0) write_atomic_file(output->file, "window,", 7);
  write_atomic_file(output->file, CSV_HEADER, sizeof CSV_HEADER - 1);
}

SweepConsumer csv_sweep_output(CsvOutput *output) {
  return {output, csv_begin_pair, csv_end_run, csv_end_sweep};
}
