/*
 * Draws a pair's runs as an HTML figure of net profit, and can do so on a second thread while a
 * sweep is still delivering runs. The consumer's callbacks store pairs and runs through a run
 * collector. A pair counts as complete when the next one begins or the sweep ends; its runs are
 * then copied into a task and handed to the drawer, which appends the drawing to the collector's
 * heatmaps. Those may be read only after finish_heatmaps.
 */
#include "results/heatmaps.h"

#include <algorithm>

#include "common/task_thread.h"
#include "common/text_format.h"
#include "results/html_text.h"
#include "results/report_data.h"

namespace {

// The distinct values of one parameter over the pair's runs, ascending.
std::vector<double> pair_values(const std::vector<RunRecord> &runs, const PairRecord &pair,
                                double StrategyParams::*field) {
  std::vector<double> values;
  for (size_t i = pair.first_run; i < pair.first_run + pair.run_count; ++i) {
    values.push_back(runs[i].params.*field);
  }
  // unique drops only neighbouring duplicates, so the sort comes first. Values are compared
  // exactly: two that differ in the last bit get a row or column each.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace

// Comparing each run with the first is enough, since runs that all equal it equal one another. A
// pair of no runs or one run gives false.
bool pair_varies_beyond_cell(const std::vector<RunRecord> &runs, const PairRecord &pair) {
  for (size_t i = pair.first_run + 1; i < pair.first_run + pair.run_count; ++i) {
    const StrategyParams &a = runs[pair.first_run].params, &b = runs[i].params;
    if (a.sl != b.sl || a.tp != b.tp || a.tcto != b.tcto || a.tctc != b.tctc) return true;
  }
  return false;
}

// Works in two passes: the first picks the run shown at each grid position and the best of the
// pair, the second turns the picked runs into cells. The pair's runs are the run_count entries of
// runs from first_run on; index serves only for the figure's id. A pair without runs gives an
// empty grid and the caption "no runs".
PairHeatmap draw_pair_heatmap(const std::vector<RunRecord> &runs, const PairRecord &pair,
                              size_t index) {
  std::vector<double> tmeos = pair_values(runs, pair, &StrategyParams::tmeo);
  std::vector<double> tmecs = pair_values(runs, pair, &StrategyParams::tmec);
  std::vector<RunFigures> figures;
  for (size_t i = pair.first_run; i < pair.first_run + pair.run_count; ++i) {
    figures.push_back(run_figures(runs[i].account));
  }
  // Takes an index into runs, while figures starts at the pair's first run.
  auto net = [&](size_t i) { return figures[i - pair.first_run].net_profit; };
  // Each (tmeo, tmec) shows the run of highest net profit there, the first
  // in sweep order among equals.
  std::vector<size_t> shown(tmeos.size() * tmecs.size(), NO_RUN);
  std::vector<uint32_t> runs_at(shown.size(), 0);
  size_t reported = 0;
  size_t best = NO_RUN;
  for (size_t i = pair.first_run; i < pair.first_run + pair.run_count; ++i) {
    const StrategyParams &params = runs[i].params;
    // The search finds the exact value, as both lists were built from these same runs. With three
    // tmeos and two tmecs, the second of each gives row 1, column 1 and so position 1 * 2 + 1 = 3.
    size_t row = std::lower_bound(tmeos.begin(), tmeos.end(), params.tmeo) - tmeos.begin();
    size_t column = std::lower_bound(tmecs.begin(), tmecs.end(), params.tmec) - tmecs.begin();
    size_t at = row * tmecs.size() + column;
    ++runs_at[at];
    reported += runs[i].reported;
    // The NO_RUN test has to come first: net(NO_RUN) would read outside figures.
    if (shown[at] == NO_RUN || higher_net(net(i), net(shown[at]))) shown[at] = i;
    if (best == NO_RUN || higher_net(net(i), net(best))) best = i;
  }
  bool varies = pair_varies_beyond_cell(runs, pair);

  CellGrid grid{{}, {}, "tmec", "tmeo", {}};
  grid.cells.reserve(shown.size());
  // Labels follow the order of the sorted values, because cells refer to columns and rows by
  // number.
  for (double v : tmecs) append_fixed(&grid.column_labels.emplace_back(), v, 4);
  for (double v : tmeos) append_fixed(&grid.row_labels.emplace_back(), v, 4);
  for (size_t at = 0; at < shown.size(); ++at) {
    size_t i = shown[at];
    // The grid spans all combinations of the values found, so a combination that no run used stays
    // without a cell.
    if (i == NO_RUN) continue;
    const RunRecord &run = runs[i];
    const RunFigures &f = figures[i - pair.first_run];
    // Undoes the position: 3 with two columns is column 1, row 1. Without runs the loop has no
    // positions, so it never divides by zero.
    GridCell cell{static_cast<uint32_t>(at % tmecs.size()),
                  static_cast<uint32_t>(at / tmecs.size()),
                  f.net_profit,
                  run.reported,
                  {},
                  {}};
    std::string &a = cell.attributes;
    // Unquoted: none of these values holds a blank, quote, =, < or >.
    a += " data-tmeo=";
    append_fixed(&a, run.params.tmeo, 4);
    a += " data-tmec=";
    append_fixed(&a, run.params.tmec, 4);
    a += " data-net=";
    // The attribute carries the full value, while the tooltip below rounds it to two decimals.
    append_shortest_double(&a, f.net_profit);
    a += run.reported ? " data-reported=1" : " data-reported=0";
    std::string &t = cell.title;
    t += "TMEO ";
    append_fixed(&t, run.params.tmeo, 4);
    t += " TMEC ";
    append_fixed(&t, run.params.tmec, 4);
    if (varies) {
      append_format(&t, "\nSL %.4f TP %.4f TCTO %u TCTC %u", run.params.sl, run.params.tp,
                    run.params.tcto, run.params.tctc);
    }
    t += "\nnet ";
    append_fixed(&t, f.net_profit, 2);
    t += ", ";
    append_unsigned(&t, run.account.trades);
    t += " trades\nmax dd ";
    append_fixed(&t, run.account.max_drawdown, 2);
    t += ", pf ";
    append_fixed(&t, f.profit_factor, 2);
    if (run.reported) t += "\nreported";
    if (runs_at[at] > 1) append_format(&t, "\nbest of %u runs", runs_at[at]);
    grid.cells.push_back(std::move(cell));
  }

  PairHeatmap heatmap;
  std::string *out = &heatmap.drawing;
  // A rough size that only saves reallocations; the string can still grow past it.
  out->reserve(256 * pair.run_count + 1024);
  out->append("<figure id=\"");
  append_pair_id(out, index);
  out->append("\" data-pair=\"");
  append_pair_thresholds(out, pair, "/");
  out->append("\"><figcaption><b>");
  append_pair_thresholds(out, pair, " / ");
  out->append("</b><span class=\"mut\">");
  if (best == NO_RUN) {
    out->append("no runs");
  } else {
    out->append("best ");
    append_signed_money(out, net(best));
    append_format(out, " &middot; %zu reported", reported);
  }
  out->append("</span></figcaption>");
  append_cell_grid(out, grid, &heatmap.placeholders);
  out->append("</figure>");
  return heatmap;
}

// A pair handed to the drawer: a copy of its runs, so that the sweep can
// go on adding runs meanwhile.
struct HeatmapTask {
  // The pair's place in the sweep, which the copied runs no longer tell.
  size_t index;
  PairRecord pair;                // first_run 0: of `runs`
  std::vector<RunRecord> runs;
};

// The thread's function keeps a pointer to the collector's vector, which therefore has to outlive
// the drawer. HeatmapCollector declares heatmaps before drawer, so the drawer is destroyed first.
struct HeatmapDrawer {
  explicit HeatmapDrawer(std::vector<PairHeatmap> *heatmaps)
      : thread([heatmaps](HeatmapTask &task) {
          heatmaps->push_back(draw_pair_heatmap(task.runs, task.pair, task.index));
        }) {}
  size_t handed = 0;              // pairs handed so far
  TaskThread<HeatmapTask> thread;
};

namespace {

// Hands the pair collected last, whose runs are all in, to the drawer,
// unless it has it already.
void draw_finished_pair(HeatmapCollector *collector) {
  const RunCollector &collected = collector->collected;
  HeatmapDrawer *drawer = collector->drawer.get();
  // Covers the start of the first pair too, when both are 0, and so keeps the subtraction below
  // from wrapping around. When the second pair begins, one pair is collected and none handed, so
  // pair 0 goes out.
  if (drawer->handed == collected.pairs.size()) return;
  size_t p = collected.pairs.size() - 1;
  HeatmapTask task = {p, collected.pairs[p], {}};
  auto first = collected.runs.begin() + static_cast<ptrdiff_t>(task.pair.first_run);
  task.runs.assign(first, first + static_cast<ptrdiff_t>(task.pair.run_count));
  // The copied runs start at 0. This has to follow the copying, which still needs the pair's place
  // among all runs; the collector's own record is unchanged.
  task.pair.first_run = 0;
  drawer->thread.hand(std::move(task));
  drawer->handed = p + 1;
}

void collect_heatmap_pair(void *context, const SweepPair &pair) {
  auto *collector = static_cast<HeatmapCollector *>(context);
  // Has to come before begin_pair: once the new pair is stored, the last one collected would be
  // the one that has no runs yet.
  draw_finished_pair(collector);
  SweepConsumer runs = run_collector(&collector->collected);
  runs.begin_pair(runs.context, pair);
}

void collect_heatmap_run(void *context, const SweepRun &run) {
  auto *collector = static_cast<HeatmapCollector *>(context);
  // The consumer can be made anew for each call because what it gathers lives in collected.
  SweepConsumer runs = run_collector(&collector->collected);
  runs.end_run(runs.context, run);
}

// The last pair is handed over; finish_heatmaps waits for its drawing.
void collect_heatmap_end(void *context) {
  // No later pair begins to trigger this one. A sweep without pairs hands over nothing.
  draw_finished_pair(static_cast<HeatmapCollector *>(context));
}

}  // namespace

// Call it after the sweep's end callback, which hands over the last pair; called sooner, that pair
// would be missing from heatmaps.
void finish_heatmaps(HeatmapCollector *collector) { collector->drawer->thread.finish(); }

// The drawer appends to heatmaps, which nothing else touches until
// finish_heatmaps.
HeatmapCollector::HeatmapCollector() : drawer(std::make_unique<HeatmapDrawer>(&heatmaps)) {}

// Defined here, where HeatmapDrawer is complete, as unique_ptr needs the full type to delete it.
HeatmapCollector::~HeatmapCollector() = default;

// The consumer holds a bare pointer, so the collector has to live until the sweep has ended.
SweepConsumer heatmap_collector(HeatmapCollector *collector) {
  return {collector, collect_heatmap_pair, collect_heatmap_run, collect_heatmap_end};
}
