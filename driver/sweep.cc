#include "driver/sweep.h"

#include "common/text_output.h"
#include "sim/backtest.h"
#include "stats/context_tables.h"
#include "stats/report.h"

bool sweep_result_printed(double result) { return result - START_BALANCE > 1.0; }

void append_param_line(const StrategyParams &params, std::string *out) {
  append_format(out, "SL=%.4f TP=%.4f T=%.4f/%.4f TCTO=%u TMEO=%.4f TCTC=%u TMEC=%.4f\n",
                params.sl, params.tp, params.t_small, params.t_large, params.tcto, params.tmeo,
                params.tctc, params.tmec);
}

void run_sweep(const BarList &learning, const BarList &trading, FILE *out) {
  std::string text;
  auto flush_text = [&]() {
    fwrite(text.data(), 1, text.size(), out);
    text.clear();
  };
  bool first_pair = true;
  walk_sweep_grid(
      &strategy_params,
      [&]() {
        if (!first_pair) flush_text();
        first_pair = false;
        build_stats(&context_tables, learning, strategy_params);
        report_stats(context_tables, &text);
      },
      [&]() {
        double result = run_backtest(trading, context_tables, strategy_params, &text);
        if (sweep_result_printed(result)) append_param_line(strategy_params, &text);
      });
  flush_text();
}
