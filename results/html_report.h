// The sweep as one self-contained HTML page: inline CSS and SVG and a little
// inline script, nothing fetched from anywhere, so that it opens from a
// removable disk on a machine with no network.
//
// The page shows a header (files, time zone, grid size, reported runs, run
// time, version); the 20 reported runs of highest net profit as a table that
// sorts by a click on a column header; one heatmap of net profit over tmeo x
// tmec per threshold pair, on one diverging scale centred on zero with its
// legend, and an overview heatmap of every pair's best net profit that links
// to the pair's heatmap; the equity curves of the best runs; and the notable
// contexts of the best run's pair.
//
// Markup hooks for tests: each pair's heatmap carries
// data-pair="T_SMALL/T_LARGE" (each "%.4f") and each of its cells data-tmeo,
// data-tmec ("%.4f"), data-net (net profit, shortest round-trip form) and
// data-reported ("1" or "0"); the best-runs table has id="top-runs"; each
// equity chart carries data-equity with its run's parameter line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "results/run_collector.h"
#include "results/run_record.h"
#include "results/summary.h"
#include "results/walk_forward_summary.h"

struct ReportFile {
  std::string path;
  uint64_t bars;
  std::string first_bar;   // "YYYY.MM.DD HH:MM", empty for a file without bars
  std::string last_bar;
};

struct EquityPoint {
  std::string time;        // "YYYY.MM.DD HH:MM" of the bar
  double equity;
  double peak;             // running maximum of the equity up to this bar
};

struct EquityCurve {
  std::string label;       // the run's parameter line, without its line feed
  std::vector<EquityPoint> points;   // in bar order, downsampled
};

// Where a cell's colour goes in a heatmap drawn before the colour scale is
// known (charts.h): the two digits of the class's step.
struct ColourSlot {
  size_t offset;   // of the digits in the drawing
  double value;    // a number
};

// A pair's heatmap, all but its colours: the scale depends on every run.
struct PairHeatmap {
  std::string drawing;
  std::vector<ColourSlot> slots;
};

// The heatmap of the pair with this index of the sweep, of its runs.
PairHeatmap draw_pair_heatmap(const std::vector<RunRecord> &runs, const PairRecord &pair,
                              size_t index);

// A consumer that keeps every run and pair (as run_collector does) and has
// each pair's heatmap drawn as soon as its runs are in, on a thread of its
// own while the sweep goes on; once the sweep has ended, finish_heatmaps
// waits for the last ones.
struct HeatmapDrawer;

struct ReportCollector {
  RunCollector collected;
  std::vector<PairHeatmap> heatmaps;   // of collected.pairs, in order, after finish_heatmaps
  std::unique_ptr<HeatmapDrawer> drawer;   // while the sweep runs
  ReportCollector();
  ~ReportCollector();
};

SweepConsumer report_collector(ReportCollector *collector);
void finish_heatmaps(ReportCollector *collector);

struct ReportInput {
  std::vector<ReportFile> files;     // the learning file, then the trading file if any
  std::string time_zone;
  double run_seconds;
  std::string version;
  const std::vector<RunRecord> *runs;    // every run, in sweep order
  const std::vector<PairRecord> *pairs;  // every pair, in sweep order
  std::vector<EquityCurve> best_curves;  // of the best runs, best first
  // The overfitting statistics of the sweep and the runs they were found
  // from; the page has its "Overfitting" section when they are given.
  const OverfittingSummary *overfitting = nullptr;
  const std::vector<SummaryRun> *summary_runs = nullptr;
  // The pairs' heatmaps, drawn already (by report_collector); drawn here
  // when not given.
  const std::vector<PairHeatmap> *heatmaps = nullptr;
};

// The page draws the equity curves of this many best runs at most, each
// with at most this many points (downsample_extremes of a longer curve's
// equity): they bound what the curves add to the page.
constexpr size_t EQUITY_CURVE_COUNT = 5;
constexpr size_t EQUITY_CURVE_POINTS = 600;

// The page for the input.
std::string render_html_report(const ReportInput &input);

// The same page in steps, so that the equity curves can be walked and the
// overfitting statistics found while the rest is drawn: the draft holds
// everything but the curves and the overfitting section (it ignores
// input.best_curves, and of input.overfitting only notes whether it is
// given, to link the section); the page is before_curves, the
// equity section, after_curves, the overfitting section (when there is one)
// and closing, in that order.
struct HtmlReportDraft {
  std::string before_curves;
  std::string after_curves;
  std::string closing;
  size_t reported_runs;
};

HtmlReportDraft draft_html_report(const ReportInput &input);

// The part of the page between the draft's two parts: the equity section.
std::string equity_section(const HtmlReportDraft &draft,
                           const std::vector<EquityCurve> &best_curves);

struct WalkForwardReportInput {
  ReportFile file;
  std::string time_zone;
  double run_seconds;
  std::string version;
  int learn_months, trade_months;
  std::vector<WalkForwardWindow> windows;
  // Each window's chosen run on its trade bars, one after the other, every
  // window's equity changes added to where the one before ended; downsampled.
  std::vector<EquityPoint> joined_equity;
};

// The page of a walk-forward run: its header, the table of windows and the
// joined out-of-sample equity, in the page's "Overfitting" section.
std::string render_walk_forward_report(const WalkForwardReportInput &input);

// Which of `count` values to keep so that at most max_points remain (at
// least 2 when count >= 2): the values are cut into buckets of consecutive
// indices and each bucket keeps the index of its minimum and of its maximum,
// in index order, so that no extreme is lost. The first and last index are
// always kept. All indices when count <= max_points.
std::vector<size_t> downsample_extremes(const std::vector<double> &values, size_t max_points);

// The indices of the (at most) `count` reported runs of highest net profit,
// highest first; ties keep sweep order.
std::vector<size_t> best_reported_runs(const std::vector<RunRecord> &runs, size_t count);
