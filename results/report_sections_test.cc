/*
 * Checks the page's sections through render_html_report, so the data preparation and the order of
 * the sections are exercised along with the markup. Each test builds runs and pairs with the
 * fixtures, renders a page and cuts out the part it cares about by its ids and tags. The helper
 * between gives an empty string when its opening text is absent, so a test that only looks for
 * missing text needs a positive check beside it.
 */
#include "results/report_sections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "results/html_report.h"
#include "results/report_test_fixtures.h"

namespace {

// Covers the ranking, the limit of 20 rows and the exclusion of unreported runs, then the note
// that replaces the table.
TEST(BestRunsSection, TableInNetProfitOrderOrAPlainNoteWhenNoneIsReported) {
  std::vector<RunRecord> runs;
  // As 7 and 30 share no factor, (i * 7) % 30 takes each value from 0 to 29 once: the net profits
  // are 10 to 39 in mixed order, and the table should hold 39 down to 20.
  for (int i = 0; i < 30; ++i) runs.push_back(net_run(10.0 + (i * 7) % 30, true));
  // The highest net profit of all, but unreported: if it got into the table, the first row would
  // be 1000 and not 39.
  runs.push_back(net_run(1000.0, false));
  std::vector<PairRecord> pairs = pairs_of(runs);
  std::string page = render_html_report(input_for(&runs, &pairs));
  std::string table = between(page, "<table id=\"top-runs\"", "</table>");
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(occurrences(table, "<tr>"), 21u);  // the header and 20 runs
  std::vector<std::string> cells = attribute_values(table, "data-v");
  ASSERT_EQ(cells.size(), 20u * 20u);
  std::vector<double> nets;
  // Cells come row by row, 20 to a row, and net_profit is column 15 counted from zero; inserting a
  // column before it shifts this index.
  for (size_t row = 0; row < 20; ++row) nets.push_back(std::stod(cells[row * 20 + 15]));
  // Read from the back the values must rise, which means they fall from the top of the table down.
  EXPECT_TRUE(std::is_sorted(nets.rbegin(), nets.rend()));
  EXPECT_EQ(nets.front(), 39.0);

  for (RunRecord &run : runs) run.reported = false;
  page = render_html_report(input_for(&runs, &pairs));
  EXPECT_EQ(page.find("id=\"top-runs\""), std::string::npos);
  EXPECT_NE(page.find("No run met the reporting rule"), std::string::npos);
}

// The two pairs get contexts at different hours, 17 and 9, so the hour found in the section tells
// which pair was chosen.
TEST(NotableSection, TheContextsOfTheBestRunsPair) {
  SmallSweep sweep = small_sweep();
  StatCell cell = {0.02, 0.005, 10, 7, 3};
  sweep.pairs[0].notable.push_back({2, 17, 0, 1, 2, cell, cell_mean(cell)});
  sweep.pairs[1].notable.push_back({4, 9, 4, 3, 2, cell, cell_mean(cell)});
  // The best reported run (1234.5) is in the first pair.
  std::string page = render_html_report(input_for(&sweep.runs, &sweep.pairs));
  std::string contexts = between(page, "<section id=\"contexts\">", "</section>");
  EXPECT_NE(contexts.find("<td data-v=\"17\">17</td>"), std::string::npos);
  EXPECT_EQ(contexts.find("<td data-v=\"9\">9</td>"), std::string::npos);

  // With none reported, the run of highest net profit leads: one of the
  // second pair once the first pair's best runs are brought down.
  for (RunRecord &run : sweep.runs) run.reported = false;
  // Runs 0 to 5 form the first pair. Without their gross profit, runs 0, 2 and 5 drop to 0.2, -1
  // and -65.5, while run 8 of the second pair rises to 4999.9. Run 4 keeps its NaN, which must not
  // win either.
  sweep.runs[0].account.gross_profit = 0.0;
  sweep.runs[2].account.gross_profit = 0.0;
  sweep.runs[5].account.gross_profit = 0.0;
  sweep.runs[8].account.gross_profit = 5000.0;
  page = render_html_report(input_for(&sweep.runs, &sweep.pairs));
  contexts = between(page, "<section id=\"contexts\">", "</section>");
  EXPECT_EQ(contexts.find("<td data-v=\"17\">17</td>"), std::string::npos);
  EXPECT_NE(contexts.find("<td data-v=\"9\">9</td>"), std::string::npos);
}

// Puts markup and quotes into every text that reaches the page from outside: paths, time zone,
// version, curve label and bar times.
TEST(SweepHeader, OutsideTextIsEscapedEverywhere) {
  SmallSweep sweep = small_sweep();
  ReportInput input = input_for(&sweep.runs, &sweep.pairs);
  input.files = {{"/data/<b id=x>.csv", 3, "2007.01.02 10:00", "2007.01.02 12:00"},
                 {"/data/it's & \"that\".csv", 0, "", ""}};
  input.time_zone = "<script>alert(1)</script>";
  input.version = "1.0.0<i>";
  input.best_curves = {
      {"SL=0.1000 \"<run>\"",
       {{"2007.01.02 <10:00>", 1000.0, 1000.0}, {"2007.01.02 <11:00>", 990.0, 1000.0}}}};
  std::string page = render_html_report(input);
  // The search covers the whole page, so these pieces must be ones that the page's own markup and
  // wording never contain.
  for (const char *raw :
       {"<b id=x>", "it's", "\"that\"", "<script>alert", "1.0.0<i>", "\"<run>\"", "<10:00>"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  // Finding the escaped forms shows that the texts were written out and not simply dropped.
  for (const char *escaped :
       {"&lt;b id=x&gt;.csv", "it&#39;s &amp; &quot;that&quot;.csv",
        "&lt;script&gt;alert(1)&lt;/script&gt;", "1.0.0&lt;i&gt;",
        "data-equity=\"SL=0.1000 &quot;&lt;run&gt;&quot;\"", "&lt;10:00&gt;"}) {
    EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
  }
}

TEST(EquitySection, TheFirstBestRunsWithBoundedPoints) {
  SmallSweep sweep = small_sweep();
  ReportInput input = input_for(&sweep.runs, &sweep.pairs);
  // Seven curves of 5000 points exceed both limits, five curves and 600 points each.
  for (int c = 0; c < 7; ++c) {
    EquityCurve curve{"run " + std::to_string(c), {}};
    for (int i = 0; i < 5000; ++i) {
      double equity = 1000.0 + std::sin(i * 0.01 * (c + 1)) * 50.0;
      curve.points.push_back({"2007.01.02 10:00", equity, 1050.0});
    }
    input.best_curves.push_back(curve);
  }
  std::string page = render_html_report(input);
  EXPECT_EQ(attribute_values(page, "data-equity"),
            (std::vector<std::string>{"run 0", "run 1", "run 2", "run 3", "run 4"}));
  for (size_t at = page.find("class=\"eq\" d=\""); at != std::string::npos;
       at = page.find("class=\"eq\" d=\"", at + 1)) {
    // The 14 is the length of the text searched for, so the search for the closing quote starts
    // just inside the d attribute.
    std::string path = page.substr(at, page.find('"', at + 14) - at);
    EXPECT_LE(occurrences(path, "L"), EQUITY_CURVE_POINTS);
    // The lower bound of 150 line steps catches a curve thinned almost to nothing, which the upper
    // bound alone would let through.
    EXPECT_GE(occurrences(path, "L"), EQUITY_CURVE_POINTS / 4);
  }
}

// The notable contexts' table opens on demand, from a summary that gives
// its row count; a pair without one says so, with nothing to open.
TEST(NotableSection, TheTableOpensFromASummaryThatCountsItsRows) {
  SmallSweep sweep = small_sweep();
  StatCell cell = {0.02, 0.005, 10, 7, 3};
  struct {
    size_t contexts;
    // The larger case also checks the thousands separator in the count.
    const char *summary;
  } cases[] = {{3, "<details><summary>Notable contexts (3)</summary>"},
               {1234, "<details><summary>Notable contexts (1,234)</summary>"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.contexts);
    // The sweep is shared by the cases, so the contexts of the one before must go first or the
    // counts would add up.
    sweep.pairs[0].notable.clear();
    for (size_t i = 0; i < c.contexts; ++i) {
      sweep.pairs[0].notable.push_back({2, static_cast<int>(i % 24), 0, 1, 2, cell, cell_mean(cell)});
    }
    std::string page = render_html_report(input_for(&sweep.runs, &sweep.pairs));
    std::string contexts = between(page, "<section id=\"contexts\">", "</section>");
    EXPECT_EQ(occurrences(contexts, "<details>"), 1u);
    // Cutting from the exact summary means that a wrong count leaves this empty, and the checks
    // below then fail.
    std::string details = between(contexts, c.summary, "</details>");
    EXPECT_NE(details.find("<dl class=\"key\">"), std::string::npos);
    EXPECT_NE(details.find("<table id=\"notable\""), std::string::npos);
    EXPECT_EQ(occurrences(details, "<tr>"), c.contexts + 1);  // the header and a row each
  }

  sweep.pairs[0].notable.clear();
  std::string page = render_html_report(input_for(&sweep.runs, &sweep.pairs));
  std::string contexts = between(page, "<section id=\"contexts\">", "</section>");
  EXPECT_EQ(contexts.find("<details>"), std::string::npos);
  EXPECT_NE(contexts.find("No context of this pair is notable."), std::string::npos);
}

}  // namespace
