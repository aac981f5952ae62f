/*
 * Returns fixed starting values, with t_large computed from t_small and so moving with it.
 */
#include "common/strategy_params.h"

StrategyParams initial_strategy_params() {
  StrategyParams params;
  params.sl = 0.1;
  params.tp = 0.1;
  params.t_small = 0.0002;
  params.t_large = params.t_small + 0.001;
  params.tcto = 3;
  params.tmeo = 0.0003;
  params.tctc = 3;
  params.tmec = -0.0047;
  return params;
}
