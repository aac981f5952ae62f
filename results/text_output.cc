#include "results/text_output.h"

namespace {

void write_text(TextSweepOutput *output) {
  std::string &text = output->scratch.text;
  fwrite(text.data(), 1, text.size(), output->out);
  text.clear();
}

void text_begin_pair(void *context, const SweepPair &pair) {
  auto *output = static_cast<TextSweepOutput *>(context);
  fwrite(pair.notable_text.data(), 1, pair.notable_text.size(), output->out);
}

void text_end_run(void *context, const SweepRun &run) {
  auto *output = static_cast<TextSweepOutput *>(context);
  TextScratch &scratch = output->scratch;
  if (run.reported) {
    if (!scratch.has_summary || !same_run_summary(*run.account, scratch.summary_account)) {
      scratch.summary.clear();
      append_run_summary(&scratch.summary, *run.account);
      scratch.summary_account = *run.account;
      scratch.has_summary = true;
    }
    scratch.text += scratch.summary;
  }
  if (sweep_result_printed(sweep_result(run), *output->constants)) {
    append_param_line(&scratch.text, *run.params, &scratch.params);
  }
  if (!scratch.text.empty()) write_text(output);
}

void text_end_sweep(void *) {}

}  // namespace

SweepConsumer text_sweep_output(TextSweepOutput *output) {
  return {output, text_begin_pair, text_end_run, text_end_sweep};
}
