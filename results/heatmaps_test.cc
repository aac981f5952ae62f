/*
 * Checks the heatmaps through the finished page, reading the data attributes back out of its
 * markup. The tests cover the cells of a small sweep, the equality of pages whose heatmaps were
 * drawn during the sweep or at the end, and the choice among runs that share a cell.
 */
#include "results/heatmaps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "results/html_report.h"
#include "results/report_test_fixtures.h"

namespace {

TEST(PairHeatmaps, OneHeatmapPerPairWithOneCellPerRunInShortestForm) {
  SmallSweep sweep = small_sweep();
  std::string page = render_html_report(input_for(&sweep.runs, &sweep.pairs));
  EXPECT_EQ(occurrences(page, "data-pair="), 2u);
  // Each entry holds a pair as data-pair spells it and the net profits expected of its cells, in
  // page order.
  for (const auto &[pair, nets] : sweep.nets) {
    SCOPED_TRACE(pair);
    EXPECT_EQ(occurrences(page, "data-pair=\"" + pair + "\""), 1u);
    std::string map = heatmap_of(page, pair);
    EXPECT_EQ(attribute_values(map, "data-net"), nets);
    // Cells come row by row, so each tmeo appears once for each of the two tmecs.
    EXPECT_EQ(
        attribute_values(map, "data-tmeo"),
        (std::vector<std::string>{"0.0003", "0.0003", "0.0008", "0.0008", "0.0013", "0.0013"}));
    EXPECT_EQ(attribute_values(map, "data-tmec"),
              (std::vector<std::string>{"-0.0047", "-0.0042", "-0.0047", "-0.0042", "-0.0047",
                                        "-0.0042"}));
  }
  EXPECT_EQ(attribute_values(heatmap_of(page, "0.0002/0.0012"), "data-reported"),
            (std::vector<std::string>{"0", "0", "0", "0", "0", "1"}));
  EXPECT_EQ(attribute_values(heatmap_of(page, "0.0005/0.0015"), "data-reported"),
            (std::vector<std::string>{"0", "1", "0", "0", "0", "0"}));
}

// The heatmap collector has each pair's heatmap drawn while the runs come
// in; the page is the one whose heatmaps are drawn at the end.
TEST(HeatmapCollector, HeatmapsDrawnAsThePairsCompleteMakeTheSamePage) {
  SmallSweep sweep = small_sweep();
  HeatmapCollector collector;
  feed_sweep(heatmap_collector(&collector), sweep.runs, sweep.pairs);
  // Without this wait the drawer's thread could still be appending to heatmaps when its size is
  // read.
  finish_heatmaps(&collector);
  ASSERT_EQ(collector.heatmaps.size(), sweep.pairs.size());
  ReportInput drawn_on_the_way = input_for(&collector.collected.runs, &collector.collected.pairs);
  // Given heatmaps are used as they are; the expected page below has none given and draws its own.
  drawn_on_the_way.heatmaps = &collector.heatmaps;
  EXPECT_EQ(render_html_report(drawn_on_the_way),
            render_html_report(input_for(&sweep.runs, &sweep.pairs)));
}

TEST(PairHeatmaps, ACellSharedByRunsShowsTheOneOfHighestNetProfit) {
  std::vector<RunRecord> runs;
  for (double sl : {0.1, 0.2, 0.3}) {
    for (double tmec : {-0.0047, -0.0042}) {
      // Over the three values of sl, the nets are 15, 40, 15 at tmec -0.0047 and -5, -50, -50 at
      // -0.0042. The best run is second in one cell and first in the other, so always showing the
      // first or the last run would fail.
      double net = tmec == -0.0047 ? (sl == 0.2 ? 40.0 : 15.0) : (sl == 0.1 ? -5.0 : -50.0);
      RunRecord run = run_with(0.0002, 0.0012, 0.0003, tmec, net + 10.0, 10.0, false);
      run.params.sl = sl;
      runs.push_back(run);
    }
  }
  std::vector<PairRecord> pairs = pairs_of(runs);
  std::string page = render_html_report(input_for(&runs, &pairs));
  std::string map = heatmap_of(page, "0.0002/0.0012");
  EXPECT_EQ(attribute_values(map, "data-net"), (std::vector<std::string>{"40", "-5"}));
  EXPECT_NE(map.find("SL 0.2000"), std::string::npos);  // the tooltip names the shown run
}

}  // namespace
