/*
 * Runs the backtests of a parameter grid one after another and hands the outcome to callback
 * consumers, one of which prints text. run_sweep rebuilds the global context_tables at a new
 * threshold pair and then trades that pair's points against them, so the pair step has to come
 * before its runs. The text consumer gathers a run's output in a scratch string and writes it with
 * one fwrite.
 */
#include "driver/sweep.h"

#include "common/text_output.h"
#include "stats/context_tables.h"

double sweep_result(const SweepRun &run) { return run.reported ? run.account->balance : 0.0; }

bool sweep_result_printed(double result, const AccountConstants &constants) {
  // An unreported run arrives as 0.0, so with a positive start balance the difference is negative
  // and no line follows. From 10000.0, a result of 10001.0 still fails and 10001.5 passes.
  return result - constants.start_balance > 1.0;
}

void append_param_line(const StrategyParams &params, std::string *out) {
  append_format(out, "SL=%.4f TP=%.4f T=%.4f/%.4f TCTO=%u TMEO=%.4f TCTC=%u TMEC=%.4f\n",
                params.sl, params.tp, params.t_small, params.t_large, params.tcto, params.tmeo,
                params.tctc, params.tmec);
}

namespace {

void write_text(TextSweepOutput *output) {
  fwrite(output->text.data(), 1, output->text.size(), output->out);
  output->text.clear();
}

void text_begin_pair(void *context, const SweepPair &pair) {
  auto *output = static_cast<TextSweepOutput *>(context);
  fwrite(pair.report_block.data(), 1, pair.report_block.size(), output->out);
}

void text_end_run(void *context, const SweepRun &run) {
  auto *output = static_cast<TextSweepOutput *>(context);
  if (run.reported) append_summary(*run.account, &output->text);
  if (sweep_result_printed(sweep_result(run), *output->constants)) {
    append_param_line(*run.params, &output->text);
  }
  if (!output->text.empty()) write_text(output);
}

void text_end_sweep(void *) {}

}  // namespace

SweepConsumer text_sweep_output(TextSweepOutput *output) {
  return {output, text_begin_pair, text_end_run, text_end_sweep};
}

void run_sweep(const BarList &learning, const BarList &trading, const SweepSetup &setup,
               std::span<const SweepConsumer> consumers) {
  SweepPair pair = {0, 0.0, 0.0, {}, {}};
  uint64_t run_index = 0;
  uint64_t traded_bars = setup.record_paths ? bar_count(trading) : 0;
  walk_sweep_grid(
      setup.grid, &strategy_params,
      [&]() {
        build_stats(&context_tables, learning, strategy_params);
        pair.t_small = strategy_params.t_small;
        pair.t_large = strategy_params.t_large;
        pair.notable = notable_contexts(context_tables, setup.constants);
        // The pair object is reused for the whole sweep and the next call appends, so the old
        // block has to go first.
        pair.report_block.clear();
        append_report_block(pair.notable, &pair.report_block);
        for (const SweepConsumer &consumer : consumers) consumer.begin_pair(consumer.context, pair);
        ++pair.index;
      },
      [&]() {
        std::vector<double> equity;
        Account account = simulate_backtest(trading, context_tables, strategy_params,
                                            setup.constants,
                                            setup.record_paths ? &equity : nullptr);
        RunPath path;
        if (setup.record_paths) {
          path = walk_path(equity, traded_bars, setup.constants.start_balance);
        }
        // The run points at this call's locals and at the global parameters, so a consumer must
        // copy what it wants to keep after end_run returns.
        SweepRun run = {run_index++, &strategy_params, &account,
                        account_reported(account, setup.constants),
                        setup.record_paths ? &path : nullptr};
        for (const SweepConsumer &consumer : consumers) consumer.end_run(consumer.context, run);
      });
  for (const SweepConsumer &consumer : consumers) consumer.end_sweep(consumer.context);
}
