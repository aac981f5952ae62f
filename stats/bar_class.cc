/*
 * Takes close minus open as the body and leaves the choice of class to classify_body.
 */
#include "stats/bar_class.h"

BarClass classify_bar(const Bar &bar, const StrategyParams &params) {
  return classify_body(bar.close - bar.open, params.t_small, params.t_large);
}
