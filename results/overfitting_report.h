// The report's "Overfitting" section: is the best run skill or selection?
// The probability of backtest overfitting with the histogram of the splits'
// logits, the in-sample best's out-of-sample result against its in-sample
// one with the fitted line, the probability of an out-of-sample loss, and
// the deflated Sharpe ratio of the best run with a one-line reading of it.
#pragma once

#include <string>
#include <vector>

#include "results/summary.h"

void append_overfitting_section(std::string *out, const OverfittingSummary &summary,
                                const std::vector<SummaryRun> &runs);
