#include "results/text_output.h"

namespace {

void write_text(TextSweepOutput *output) {
  fwrite(output->text.data(), 1, output->text.size(), output->out);
  output->text.clear();
}

void text_begin_pair(void *context, const SweepPair &pair) {
  auto *output = static_cast<TextSweepOutput *>(context);
  fwrite(pair.notable_text.data(), 1, pair.notable_text.size(), output->out);
}

void text_end_run(void *context, const SweepRun &run) {
  auto *output = static_cast<TextSweepOutput *>(context);
  if (run.reported) append_run_summary(&output->text, *run.account);
  if (sweep_result_printed(sweep_result(run), *output->constants)) {
    append_param_line(&output->text, *run.params);
  }
  if (!output->text.empty()) write_text(output);
}

void text_end_sweep(void *) {}

}  // namespace

SweepConsumer text_sweep_output(TextSweepOutput *output) {
  return {output, text_begin_pair, text_end_run, text_end_sweep};
}
