#include "stats/notable_contexts.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bars/bar_file.h"
#include "stats/context_tables.h"
#include "tests/test_support.h"

namespace {

std::unique_ptr<ContextTables> zero_tables() { return std::make_unique<ContextTables>(); }

std::string report_of(const ContextTables &tables) {
  std::string out;
  append_notable_text(&out, notable_contexts(tables, AccountConstants()));
  return out;
}

// by_day_hour_3 by the printed weekday (tm_wday, 1 = Monday).
StatCell &cell_at(ContextTables *tables, int weekday, int hour, int oldest, int middle,
                  int newest) {
  return tables->by_day_hour_3[weekday - 1][hour][oldest][middle][newest];
}

TEST(ReportStats, TheWorkedExampleCell) {
  auto tables = zero_tables();
  cell_at(tables.get(), 3, 14, 2, 2, 1) = {0.0150, 0.0065, 12, 7, 4};
  EXPECT_EQ(report_of(*tables),
            "-> 3 14 2 2 1: 12: 69%/30% 58%/33% 0.00071 \n"
            "=> 0.0085/12 = 0.00071 \n");
}

TEST(ReportStats, CountAndMeanThresholds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    const char *name;
    StatCell cell;
    const char *expected;
  } cases[] = {
      {"count 4 with a large mean", {0.04, 0.0, 4, 4, 0}, ""},
      {"count 4 with a large negative mean", {0.0, 0.04, 4, 0, 4}, ""},
      {"count 5 with a mean of exactly 0.0005",
       {0.0025, 0.0, 5, 5, 0},
       "-> 1 0 0 0 0: 5: 100%/0% 100%/0% 0.00050 \n"
       "=> 0.0025/5 = 0.00050 \n"},
      {"count 5 with a mean of exactly -0.0005",
       {0.0, 0.0025, 5, 0, 5},
       "-> 1 0 0 0 0: 5: 0%/100% 0%/100% -0.00050 \n"
       "=> 0.0025/5 = 0.00050 \n"},
      {"mean one unit below 0.0005", {std::nextafter(0.0025, 0.0), 0.0, 5, 5, 0}, ""},
      {"mean of zero", {0.01, 0.01, 9, 4, 4}, ""},
      {"negative mean",
       {0.0011, 0.0041, 5, 2, 3},
       "-> 1 0 0 0 0: 5: 21%/78% 40%/60% -0.00060 \n"
       "=> 0.0030/5 = 0.00060 \n"},
      {"mean that is not a number", {nan, 0.0, 5, 5, 0}, ""},
      {"mean that is not a number from two infinite sums", {inf, inf, 5, 2, 3}, ""},
      {"empty cell", {0.0, 0.0, 0, 0, 0}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto tables = zero_tables();
    cell_at(tables.get(), 1, 0, 0, 0, 0) = c.cell;
    EXPECT_EQ(report_of(*tables), c.expected);
  }
}

TEST(ReportStats, NothingAtAllWhenNoCellQualifies) {
  auto tables = zero_tables();
  EXPECT_EQ(report_of(*tables), "");

  // Cells that miss one threshold or the other, and qualifying cells of the
  // four smaller tables, which are never printed.
  cell_at(tables.get(), 2, 5, 1, 1, 1) = {0.5, 0.0, 4, 4, 0};
  cell_at(tables.get(), 4, 20, 3, 0, 2) = {0.002, 0.0001, 5, 3, 1};
  cell_at(tables.get(), 5, 23, 4, 4, 4) = {0.0, 0.0, 100, 0, 0};
  const StatCell strong = {0.5, 0.0, 50, 50, 0};
  tables->by_day_hour_1[0][0][0] = strong;
  tables->by_hour_2[3][2][1] = strong;
  tables->by_day_2[4][4][4] = strong;
  tables->by_pattern_3[0][1][2] = strong;
  EXPECT_EQ(report_of(*tables), "");
}

TEST(ReportStats, LinesInIndexOrderAndTheirWeightedMean) {
  auto tables = zero_tables();
  // Set in a scrambled order; each has up_sum 2^-7 over its count.
  struct {
    int weekday, hour, oldest, middle, newest;
    uint32_t count;
  } cells[] = {{5, 0, 0, 0, 0, 8}, {1, 23, 4, 4, 4, 5}, {1, 5, 1, 0, 0, 5},
               {2, 0, 0, 0, 0, 16}, {1, 5, 0, 4, 4, 5}, {1, 5, 0, 4, 3, 5}};
  for (const auto &c : cells) {
    cell_at(tables.get(), c.weekday, c.hour, c.oldest, c.middle, c.newest) = {
        0.0078125, 0.0, c.count, c.count, 0};
  }
  auto before = std::make_unique<ContextTables>(*tables);
  // 0.0078125 / 5 = 0.0015625 (about), / 8 = 0.0009765625, / 16 = 0.00048828125,
  // which is below the threshold. Each printed cell adds |mean| * count =
  // 0.0078125 to the total: five cells, 0.0390625 over 28 samples.
  EXPECT_EQ(report_of(*tables),
            "-> 1 5 0 4 3: 5: 100%/0% 100%/0% 0.00156 \n"
            "-> 1 5 0 4 4: 5: 100%/0% 100%/0% 0.00156 \n"
            "-> 1 5 1 0 0: 5: 100%/0% 100%/0% 0.00156 \n"
            "-> 1 23 4 4 4: 5: 100%/0% 100%/0% 0.00156 \n"
            "-> 5 0 0 0 0: 8: 100%/0% 100%/0% 0.00098 \n"
            "=> 0.0391/28 = 0.00140 \n");
  EXPECT_EQ(memcmp(tables.get(), before.get(), sizeof(ContextTables)), 0);
}

TEST(ReportStats, SharesAndRatesTruncateAndTheTotalAddsMagnitudes) {
  auto tables = zero_tables();
  // Shares 0.0062 * 100 / 0.008 = 77.5 and 22.5, rates 3 and 1 of 5, mean
  // 0.0044 / 5 = 0.00088.
  cell_at(tables.get(), 2, 8, 2, 1, 1) = {0.0062, 0.0018, 5, 3, 1};
  // Falling: shares 0 and 100, rates 100 / 7 = 14 and 500 / 7 = 71, mean
  // -0.0045 / 7 = -0.000642857...
  cell_at(tables.get(), 2, 9, 3, 3, 3) = {0.0, 0.0045, 7, 1, 5};
  // Mean 0.0022 / 6 = 0.000366..., too small.
  cell_at(tables.get(), 2, 8, 2, 1, 0) = {0.0031, 0.0009, 6, 4, 1};
  // Total 0.0044 + 0.0045 over 5 + 7 samples.
  EXPECT_EQ(report_of(*tables),
            "-> 2 8 2 1 1: 5: 77%/22% 60%/20% 0.00088 \n"
            "-> 2 9 3 3 3: 7: 0%/100% 14%/71% -0.00064 \n"
            "=> 0.0089/12 = 0.00074 \n");
}

// The shares are the doubles sum * 100 / (up_sum + down_sum), truncated:
// 0.0007 * 100 / 0.007 comes out just below 10 and gives 9, 0.0046 * 100 /
// 0.005 just below 92 and gives 91. Rates truncate too: 100 / 6 = 16,
// 400 / 6 = 66, 500 / 6 = 83.
TEST(ReportStats, SharesTruncateTheQuotientAsComputed) {
  auto tables = zero_tables();
  cell_at(tables.get(), 1, 2, 0, 0, 0) = {0.0007, 0.0063, 6, 1, 4};
  cell_at(tables.get(), 1, 3, 0, 0, 0) = {0.0004, 0.0046, 6, 1, 5};
  // Means -0.0056 / 6 and -0.0042 / 6; total 0.0098 over 12 samples.
  EXPECT_EQ(report_of(*tables),
            "-> 1 2 0 0 0: 6: 9%/90% 16%/66% -0.00093 \n"
            "-> 1 3 0 0 0: 6: 8%/91% 16%/83% -0.00070 \n"
            "=> 0.0098/12 = 0.00082 \n");
}

// Counts of ten digits print in full, and their rates wrap as 32-bit
// products do: the line is the one printf makes of the same values.
TEST(ReportStats, LargeCountsPrintAsPrintfPrintsThem) {
  auto tables = zero_tables();
  const uint32_t count = 4000000000u;
  cell_at(tables.get(), 5, 23, 4, 0, 2) = {4.0e6, 1.0e6, count, count - 7, 3};
  char expected[256];
  snprintf(expected, sizeof expected, "-> 5 23 4 0 2: %u: 80%%/20%% %u%%/%u%% %.5f \n", count,
           (count - 7) * 100u / count, 300u / count, 3.0e6 / count);
  std::string report = report_of(*tables);
  EXPECT_EQ(report.substr(0, report.find('\n') + 1), expected);
}

// A cache gives each text as it is without one, whatever the text before:
// cells kept, changed in a sum or a count, dropped, added before and after
// the others or with the numbers of the next, and a text without lines
// between.
TEST(ReportStats, ACacheGivesTheSameText) {
  auto base = zero_tables();
  cell_at(base.get(), 1, 5, 0, 4, 3) = {0.0078125, 0.0, 5, 5, 0};
  cell_at(base.get(), 2, 8, 2, 1, 1) = {0.0062, 0.0018, 5, 3, 1};
  cell_at(base.get(), 2, 9, 3, 3, 3) = {0.0, 0.0045, 7, 1, 5};
  cell_at(base.get(), 4, 11, 1, 2, 3) = {0.0031, 0.0, 6, 6, 0};
  std::vector<std::unique_ptr<ContextTables>> texts;
  texts.push_back(std::make_unique<ContextTables>(*base));
  auto changed = std::make_unique<ContextTables>(*base);
  cell_at(changed.get(), 2, 8, 2, 1, 1).up_sum = 0.0072;
  cell_at(changed.get(), 2, 9, 3, 3, 3).up_count = 2;
  cell_at(changed.get(), 4, 11, 1, 2, 3) = {};
  cell_at(changed.get(), 1, 0, 0, 0, 0) = {0.0, 0.0045, 7, 1, 5};
  // The same numbers as the next cell, which the text before has.
  cell_at(changed.get(), 1, 5, 0, 4, 2) = {0.0078125, 0.0, 5, 5, 0};
  cell_at(changed.get(), 5, 23, 4, 4, 4) = {0.0078125, 0.0, 5, 5, 0};
  texts.push_back(std::move(changed));
  texts.push_back(zero_tables());
  texts.push_back(std::make_unique<ContextTables>(*base));
  texts.push_back(std::make_unique<ContextTables>(*base));
  NotableTextCache cache;
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    std::string cached = "kept ";
    append_notable_text(&cached, notable_contexts(*texts[i], AccountConstants()), &cache);
    EXPECT_EQ(cached, "kept " + report_of(*texts[i]));
  }
}

