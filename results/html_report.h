// The sweep as one self-contained HTML page: inline CSS and SVG and a little
// inline script, nothing fetched from anywhere, so that it opens from a
// removable disk on a machine with no network.
//
// The page shows a header (files, time zone, grid size, reported runs, run
// time, version); the best runs, first the verdict of the overfitting
// statistics in one line (is the best run distinguishable from the luck of
// picking the best of many?), then the 20 reported runs of highest net
// profit as a table that sorts by a click on a column header; the equity
// curves of the best runs; one heatmap of net profit over tmeo x tmec per
// threshold pair, on one diverging scale centred on zero with its legend,
// and an overview heatmap of every pair's best net profit that links to the
// pair's heatmap; the "Overfitting" section; and the notable contexts of the
// best run's pair, whose table opens on demand.
//
// The parts and their markup hooks: report_sections.h, heatmaps.h,
// overfitting_section.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bars/bar_list.h"
#include "common/account_constants.h"
#include "results/atomic_file.h"
#include "results/charts.h"
#include "results/heatmaps.h"
#include "results/page_frame.h"
#include "results/report_inputs.h"
#include "results/report_sections.h"
#include "results/run_record.h"
#include "results/summary.h"

struct ReportInput {
  std::vector<ReportFile> files;     // the learning file, then the trading file if any
  std::string time_zone;
  double run_seconds;
  std::string version;
  const std::vector<RunRecord> *runs;    // every run, in sweep order
  const std::vector<PairRecord> *pairs;  // every pair, in sweep order
  std::vector<EquityCurve> best_curves;  // of the best runs, best first
  // The overfitting statistics of the sweep; the page has its verdict and
  // its "Overfitting" section when they are given.
  const OverfittingSummary *overfitting = nullptr;
  // The pairs' heatmaps, drawn already (by heatmap_collector); drawn here
  // when not given.
  const std::vector<PairHeatmap> *heatmaps = nullptr;
};

// The page for the input.
std::string render_html_report(const ReportInput &input);

// The tool's page of a finished sweep, written to file; returns the
// overfitting statistics. The caller gives the input's files, time zone, run
// time and version; its runs, pairs and heatmaps are the
// collector's, its best curves those of the EQUITY_CURVE_COUNT best reported
// runs (best_reported_runs) walked by equity_curves (report_inputs.h) with
// learning, trading and constants, and its overfitting statistics what
// find_overfitting returns. The walks and find_overfitting run on threads of
// their own while the collector's last heatmaps and the rest of the page are
// drawn; the walks read the bars on up to `threads` threads. The page is
// render_html_report's for that input.
OverfittingSummary write_report_page(AtomicFile *file, ReportInput input,
                                     HeatmapCollector *collector, const ReportBars &learning,
                                     const ReportBars &trading, const AccountConstants &constants,
                                     const std::function<OverfittingSummary()> &find_overfitting,
                                     unsigned threads = 1);
