#include "sweep/sweep_consumer.h"

#include "common/text_format.h"

double sweep_result(const SweepRun &run) { return run.reported ? run.account->balance : 0.0; }

bool sweep_result_printed(double result, const AccountConstants &constants) {
  return result - constants.start_balance > 1.0;
}

void append_param_line(std::string *out, const StrategyParams &params) {
  append_format(out, "SL=%.4f TP=%.4f T=%.4f/%.4f TCTO=%u TMEO=%.4f TCTC=%u TMEC=%.4f\n",
                params.sl, params.tp, params.t_small, params.t_large, params.tcto, params.tmeo,
                params.tctc, params.tmec);
}