// An independent report of by_day_hour_3 from the list: cells filled in an
// ordered map (whose key order is the tables' index order) and printed with
// the same formats.
std::string reference_report(const BarList &list, const StrategyParams &params) {
  std::vector<const Bar *> bars;
  std::vector<int> classes;
  for (const Bar *bar = list.first; bar != nullptr; bar = bar->next) {
    bars.push_back(bar);
    double body = bar->close - bar->open;
    classes.push_back(body > params.t_large    ? 0
                      : body > params.t_small  ? 1
                      : body < -params.t_large ? 4
                      : body < -params.t_small ? 3
                                               : 2);
  }
  std::map<std::array<int, 5>, StatCell> cells;
  for (size_t t = 3; t < bars.size(); ++t) {
    StatCell &cell = cells[{bars[t]->time.tm_wday, bars[t]->time.tm_hour, classes[t - 3],
                            classes[t - 2], classes[t - 1]}];
    double close = bars[t]->close, prev = bars[t - 1]->close;
    if (close > prev) {
      cell.up_sum += close - prev;
      ++cell.up_count;
    } else if (close < prev) {
      cell.down_sum += prev - close;
      ++cell.down_count;
    }
    ++cell.count;
  }
  std::string out;
  char line[256];
  double total = 0.0;
  uint32_t summed = 0;
  for (const auto &[key, cell] : cells) {
    if (cell.count < 5) continue;
    double mean = (cell.up_sum - cell.down_sum) / cell.count;
    if (std::isnan(mean) || std::fabs(mean) < 0.0005) continue;
    double sum = cell.up_sum + cell.down_sum;
    snprintf(line, sizeof line, "-> %d %d %d %d %d: %u: %u%%/%u%% %u%%/%u%% %.5f \n", key[0],
             key[1], key[2], key[3], key[4], cell.count,
             static_cast<unsigned>(std::trunc(cell.up_sum * 100.0 / sum)),
             static_cast<unsigned>(std::trunc(cell.down_sum * 100.0 / sum)),
             cell.up_count * 100 / cell.count, cell.down_count * 100 / cell.count, mean);
    out += line;
    total += std::fabs(mean) * cell.count;
    summed += cell.count;
  }
  if (summed != 0) {
    snprintf(line, sizeof line, "=> %.4f/%u = %.5f \n", total, summed, total / summed);
    out += line;
  }
  return out;
}

