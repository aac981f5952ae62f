/*
 * Tests the whole page, both rendered to a string and written to a file. A generated sweep over
 * the full grid bounds the page's size and shows that it refers to nothing outside itself. A small
 * sweep fed through a HeatmapCollector shows that write_report_page yields the same bytes as
 * render_html_report, with the parts in order. The last test compares pages with and without
 * overfitting statistics.
 */
#include "results/html_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bars/bar_file.h"
#include "results/atomic_file.h"
#include "results/report_inputs.h"
#include "results/report_test_fixtures.h"
#include "sweep/sweep_grid.h"
#include "tests/test_support.h"

namespace {

// A sweep over the built-in grid, its figures as long as real ones get: every
// net profit 17 significant digits, every run stopped out, some reported;
// with five equity curves of 800 points and a pair of many notable contexts.
struct BuiltInSweep {
  std::vector<RunRecord> runs;
  std::vector<PairRecord> pairs;
  std::vector<EquityCurve> curves;
};

// The seed is fixed, so repeated runs build the same sweep. A ReportInput made from the result
// only points to its runs and pairs, so the sweep has to outlive it.
BuiltInSweep built_in_sweep() {
  BuiltInSweep sweep;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> money(0.0, 400.0);
  StrategyParams params{};
  walk_sweep_grid(
      SweepGrid{}, &params,
      [&]() {
        // The pair starts at the current end of runs with a count of 0; the run callback below
        // raises the count, relying on its pair being the last one added.
        sweep.pairs.push_back({params.t_small, params.t_large, {}, sweep.runs.size(), 0});
      },
      [&]() {
        RunRecord run{};
        run.params = params;
        // Adding a third gives sums with no short decimal form, which makes the printed net
        // profits long.
        run.account.gross_profit = money(rng) + 1.0 / 3.0;
        run.account.gross_loss = money(rng) + 0.1;
        run.account.max_drawdown = money(rng) + 0.7;
        run.account.trades = 1000 + static_cast<uint32_t>(rng() % 9000);
        run.account.stopped_out = true;
        // One run in 80 on average, so about 204 of the 16320.
        run.reported = rng() % 80 == 0;
        sweep.runs.push_back(run);
        ++sweep.pairs.back().run_count;
      });
  StatCell cell = {0.0123456, 0.0045678, 12345, 7000, 5000};
  for (int i = 0; i < 200; ++i) {
    // The first two fields run through 1 to 5 and 0 to 23, so their combinations repeat after 120
    // entries.
    sweep.pairs[0].notable.push_back({1 + i % 5, i % 24, 0, 1, 2, cell, cell_mean(cell)});
  }
  for (int c = 0; c < 5; ++c) {
    EquityCurve curve{"SL=0.1000 TP=0.1000 T=0.0002/0.0012 TCTO=3 TMEO=0.0003 TCTC=3 TMEC=-0.0047",
                      {}};
    double peak = 0;
    for (int i = 0; i < 800; ++i) {
      double equity = 1000.0 + money(rng) / 3.0;
      // The peak is the highest equity so far and never falls below the point's own equity.
      peak = std::max(peak, equity);
      curve.points.push_back({"2007.01.02 10:00", equity, peak});
    }
    sweep.curves.push_back(curve);
  }
  return sweep;
}

TEST(RenderHtmlReport, TheBuiltInGridFitsInFourMegabytesAndFetchesNothing) {
  BuiltInSweep sweep = built_in_sweep();
  // The counts expected of the page below rest on these sizes, so a changed grid stops the test
  // here.
  ASSERT_EQ(sweep.runs.size(), 16320u);
  ASSERT_EQ(sweep.pairs.size(), 51u);
  ReportInput input = input_for(&sweep.runs, &sweep.pairs);
  input.files.push_back({"/data/eurusd_h1_2008.csv", 6200, "2008.01.02 00:00", "2008.12.31 23:00"});
  input.best_curves = sweep.curves;
  std::string page = render_html_report(input);
  // Leaves about 245 bytes for each run, all the rest of the page included.
  EXPECT_LT(page.size(), 4000000u);
  EXPECT_EQ(occurrences(page, "data-pair="), 51u);
  EXPECT_EQ(occurrences(page, " data-net="), 16320u);
  // Even an SVG namespace address would fail this; SVG inline in HTML needs none.
  EXPECT_EQ(page.find("http"), std::string::npos);
  // Catches addresses without a scheme, and also any line comment left in the inline script.
  EXPECT_EQ(page.find("//"), std::string::npos);
  // Links may lead only to places within the page.
  for (const std::string &target : attribute_values(page, "href")) {
    EXPECT_EQ(target.substr(0, 1), "#") << target;
  }
  EXPECT_EQ(page.find(" src="), std::string::npos);
}

// Where each part of the page begins, in the page's order; npos for a part
// it lacks.
std::vector<size_t> part_offsets(const std::string &page) {
  std::vector<size_t> offsets;
  for (const char *part :
       {"<section id=\"best\">", "id=\"verdict\"", "<table id=\"top-runs\"",
        "<section id=\"equity\">", "<figure data-equity=", "<h2 id=\"grid\">", "id=\"legend\"",
        "<section id=\"pairs\">", "<section id=\"overfitting\">", "id=\"logits\"",
        "<section id=\"contexts\">", "<footer>", "</html>"}) {
    // Only the first occurrence counts, so a part's text must not turn up earlier in the page.
    offsets.push_back(page.find(part));
  }
  return offsets;
}

// The page the tool writes is render_html_report's page for the same sweep,
// the same best runs' curves and the same statistics, with every part of
// the page in its place.
TEST(WriteReportPage, WritesTheRenderedPageWithEveryPartInOrder) {
  ScopedTimeZone utc("UTC");
  ListPtr bars(load_bar_file((std::string(SOURCE_DIR) + "/examples/eurusd_h1_example.csv").c_str()));
  ASSERT_NE(bars, nullptr);
  SmallSweep sweep = small_sweep();
  HeatmapCollector collector;
  // Feeds the whole sweep but does not wait for the drawings: write_report_page calls
  // finish_heatmaps itself.
  feed_sweep(heatmap_collector(&collector), sweep.runs, sweep.pairs);
  const OverfittingSummary summary = summary_of(0.2, 0.1, true, 0.25);
  const AccountConstants constants;

  // Runs and pairs can be null here because write_report_page sets both, and the heatmaps, from
  // the collector.
  ReportInput given = input_for(nullptr, nullptr);
  std::string path = fresh_temp_folder("write_report_page") + "/report.html";
  AtomicFile file;
  ASSERT_TRUE(open_atomic_file(&file, path)) << file.error;
  size_t asked = 0;
  OverfittingSummary returned = write_report_page(&file, given, &collector, report_bars(*bars), report_bars(*bars),
                                                  constants, [&]() {
                                                    // Runs as one of write_report_page's parallel tasks;
                                                    // asked is read only after that call has returned.
                                                    ++asked;
                                                    return summary;
                                                  });
  // The file has to be committed before the page is read back from its path.
  ASSERT_TRUE(commit_atomic_file(&file)) << file.error;
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(returned.cscv.pbo, summary.cscv.pbo);
  EXPECT_EQ(returned.best_dsr, summary.best_dsr);
  std::string page = read_file(path);

  std::vector<StrategyParams> best;
  for (size_t run : best_reported_runs(sweep.runs, EQUITY_CURVE_COUNT)) {
    best.push_back(sweep.runs[run].params);
  }
  // The small sweep has two reported runs, fewer than the curves asked for would allow, so two
  // curves are expected below.
  ASSERT_EQ(best.size(), 2u);
  ReportInput expected = input_for(&sweep.runs, &sweep.pairs);
  expected.best_curves = equity_curves(*bars, *bars, best, constants, EQUITY_CURVE_POINTS);
  expected.overfitting = &summary;
  // Comparing inside EXPECT_TRUE keeps a failure from printing both pages in full.
  EXPECT_TRUE(page == render_html_report(expected)) << "the written page differs from the rendered";

  std::vector<size_t> offsets = part_offsets(page);
  // A missing part has to be ruled out separately: npos is the largest size_t, so missing parts at
  // the end would still count as sorted.
  EXPECT_EQ(std::find(offsets.begin(), offsets.end(), std::string::npos), offsets.end());
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  EXPECT_EQ(attribute_values(page, "data-equity").size(), 2u);
}

// Without overfitting statistics the page has neither the verdict nor the
// section, nor a link to it.
TEST(RenderHtmlReport, NoVerdictOrOverfittingSectionWithoutTheStatistics) {
  SmallSweep sweep = small_sweep();
  const OverfittingSummary summary = summary_of(0.2, 0.1, true, 0.25);
  ReportInput input = input_for(&sweep.runs, &sweep.pairs);
  std::string without = render_html_report(input);
  // The statistics are the only difference between the two inputs, so any part that appears comes
  // from them.
  input.overfitting = &summary;
  std::string with = render_html_report(input);
  for (const char *part : {"id=\"verdict\"", "<section id=\"overfitting\">",
                           "<a href=\"#overfitting\">Overfitting</a>"}) {
    EXPECT_EQ(occurrences(without, part), 0u) << part;
    EXPECT_EQ(occurrences(with, part), 1u) << part;
  }
}

}  // namespace
