// The sections of the sweep's page, each appended whole from the page's
// data (report_data.h): the header with the files, grid and run and the
// section links; the best runs' table; the equity curves of the best runs;
// the net profit of every pair (legend, overview and heatmaps); and the
// notable contexts of the best run's pair. The page (html_report.h) puts
// them, and the overfitting section and verdict, in order.
//
// Markup hooks for tests: the best-runs table has id="top-runs" (or, with no
// reported run, a note with id="no-top-runs"); each equity chart carries
// data-equity with its run's parameter line; the legend has id="legend";
// the notable contexts' table, id="notable", sits in a <details> element of
// the section id="contexts" whose summary gives its count.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "results/charts.h"
#include "results/heatmaps.h"
#include "results/page_frame.h"
#include "results/report_data.h"

// The page draws the equity curves of this many best runs at most, each
// with at most this many points (downsample_extremes of a longer curve's
// equity): they bound what the curves add to the page.
constexpr size_t EQUITY_CURVE_COUNT = 5;
constexpr size_t EQUITY_CURVE_POINTS = 600;

// The files (the learning file, then the trading file if any), time zone,
// grid, parameter ranges, reported runs, run time and version, then the
// links to the sections; the "Overfitting" link when the page has it.
void append_sweep_header(std::string *out, std::span<const ReportFile> files,
                         const std::string &time_zone, double run_seconds,
                         const std::string &version, const ReportData &data,
                         bool links_overfitting);

// The opening of the best runs' section, where the verdict goes, and the
// rest of it: the table of the 20 reported runs of highest net profit,
// sorted by a click on a column header.
void append_best_runs_heading(std::string *out);
void append_top_runs(std::string *out, const ReportData &data);

// The first EQUITY_CURVE_COUNT of the curves, best run first.
void append_equity_section(std::string *out, const std::vector<EquityCurve> &best_curves,
                           size_t reported_count);

// The legend of the colour scale, the overview of every pair's best net
// profit and the pairs' heatmaps, coloured here.
void append_net_profit_sections(std::string *out, const ReportData &data,
                                const std::vector<PairHeatmap> &heatmaps);

// The notable contexts of the best reported run's pair, else of the pair of
// the run of highest net profit.
void append_notable_section(std::string *out, const ReportData &data);
