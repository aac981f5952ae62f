#include "results/html_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sweep/sweep_grid.h"

namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

RunRecord run_with(double t_small, double t_large, double tmeo, double tmec, double gross_profit,
                   double gross_loss, bool reported) {
  RunRecord run{};
  run.params = {0.1, 0.1, t_small, t_large, 3, tmeo, 3, tmec};
  run.account.gross_profit = gross_profit;
  run.account.gross_loss = gross_loss;
  run.account.balance = 1000.0 + gross_profit - gross_loss;
  run.account.trades = 25;
  run.reported = reported;
  return run;
}

// A run of net profit `net` (gross loss 10), reported or not.
RunRecord net_run(double net, bool reported) {
  return run_with(0.0002, 0.0012, 0.0003, -0.0047, net + 10.0, 10.0, reported);
}

// Cuts the runs into pairs by their thresholds, in order.
std::vector<PairRecord> pairs_of(const std::vector<RunRecord> &runs) {
  std::vector<PairRecord> pairs;
  for (size_t i = 0; i < runs.size(); ++i) {
    const StrategyParams &p = runs[i].params;
    if (pairs.empty() || pairs.back().t_small != p.t_small || pairs.back().t_large != p.t_large) {
      pairs.push_back({p.t_small, p.t_large, {}, i, 0});
    }
    ++pairs.back().run_count;
  }
  return pairs;
}

ReportInput input_for(const std::vector<RunRecord> *runs, const std::vector<PairRecord> *pairs) {
  return {{{"/data/eurusd_h1.csv", 3, "2007.01.02 10:00", "2007.01.02 12:00"}},
          "UTC",
          1.5,
          "1.0.0",
          runs,
          pairs,
          {}};
}

// Text between the first `from` at or after `at` and the following `to`.
std::string between(const std::string &text, const std::string &from, const std::string &to,
                    size_t at = 0) {
  size_t begin = text.find(from, at);
  if (begin == std::string::npos) return "";
  begin += from.size();
  return text.substr(begin, text.find(to, begin) - begin);
}

size_t occurrences(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The values of an attribute, quoted or not, in order.
std::vector<std::string> attribute_values(const std::string &text, const std::string &name) {
  std::vector<std::string> values;
  const std::string key = " " + name + "=";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t begin = at + key.size();
    bool quoted = text[begin] == '"';
    if (quoted) ++begin;
    size_t end = quoted ? text.find('"', begin) : text.find_first_of(" >", begin);
    values.push_back(text.substr(begin, end - begin));
  }
  return values;
}

// The markup of the heatmap of one pair.
std::string heatmap_of(const std::string &page, const std::string &pair) {
  size_t at = page.find("data-pair=\"" + pair + "\"");
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</figure>", at) - at);
}

TEST(DownsampleExtremes, KeepsEveryExtremeAndTheEndsWithinTheLimit) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<double> walk(10000);
  for (size_t i = 1; i < walk.size(); ++i) walk[i] = walk[i - 1] + step(rng);
  // Spikes far enough apart to fall into buckets of their own.
  std::vector<double> spikes(10000, 0.0);
  for (size_t i = 500; i < spikes.size(); i += 1000) {
    spikes[i] = (i / 1000) % 2 == 0 ? 100.0 : -100.0;
  }

  struct {
    const char *name;
    std::vector<double> values;
    size_t max_points;
    std::vector<size_t> required;  // indices that must be kept
  } cases[] = {
      {"no values", {}, 10, {}},
      {"one value", {4.0}, 10, {0}},
      {"two values at the least limit", {4.0, 5.0}, 2, {0, 1}},
      {"exactly max_points", {3, 1, 4, 1, 5, 9, 2, 6}, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"one bucket", {5, 1, 9, 3, 7, 2, 8}, 4, {0, 1, 2, 6}},
      {"too few points for a bucket", {5, 1, 9, 3, 7, 2, 8}, 3, {0, 6}},
      {"constant", std::vector<double>(1000, 7.0), 50, {0, 999}},
      {"random walk", walk, 800, {}},
      {"spikes", spikes, 200, {500, 1500, 2500, 3500, 4500, 5500, 6500, 7500, 8500, 9500}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = c.values.size();
    std::vector<size_t> kept = downsample_extremes(c.values, c.max_points);
    EXPECT_LE(kept.size(), std::max<size_t>(c.max_points, 2));
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
    EXPECT_EQ(std::adjacent_find(kept.begin(), kept.end()), kept.end());
    if (count <= c.max_points) {
      EXPECT_EQ(kept.size(), count);
    }
    if (count == 0) continue;
    EXPECT_EQ(kept.front(), 0u);
    EXPECT_EQ(kept.back(), count - 1);
    if (c.max_points >= 4) {
      size_t low = std::min_element(c.values.begin(), c.values.end()) - c.values.begin();
      size_t high = std::max_element(c.values.begin(), c.values.end()) - c.values.begin();
      EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), low));
      EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), high));
    }
    for (size_t i : c.required) {
      EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), i)) << i;
    }
  }
}

