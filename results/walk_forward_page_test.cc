/*
 * Checks the rendered page by searching its text for fragments of markup, on one fixture of two
 * windows, of which only the first chose a run. The first test expects the frame, both kinds of
 * row, the totals and the chart; the second empties the windows and the equity of the same fixture
 * and expects the fallbacks. A change of wording or markup in a searched part shows up here as a
 * fragment not found.
 */
#include "results/walk_forward_page.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The file name holds characters that HTML must escape, 75.5 seconds has to print as 1 min 15 s,
// and the totals 25 over 100 give the efficiency 0.250.
WalkForwardReportInput two_windows() {
  WalkForwardReportInput input;
  input.file = {"/data/<it's>.csv", 1, "2007.01.02 10:00", "2007.01.02 10:00"};
  input.time_zone = "UTC";
  input.run_seconds = 75.5;
  input.version = "1.0.0";
  input.learn_months = 12;
  input.trade_months = 3;
  StrategyParams params = {0.1, 0.1, 0.0002, 0.0012, 3, 0.0003, 3, -0.0007};
  input.windows = {
      {1, "2000.01", "2000.12", "2001.01", "2001.03", 6000, 1500, true, params, 100.0, 25.0},
      {2, "2000.04", "2001.03", "2001.04", "2001.06", 6100, 1450, false, {}, 0.0, 0.0},
  };
  input.joined_equity = {{"2001.01.02 00:00", 1000.0, 1000.0}, {"2001.06.29 23:00", 1025.0, 1030.0}};
  return input;
}

// The page's frame is the sweep page's: head, file row, time zone, run time,
// version and footer; then the windows with their totals, the efficiency
// and the joined equity.
TEST(WalkForwardPage, TheSharedFrameTheWindowsTheirTotalsAndTheJoinedEquity) {
  std::string page = render_walk_forward_report(two_windows());
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  for (const char *part : {
           "<title>Walk forward: &lt;it&#39;s&gt;.csv</title>",
           "<h1>Walk-forward report</h1><p class=\"sub\">&lt;it&#39;s&gt;.csv</p>",
           "<dt>Bar file</dt><dd><b>&lt;it&#39;s&gt;.csv</b> <span class=\"mut\">(/data/&lt;it&#39;s"
           "&gt;.csv)</span> &middot; 1 bar &middot; 2007.01.02 10:00 &ndash; 2007.01.02 10:00</dd>",
           "<dt>Time zone</dt><dd>UTC</dd>",
           "<dt>Windows</dt><dd>2: learn 12 months, trade the 3 after them, move on by 3</dd>",
           "<dt>Run time</dt><dd>1 min 15 s</dd><dt>Version</dt><dd>patternsweep 1.0.0</dd>",
           "<td>T=0.0002/0.0012 TMEO=0.0003 TMEC=-0.0007</td><td>100.00</td><td>25.00</td>",
           "<td>&ndash;</td><td>&ndash;</td><td>&ndash;</td>",
           "<th colspan=\"6\">total</th><th>100.00</th><th>25.00</th>",
           "net profit): <b>0.250</b>",
           "<figure data-equity=\"walk-forward\"><svg",
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // The raw name must be absent from the whole page, since one unescaped use would pass the
  // searches above.
  EXPECT_EQ(page.find("<it's>"), std::string::npos);
  // The sweep page's scale, verdict and script are not this page's.
  for (const char *absent : {".k00{", ".verdict", "<script>", "id=\"verdict\""}) {
    EXPECT_EQ(page.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(page.find("</footer></main></body></html>\n"), std::string::npos);
  // The closing tags and the line feed are 15 characters, so this pins them to the very end of the
  // page.
  EXPECT_EQ(page.substr(page.size() - 15), "</body></html>\n");
}

TEST(WalkForwardPage, NoWindowNoEfficiencyNoEquity) {
  WalkForwardReportInput input = two_windows();
  // With both totals left at 0.0 the efficiency is 0/0, not a number, and prints as a dash.
  input.windows.clear();
  input.joined_equity.clear();
  std::string page = render_walk_forward_report(input);
  EXPECT_NE(page.find("<dt>Windows</dt><dd>0: learn"), std::string::npos);
  EXPECT_NE(page.find("net profit): <b>&ndash;</b>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"empty\">No window traded any bar.</p>"), std::string::npos);
  EXPECT_EQ(page.find("data-equity"), std::string::npos);
}

}  // namespace
