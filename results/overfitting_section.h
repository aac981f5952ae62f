// The sweep page's answer to "is the best run skill or selection?".
//
// The "Overfitting" section: the probability of backtest overfitting (PBO)
// with the histogram of the splits' logits, the in-sample best's
// out-of-sample result against its in-sample one with the fitted line, the
// probability of an out-of-sample loss, and the deflated Sharpe ratio (DSR)
// of the best run with a one-sentence reading of it.
//
// The verdict, one line for the page's first screen (id="verdict", with a
// link to the section): the best run is distinguishable from the luck of
// picking the best of many when both tests say so: PBO below 50%, the
// share of the splits that luck alone gives, and a Sharpe ratio above what
// the best of as many unskilled trials would reach, the section's reading,
// in the section's words. It is not distinguishable when either test says
// otherwise, and not tested when a test could not be run and the other does
// not say luck. Its class is "verdict skill", "verdict luck" or "verdict".
#pragma once

#include <string>
#include <vector>

#include "results/summary.h"

void append_overfitting_section(std::string *out, const OverfittingSummary &summary);

void append_overfitting_verdict(std::string *out, const OverfittingSummary &summary);
