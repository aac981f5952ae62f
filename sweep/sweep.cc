/*
 * Walks the grid on the calling thread and hands each pair and run to the consumers in order. The
 * walk updates one set of strategy parameters; the pair callback builds the context tables from
 * them, and the run callbacks trade against those tables until the next pair replaces them.
 */
#include "sweep/sweep.h"

#include <memory>
#include <vector>

#include "stats/context_tables.h"

void run_sweep(const BarList &learning, const BarList &trading, const SweepSetup &setup,
               std::span<const SweepConsumer> consumers) {
  StrategyParams strategy_params = initial_strategy_params();
  // Too large for a thread's stack.
  std::unique_ptr<ContextTables> tables = std::make_unique<ContextTables>();
  ContextTables &context_tables = *tables;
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
        // The pair record is reused and the text is appended, so the last pair's must go first.
        pair.notable_text.clear();
        append_notable_text(&pair.notable_text, pair.notable);
        for (const SweepConsumer &consumer : consumers) consumer.begin_pair(consumer.context, pair);
        // Advanced only after the consumers have seen the pair, so the first is 0.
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
        // The record points at locals of this callback and at the shared parameters, so a consumer
        // must copy what it keeps beyond end_run.
        SweepRun run = {run_index++, &strategy_params, &account,
                        account_reported(account, setup.constants),
                        setup.record_paths ? &path : nullptr};
        for (const SweepConsumer &consumer : consumers) consumer.end_run(consumer.context, run);
      });
  for (const SweepConsumer &consumer : consumers) consumer.end_sweep(consumer.context);
}
