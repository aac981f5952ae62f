// The HTML page of a walk-forward run: its header (the frame of
// page_frame.h), the table of its windows with their in-sample and
// out-of-sample net profits and the walk-forward efficiency, and the joined
// out-of-sample equity, in the page's "Overfitting" section.
//
// Markup hooks for tests: the windows' table has id="windows"; the equity
// chart carries data-equity="walk-forward".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "results/charts.h"
#include "results/page_frame.h"
#include "results/walk_forward_summary.h"

struct WalkForwardReportInput {
  ReportFile file;
  std::string time_zone;
  double run_seconds;
  std::string version;
  int learn_months, trade_months;
  std::vector<WalkForwardWindow> windows;
  // Each window's chosen run on its trade bars, one after the other, every
  // window's equity changes added to where the one before ended; downsampled
  // (append_joined_walk and joined_points, report_inputs.h).
  std::vector<EquityPoint> joined_equity;
};

std::string render_walk_forward_report(const WalkForwardReportInput &input);
