#include "results/html_report.h"

#include <utility>

#include "common/worker_threads.h"
#include "results/charts.h"
#include "results/html_text.h"
#include "results/overfitting_section.h"
#include "results/report_assets.h"
#include "results/report_data.h"
#include "results/report_inputs.h"

namespace {

// The page but for what needs the equity walks or the overfitting
// statistics, which may be under way while this is drawn.
struct PageDraft {
  std::string head;           // from <!DOCTYPE html> to the best runs' heading
  std::string best_runs;      // the rest of the best runs' section
  std::string net_profit;     // the legend, the overview and the heatmaps
  std::string closing;        // the notable contexts and the footer
  size_t reported_runs;
};

// Of input.overfitting it notes only whether it is given, to link the
// section; it ignores input.best_curves.
PageDraft draft_page(const ReportInput &input) {
  ReportData data = report_data(*input.runs, *input.pairs);
  PageDraft draft;
  draft.reported_runs = data.reported_count;
  std::string title = "Pattern sweep: ";
  for (size_t i = 0; i < input.files.size(); ++i) {
    if (i != 0) title += ", ";
    title += file_name(input.files[i].path);
  }
  std::string style;
  append_scale_style(&style);
  style += SWEEP_PAGE_STYLE;
  append_page_head(&draft.head, title, style);
  append_sweep_header(&draft.head, input.files, input.time_zone, input.run_seconds, input.version,
                      data, input.overfitting != nullptr);
  append_best_runs_heading(&draft.head);
  append_top_runs(&draft.best_runs, data);
  draft.net_profit.reserve(256 * data.runs.size() + 65536);
  if (input.heatmaps != nullptr) {
    append_net_profit_sections(&draft.net_profit, data, *input.heatmaps);
  } else {
    std::vector<PairHeatmap> heatmaps;
    for (size_t p = 0; p < data.pairs.size(); ++p) {
      heatmaps.push_back(draw_pair_heatmap(data.runs, data.pairs[p], p));
    }
    append_net_profit_sections(&draft.net_profit, data, heatmaps);
  }
  append_notable_section(&draft.closing, data);
  append_footer(&draft.closing, input.version, SORT_SCRIPT);
  return draft;
}

// The page's parts, in their order, each handed to put: the draft's, with
// the verdict, the equity section and the overfitting section (the first
// and last empty without overfitting statistics) between them.
template <typename Put>
void put_page(const ReportInput &input, const PageDraft &draft, Put put) {
  std::string verdict, equity, overfitting;
  if (input.overfitting != nullptr) {
    append_overfitting_verdict(&verdict, *input.overfitting);
    append_overfitting_section(&overfitting, *input.overfitting);
  }
  append_equity_section(&equity, input.best_curves, draft.reported_runs);
  const std::string *parts[] = {&draft.head,       &verdict,     &draft.best_runs, &equity,
                                &draft.net_profit, &overfitting, &draft.closing};
  for (const std::string *part : parts) put(*part);
}

}  // namespace

std::string render_html_report(const ReportInput &input) {
  std::string page;
  put_page(input, draft_page(input), [&](const std::string &part) { page += part; });
  return page;
}

OverfittingSummary write_report_page(AtomicFile *file, ReportInput input,
                                     HeatmapCollector *collector, const ReportBars &learning,
                                     const ReportBars &trading, const AccountConstants &constants,
                                     const std::function<OverfittingSummary()> &find_overfitting,
                                     unsigned threads) {
  const RunCollector &collected = collector->collected;
  std::vector<StrategyParams> best;
  for (size_t run : best_reported_runs(collected.runs, EQUITY_CURVE_COUNT)) {
    best.push_back(collected.runs[run].params);
  }
  std::vector<EquityCurve> curves;
  OverfittingSummary overfitting;
  PageDraft draft;
  // The draft only links the section, so it is made while the statistics
  // are being found.
  input.runs = &collected.runs;
  input.pairs = &collected.pairs;
  input.heatmaps = &collector->heatmaps;
  input.overfitting = &overfitting;
  run_tasks_on_threads(3, [&](size_t task) {
    if (task == 0) {
      curves = equity_curves(learning, trading, best, constants, EQUITY_CURVE_POINTS, threads);
    } else if (task == 1) {
      overfitting = find_overfitting();
    } else {
      finish_heatmaps(collector);
      draft = draft_page(input);
    }
  });
  input.best_curves = std::move(curves);
  put_page(input, draft, [&](const std::string &part) { write_atomic_file(file, part); });
  return overfitting;
}