TEST(BestReportedRuns, HighestNetFirstTiesInSweepOrderUnreportedLeftOut) {
  struct {
    const char *name;
    std::vector<std::pair<double, bool>> runs;  // net profit, reported
    size_t count;
    std::vector<size_t> expected;
  } cases[] = {
      {"no runs", {}, 20, {}},
      {"none reported", {{50, false}, {60, false}}, 20, {}},
      {"highest first", {{20, true}, {50, true}, {30, true}}, 20, {1, 2, 0}},
      {"ties keep sweep order", {{30, true}, {50, true}, {30, true}, {50, true}}, 20, {1, 3, 0, 2}},
      {"a higher unreported run is left out", {{20, true}, {900, false}, {30, true}}, 20, {2, 0}},
      {"only the best count", {{10, true}, {40, true}, {30, true}, {20, true}}, 2, {1, 2}},
      {"count zero", {{10, true}}, 0, {}},
      {"an infinite profit ranks first", {{10, true}, {INF, true}}, 20, {1, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RunRecord> runs;
    for (const auto &[net, reported] : c.runs) runs.push_back(net_run(net, reported));
    EXPECT_EQ(best_reported_runs(runs, c.count), c.expected);
  }
}

TEST(BestReportedRuns, ManyTiesKeepSweepOrder) {
  std::vector<RunRecord> runs;
  std::vector<size_t> fifties, thirties;
  for (size_t i = 0; i < 60; ++i) {
    runs.push_back(net_run(i % 3 == 0 ? 50.0 : 30.0, true));
    (i % 3 == 0 ? fifties : thirties).push_back(i);
  }
  std::vector<size_t> expected = fifties;
  expected.insert(expected.end(), thirties.begin(), thirties.begin() + 10);
  EXPECT_EQ(best_reported_runs(runs, 30), expected);
}

// Two pairs of 3 x 2 points; their net profits are awkward doubles, written
// in their shortest round-trip form.
struct SmallSweep {
  std::vector<RunRecord> runs;
  std::vector<PairRecord> pairs;
  std::map<std::string, std::vector<std::string>> nets;  // expected data-net, by pair
};

SmallSweep small_sweep() {
  struct {
    double gross_profit;
    double gross_loss;
    const char *net;
  } figures[] = {
      {0.1, -0.2, "0.30000000000000004"},
      {0.0, 1e-05, "-1e-05"},
      {INF, 1.0, "inf"},
      {1.0, INF, "-inf"},
      {NOT_A_NUMBER, 1.0, "nan"},
      {1300.0, 65.5, "1234.5"},
      {20.0, 20.0, "0"},
      {95.5, 10.0, "85.5"},
      {0.7, 0.1, "0.6"},
      {10.0, 200.0, "-190"},
      {80.2, 0.1, "80.10000000000001"},
      {3.0, 5.0, "-2"},
  };
  const double tmeos[] = {0.0003, 0.0008, 0.0013};
  const double tmecs[] = {-0.0047, -0.0042};
  SmallSweep sweep;
  size_t k = 0;
  for (double t_small : {0.0002, 0.0005}) {
    std::string pair = t_small == 0.0002 ? "0.0002/0.0012" : "0.0005/0.0015";
    for (double tmeo : tmeos) {
      for (double tmec : tmecs) {
        sweep.runs.push_back(run_with(t_small, t_small + 0.001, tmeo, tmec, figures[k].gross_profit,
                                      figures[k].gross_loss, k == 5 || k == 7));
        sweep.nets[pair].push_back(figures[k].net);
        ++k;
      }
    }
  }
  sweep.pairs = pairs_of(sweep.runs);
  return sweep;
}

TEST(RenderHtmlReport, OneHeatmapPerPairWithOneCellPerRunInShortestForm) {
  SmallSweep sweep = small_sweep();
  std::string page = render_html_report(input_for(&sweep.runs, &sweep.pairs));
  EXPECT_EQ(occurrences(page, "data-pair="), 2u);
  for (const auto &[pair, nets] : sweep.nets) {
    SCOPED_TRACE(pair);
    EXPECT_EQ(occurrences(page, "data-pair=\"" + pair + "\""), 1u);
    std::string map = heatmap_of(page, pair);
    EXPECT_EQ(attribute_values(map, "data-net"), nets);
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

// The report collector has each pair's heatmap drawn while the runs come
// in; the page is the one whose heatmaps are drawn at the end.
TEST(ReportCollector, HeatmapsDrawnAsThePairsCompleteMakeTheSamePage) {
  SmallSweep sweep = small_sweep();
  ReportCollector collector;
  SweepConsumer consumer = report_collector(&collector);
  uint64_t index = 0;
  for (size_t p = 0; p < sweep.pairs.size(); ++p) {
    const PairRecord &pair = sweep.pairs[p];
    consumer.begin_pair(consumer.context, {p, pair.t_small, pair.t_large, pair.notable, ""});
    for (size_t i = pair.first_run; i < pair.first_run + pair.run_count; ++i) {
      const RunRecord &run = sweep.runs[i];
      consumer.end_run(consumer.context,
                       {index++, &run.params, &run.account, run.reported, nullptr});
    }
  }
  consumer.end_sweep(consumer.context);
  finish_heatmaps(&collector);
  ASSERT_EQ(collector.heatmaps.size(), sweep.pairs.size());
  ReportInput drawn_on_the_way = input_for(&collector.collected.runs, &collector.collected.pairs);
  drawn_on_the_way.heatmaps = &collector.heatmaps;
  EXPECT_EQ(render_html_report(drawn_on_the_way),
            render_html_report(input_for(&sweep.runs, &sweep.pairs)));
}

TEST(RenderHtmlReport, ACellSharedByRunsShowsTheOneOfHighestNetProfit) {
  std::vector<RunRecord> runs;
  for (double sl : {0.1, 0.2, 0.3}) {
    for (double tmec : {-0.0047, -0.0042}) {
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

TEST(RenderHtmlReport, BestRunsTableInNetProfitOrderOrAPlainNoteWhenNoneIsReported) {
  std::vector<RunRecord> runs;
  for (int i = 0; i < 30; ++i) runs.push_back(net_run(10.0 + (i * 7) % 30, true));
  runs.push_back(net_run(1000.0, false));
  std::vector<PairRecord> pairs = pairs_of(runs);
  std::string page = render_html_report(input_for(&runs, &pairs));
  std::string table = between(page, "<table id=\"top-runs\"", "</table>");
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(occurrences(table, "<tr>"), 21u);  // the header and 20 runs
  std::vector<std::string> cells = attribute_values(table, "data-v");
  ASSERT_EQ(cells.size(), 20u * 20u);
  std::vector<double> nets;
  for (size_t row = 0; row < 20; ++row) nets.push_back(std::stod(cells[row * 20 + 15]));
  EXPECT_TRUE(std::is_sorted(nets.rbegin(), nets.rend()));
  EXPECT_EQ(nets.front(), 39.0);

  for (RunRecord &run : runs) run.reported = false;
  page = render_html_report(input_for(&runs, &pairs));
  EXPECT_EQ(page.find("id=\"top-runs\""), std::string::npos);
  EXPECT_NE(page.find("No run met the reporting rule"), std::string::npos);
}

TEST(RenderHtmlReport, NotableContextsOfTheBestRunsPair) {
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
  sweep.runs[0].account.gross_profit = 0.0;
  sweep.runs[2].account.gross_profit = 0.0;
  sweep.runs[5].account.gross_profit = 0.0;
  sweep.runs[8].account.gross_profit = 5000.0;
  page = render_html_report(input_for(&sweep.runs, &sweep.pairs));
  contexts = between(page, "<section id=\"contexts\">", "</section>");
  EXPECT_EQ(contexts.find("<td data-v=\"17\">17</td>"), std::string::npos);
  EXPECT_NE(contexts.find("<td data-v=\"9\">9</td>"), std::string::npos);
}

TEST(RenderHtmlReport, OutsideTextIsEscapedEverywhere) {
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
  for (const char *raw :
       {"<b id=x>", "it's", "\"that\"", "<script>alert", "1.0.0<i>", "\"<run>\"", "<10:00>"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  for (const char *escaped :
       {"&lt;b id=x&gt;.csv", "it&#39;s &amp; &quot;that&quot;.csv",
        "&lt;script&gt;alert(1)&lt;/script&gt;", "1.0.0&lt;i&gt;",
        "data-equity=\"SL=0.1000 &quot;&lt;run&gt;&quot;\"", "&lt;10:00&gt;"}) {
    EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
  }
}

TEST(RenderHtmlReport, EquityCurvesOfTheFirstBestRunsWithBoundedPoints) {
  SmallSweep sweep = small_sweep();
  ReportInput input = input_for(&sweep.runs, &sweep.pairs);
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
    std::string path = page.substr(at, page.find('"', at + 14) - at);
    EXPECT_LE(occurrences(path, "L"), EQUITY_CURVE_POINTS);
    EXPECT_GE(occurrences(path, "L"), EQUITY_CURVE_POINTS / 4);
  }
}

// A sweep over the built-in grid, its figures as long as real ones get: every
// net profit 17 significant digits, every run stopped out, some reported;
// with five equity curves of 800 points and a pair of many notable contexts.
struct BuiltInSweep {
  std::vector<RunRecord> runs;
  std::vector<PairRecord> pairs;
  std::vector<EquityCurve> curves;
};

BuiltInSweep built_in_sweep() {
  BuiltInSweep sweep;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> money(0.0, 400.0);
  StrategyParams params{};
  walk_sweep_grid(
      SweepGrid{}, &params,
      [&]() {
        sweep.pairs.push_back({params.t_small, params.t_large, {}, sweep.runs.size(), 0});
      },
      [&]() {
        RunRecord run{};
        run.params = params;
        run.account.gross_profit = money(rng) + 1.0 / 3.0;
        run.account.gross_loss = money(rng) + 0.1;
        run.account.max_drawdown = money(rng) + 0.7;
        run.account.trades = 1000 + static_cast<uint32_t>(rng() % 9000);
        run.account.stopped_out = true;
        run.reported = rng() % 80 == 0;
        sweep.runs.push_back(run);
        ++sweep.pairs.back().run_count;
      });
  StatCell cell = {0.0123456, 0.0045678, 12345, 7000, 5000};
  for (int i = 0; i < 200; ++i) {
    sweep.pairs[0].notable.push_back({1 + i % 5, i % 24, 0, 1, 2, cell, cell_mean(cell)});
  }
  for (int c = 0; c < 5; ++c) {
    EquityCurve curve{"SL=0.1000 TP=0.1000 T=0.0002/0.0012 TCTO=3 TMEO=0.0003 TCTC=3 TMEC=-0.0047",
                      {}};
    double peak = 0;
    for (int i = 0; i < 800; ++i) {
      double equity = 1000.0 + money(rng) / 3.0;
      peak = std::max(peak, equity);
      curve.points.push_back({"2007.01.02 10:00", equity, peak});
    }
    sweep.curves.push_back(curve);
  }
  return sweep;
}

TEST(RenderHtmlReport, TheBuiltInGridFitsInFourMegabytesAndFetchesNothing) {
  BuiltInSweep sweep = built_in_sweep();
  ASSERT_EQ(sweep.runs.size(), 16320u);
  ASSERT_EQ(sweep.pairs.size(), 51u);
  ReportInput input = input_for(&sweep.runs, &sweep.pairs);
  input.files.push_back({"/data/eurusd_h1_2008.csv", 6200, "2008.01.02 00:00", "2008.12.31 23:00"});
  input.best_curves = sweep.curves;
  std::string page = render_html_report(input);
  EXPECT_LT(page.size(), 4000000u);
  EXPECT_EQ(occurrences(page, "data-pair="), 51u);
  EXPECT_EQ(occurrences(page, " data-net="), 16320u);
  EXPECT_EQ(page.find("http"), std::string::npos);
  EXPECT_EQ(page.find("//"), std::string::npos);
  for (const std::string &target : attribute_values(page, "href")) {
    EXPECT_EQ(target.substr(0, 1), "#") << target;
  }
  EXPECT_EQ(page.find(" src="), std::string::npos);
}

}  // namespace