TEST(ReportStats, RealDataMatchesAnIndependentReport) {
  std::string path = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  if (path.empty()) GTEST_SKIP() << "real data file absent";
  ScopedTimeZone utc("UTC");
  BarList *list = load_bar_file(path.c_str());
  ASSERT_NE(list, nullptr);
  // Thresholds in turn as a sweep takes them, the text of each also through
  // a cache that holds the one before.
  StrategyParams settings[4] = {initial_strategy_params(), initial_strategy_params(),
                                initial_strategy_params(), initial_strategy_params()};
  settings[1].t_small = 0.0008;
  settings[1].t_large = 0.0048;
  settings[2].t_small = 0.0008;
  settings[2].t_large = 0.0058;
  settings[3].t_small = 0.0017;
  settings[3].t_large = 0.0097;
  auto tables = zero_tables();
  NotableTextCache cache;
  for (const StrategyParams &params : settings) {
    SCOPED_TRACE(testing::Message() << "t_small " << params.t_small << " t_large "
                                    << params.t_large);
    build_stats(tables.get(), *list, params);
    std::string expected = reference_report(*list, params);
    ASSERT_NE(expected.find("\n=> "), std::string::npos) << "the file should give notable cells";
    EXPECT_EQ(report_of(*tables), expected);
    std::string cached;
    append_notable_text(&cached, notable_contexts(*tables, AccountConstants()), &cache);
    EXPECT_EQ(cached, expected);
  }
  free_bar_list(list);
}

}  // namespace
