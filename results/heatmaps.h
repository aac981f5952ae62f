// The heatmap of each threshold pair: net profit over tmeo x tmec, one cell
// per (tmeo, tmec) showing the run of highest net profit there. A heatmap is
// drawn before the colour scale is known, with its cells' colours left open
// (charts.h), so that it can be drawn as soon as its pair's runs are in.
//
// Markup hooks for tests: each heatmap carries data-pair="T_SMALL/T_LARGE"
// (each "%.4f") and each of its cells data-tmeo, data-tmec ("%.4f"),
// data-net (net profit, shortest round-trip form) and data-reported ("1"
// or "0").
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "results/charts.h"
#include "results/run_collector.h"
#include "results/run_record.h"
#include "sweep/sweep_consumer.h"

// A pair's heatmap, all but its colours: the scale depends on every run.
struct PairHeatmap {
  std::string drawing;
  std::vector<ColourPlaceholder> placeholders;
};

// The heatmap of the pair with this index of the sweep, of its runs.
PairHeatmap draw_pair_heatmap(const std::vector<RunRecord> &runs, const PairRecord &pair,
                              size_t index);

// Whether parameters besides tmeo and tmec differ between the runs of a
// pair; a cell's tooltip then names them.
bool pair_varies_beyond_cell(const std::vector<RunRecord> &runs, const PairRecord &pair);

// A consumer that keeps every run and pair (as run_collector does) and has
// each pair's heatmap drawn as soon as its runs are in, on a thread of its
// own while the sweep goes on; once the sweep has ended, finish_heatmaps
// waits for the last ones.
struct HeatmapDrawer;

struct HeatmapCollector {
  RunCollector collected;
  std::vector<PairHeatmap> heatmaps;   // of collected.pairs, in order, after finish_heatmaps
  std::unique_ptr<HeatmapDrawer> drawer;   // while the sweep runs
  HeatmapCollector();
  ~HeatmapCollector();
};

SweepConsumer heatmap_collector(HeatmapCollector *collector);
void finish_heatmaps(HeatmapCollector *collector);
