/*
 * Tests the context tables with short hand-made lists, with cells written directly and with a file
 * of real bars. The build tests put bars into a TestList, link it, run build_stats under PARAMS
 * and mostly compare whole sets of tables, so a sample filed in a wrong cell shows up as well as a
 * missing one. The lookup tests skip the build and fill the cells themselves. The real bars are
 * checked against a second fill that is kept in maps. Prices in the short lists are sums of powers
 * of two, so their differences and sums are exact and can be compared bit for bit.
 */
#include "stats/context_tables.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "bars/bar_file.h"
#include "stats/bar_class.h"
#include "tests/test_support.h"

namespace {

using namespace bar_class;

// Bars owned by a vector and linked in order once the vector is complete.
struct TestList {
  // Linking has to wait for the last push_back: a growing vector moves its bars, and next pointers
  // set earlier would point at the old places.
  std::vector<Bar> bars;
  BarList list = {nullptr, nullptr};
};

// Sets just the fields that build_stats reads apart from next, which link fills in; the rest stay
// zero.
void add_bar(TestList *test_list, int weekday, int hour, double open, double close) {
  Bar bar = {};
  bar.time.tm_wday = weekday;
  bar.time.tm_hour = hour;
  bar.open = open;
  bar.close = close;
  test_list->bars.push_back(bar);
}

// Can be called again on the same list, since the head and the links are reset first. The result
// refers into *test_list, which must outlive its use and must not grow meanwhile.
const BarList &link(TestList *test_list) {
  test_list->list = {nullptr, nullptr};
  for (Bar &bar : test_list->bars) {
    // Bars copied from a list that was already linked still carry next pointers into that other
    // list, as the short lists below do.
    bar.next = nullptr;
    append_bar(&test_list->list, &bar);
  }
  return test_list->list;
}

// Classes under PARAMS (t_small 0.1, t_large 0.5) by the body alone.
const StrategyParams PARAMS = [] {
  StrategyParams params = initial_strategy_params();
  params.t_small = 0.1;
  params.t_large = 0.5;
  return params;
}();

// Indexed by class number, so bar_class must be 0 to 4. Under PARAMS 1.0 is above 0.5, 0.25 lies
// between 0.1 and 0.5, 0.0 is flat, and the negative bodies mirror these. None sits on a
// threshold.
double body_of(int bar_class) {
  const double bodies[] = {1.0, 0.25, 0.0, -0.25, -1.0};
  return bodies[bar_class];
}

// A bar of the given class whose close is `close`.
void add_class_bar(TestList *test_list, int weekday, int hour, int bar_class, double close) {
  add_bar(test_list, weekday, hour, close - body_of(bar_class), close);
}

// make_unique value-initializes the tables, so each cell starts at zero. They take about half a
// megabyte, which is better kept on the heap than on the stack.
std::unique_ptr<ContextTables> zero_tables() { return std::make_unique<ContextTables>(); }

// The five tables as flat runs of cells.
struct TableView {
  const char *name;
  const StatCell *cells;
  size_t size;
};

// A nested array is one contiguous block, so its bytes divided by those of a cell give the number
// of cells: by_day_2 has 5 * 5 * 5 = 125. The view points into the tables and must not outlive
// them.
template <typename Array>
TableView view(const char *name, const Array &array) {
  return {name, reinterpret_cast<const StatCell *>(&array), sizeof array / sizeof(StatCell)};
}

// The order is fixed, so the same index names the same table in two sets.
std::array<TableView, 5> views(const ContextTables &tables) {
  return {view("by_day_hour_3", tables.by_day_hour_3), view("by_day_hour_1", tables.by_day_hour_1),
          view("by_hour_2", tables.by_hour_2), view("by_day_2", tables.by_day_2),
          view("by_pattern_3", tables.by_pattern_3)};
}

// The sums are compared as bytes, which tells 0.0 from -0.0 and catches a difference in the last
// bit. A memcmp of the whole cell would also compare any padding bytes, and those need not match.
bool cells_equal(const StatCell &a, const StatCell &b) {
  return memcmp(&a.up_sum, &b.up_sum, sizeof(double)) == 0 &&
         memcmp(&a.down_sum, &b.down_sum, sizeof(double)) == 0 && a.count == b.count &&
         a.up_count == b.up_count && a.down_count == b.down_count;
}

// Every cell of every table equal, bit for bit; reports the first few
// differences.
void expect_tables_equal(const ContextTables &actual, const ContextTables &expected) {
  auto a = views(actual);
  auto e = views(expected);
  int reported = 0;
  for (size_t t = 0; t < a.size(); ++t) {
    for (size_t i = 0; i < a[t].size; ++i) {
      const StatCell &x = a[t].cells[i];
      const StatCell &y = e[t].cells[i];
      // The cells are compared first, so reported grows only on a difference. After eight messages
      // the others are passed over, the test having failed already.
      if (!cells_equal(x, y) && reported++ < 8) {
        ADD_FAILURE() << a[t].name << " cell " << i << ": got up_sum " << x.up_sum
                      << " down_sum " << x.down_sum << " count " << x.count << " up_count "
                      << x.up_count << " down_count " << x.down_count << ", expected up_sum "
                      << y.up_sum << " down_sum " << y.down_sum << " count " << y.count
                      << " up_count " << y.up_count << " down_count " << y.down_count;
      }
    }
  }
}

void expect_all_zero(const ContextTables &tables) { expect_tables_equal(tables, *zero_tables()); }

// Sets the five cells of one sample in *tables as a single build would leave them.
void put_sample(ContextTables *tables, int weekday, int hour, int oldest, int middle,
                int newest, double close, double prev_close) {
  StatCell cell = {};
  if (close > prev_close) {
    cell.up_sum = close - prev_close;
    cell.up_count = 1;
  } else if (prev_close > close) {
    cell.down_sum = prev_close - close;
    cell.down_count = 1;
  }
  cell.count = 1;
  int day = weekday - 1;
  // The cells are overwritten, not added to, so the result fits a list with a single sample; a
  // second call that shares a cell would replace the first one's values. The weekday is not
  // checked and must be 1 to 5.
  tables->by_day_hour_3[day][hour][oldest][middle][newest] = cell;
  tables->by_day_hour_1[day][hour][newest] = cell;
  tables->by_hour_2[hour][middle][newest] = cell;
  tables->by_day_2[day][middle][newest] = cell;
  tables->by_pattern_3[oldest][middle][newest] = cell;
}

// Four bars give exactly one sample, so each table must hold one filled cell and zeros everywhere
// else. In the first case the cell of by_pattern_3 is [1][2][4], and 1.75 after 1.5 gives up_sum
// 0.25.
TEST(BuildStats, FourBarsMakeOneSampleKeyedByTheFourthBarAndTheFirstThreeClasses) {
  // The fourth bar's own class (here DOWN or STRONG_UP) enters no key.
  struct {
    const char *name;
    int weekday, hour;
    int classes[4];
    double third_close, fourth_close;
    // In the order of StatCell: up_sum, down_sum, count, up_count, down_count.
    StatCell expected;
  } cases[] = {
      {"Wednesday 14:00, rise", 3, 14, {UP, FLAT, STRONG_DOWN, DOWN}, 1.5, 1.75,
       {0.25, 0.0, 1, 1, 0}},
      {"Wednesday 14:00, fall", 3, 14, {UP, FLAT, STRONG_DOWN, STRONG_UP}, 1.5, 1.25,
       {0.0, 0.25, 1, 0, 1}},
      {"Wednesday 14:00, equal closes", 3, 14, {UP, FLAT, STRONG_DOWN, UP}, 1.5, 1.5,
       {0.0, 0.0, 1, 0, 0}},
      {"Monday 00:00", 1, 0, {STRONG_UP, STRONG_UP, STRONG_UP, FLAT}, 2.0, 2.5,
       {0.5, 0.0, 1, 1, 0}},
      {"Tuesday 07:00", 2, 7, {DOWN, UP, FLAT, FLAT}, 2.0, 1.875, {0.0, 0.125, 1, 0, 1}},
      {"Thursday 09:00", 4, 9, {FLAT, STRONG_DOWN, UP, DOWN}, 1.0, 1.0625,
       {0.0625, 0.0, 1, 1, 0}},
      {"Friday 23:00", 5, 23, {STRONG_DOWN, DOWN, FLAT, UP}, 1.0, 0.5, {0.0, 0.5, 1, 0, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TestList bars;
    // The first three bars at other times and closes: only the fourth bar's
    // time and the third bar's close may show in the cells.
    add_class_bar(&bars, 2, 5, c.classes[0], 3.0);
    add_class_bar(&bars, 4, 20, c.classes[1], 4.0);
    add_class_bar(&bars, 1, 11, c.classes[2], c.third_close);
    add_class_bar(&bars, c.weekday, c.hour, c.classes[3], c.fourth_close);
    auto tables = zero_tables();
    build_stats(tables.get(), link(&bars), PARAMS);

    auto expected = zero_tables();
    int day = c.weekday - 1;
    int o = c.classes[0], m = c.classes[1], n = c.classes[2];
    expected->by_day_hour_3[day][c.hour][o][m][n] = c.expected;
    expected->by_day_hour_1[day][c.hour][n] = c.expected;
    expected->by_hour_2[c.hour][m][n] = c.expected;
    expected->by_day_2[day][m][n] = c.expected;
    expected->by_pattern_3[o][m][n] = c.expected;
    expect_tables_equal(*tables, *expected);
  }
}

TEST(BuildStats, TheExampleCellsOfAWednesdayAtFourteen) {
  TestList bars;
  add_class_bar(&bars, 3, 11, UP, 1.25);
  add_class_bar(&bars, 3, 12, FLAT, 1.25);
  add_class_bar(&bars, 3, 13, STRONG_DOWN, 1.125);
  add_class_bar(&bars, 3, 14, FLAT, 1.5);
  auto tables = zero_tables();
  build_stats(tables.get(), link(&bars), PARAMS);
  // Plain numbers instead of the class names tie the test to the layout itself: day 2 is
  // Wednesday, and classes 1, 2, 4 are UP, FLAT, STRONG_DOWN. The close goes from 1.125 to 1.5, a
  // rise of 0.375.
  const StatCell *cells[] = {&tables->by_day_hour_3[2][14][1][2][4],
                             &tables->by_day_hour_1[2][14][4], &tables->by_hour_2[14][2][4],
                             &tables->by_day_2[2][2][4], &tables->by_pattern_3[1][2][4]};
  for (const StatCell *cell : cells) {
    EXPECT_EQ(cell->count, 1u);
    EXPECT_EQ(cell->up_count, 1u);
    EXPECT_EQ(cell->down_count, 0u);
    EXPECT_EQ(cell->up_sum, 0.375);
    EXPECT_EQ(cell->down_sum, 0.0);
  }
}

TEST(BuildStats, SamplesOfOneContextAddUp) {
  // FLAT, FLAT, FLAT, then repeated: every sample from the fourth bar on has
  // the key (Monday 10:00, FLAT, FLAT, FLAT).
  const double closes[] = {1.0, 1.0, 1.0, 1.5, 1.25, 1.25, 2.0, 1.0};
  TestList bars;
  // Each bar opens where it closes and so stays FLAT, however far the close jumps from one bar to
  // the next. Eight bars leave 8 - 3 = 5 samples.
  for (double close : closes) add_class_bar(&bars, 1, 10, FLAT, close);
  auto tables = zero_tables();
  build_stats(tables.get(), link(&bars), PARAMS);
  // Rises 0.5 and 0.75, falls 0.25 and 1.0, one unchanged close.
  StatCell expected = {1.25, 1.25, 5, 2, 2};
  auto wanted = zero_tables();
  wanted->by_day_hour_3[0][10][FLAT][FLAT][FLAT] = expected;
  wanted->by_day_hour_1[0][10][FLAT] = expected;
  wanted->by_hour_2[10][FLAT][FLAT] = expected;
  wanted->by_day_2[0][FLAT][FLAT] = expected;
  wanted->by_pattern_3[FLAT][FLAT][FLAT] = expected;
  expect_tables_equal(*tables, *wanted);
}

TEST(BuildStats, ShortListsLeaveEveryTableZeroAfterAnEarlierBuild) {
  TestList full;
  // The classes run 0, 1, 2, 3, 4, 0, 1, 2. The pattern 0, 1, 2 comes before a bar only once, at
  // the fourth bar; its second run ends the list with nothing after it.
  for (int i = 0; i < 8; ++i) add_class_bar(&full, 1 + i % 5, i, i % 5, 1.0 + 0.125 * (i % 3));
  for (int length = 0; length <= 3; ++length) {
    SCOPED_TRACE(testing::Message() << length << " bars");
    auto tables = zero_tables();
    build_stats(tables.get(), link(&full), PARAMS);
    ASSERT_EQ(tables->by_pattern_3[0][1][2].count, 1u);  // the earlier build filled cells

    TestList short_list;
    short_list.bars.assign(full.bars.begin(), full.bars.begin() + length);
    // The tables still hold the samples of the full list here, so zeros can only come from the
    // clearing at the start of the build. With at most three bars there is no sample to put back.
    build_stats(tables.get(), link(&short_list), PARAMS);
    expect_all_zero(*tables);
  }
}

// Checks two things: building the same list twice must not double the counts, and building another
// list must leave nothing of the first.
TEST(BuildStats, RebuildingGivesTheTablesOfTheLastListAlone) {
  TestList first, second;
  for (int i = 0; i < 30; ++i) {
    // The factors 7 and 5 share no divisor with 24, nor 3 and 2 with 5, so in 30 bars each list
    // visits every hour, weekday and class.
    add_class_bar(&first, 1 + i % 5, (i * 7) % 24, (i * 3) % 5, 1.0 + 0.0625 * (i % 7));
    add_class_bar(&second, 1 + (i * 2) % 5, (i * 5) % 24, (i * 2) % 5, 2.0 - 0.125 * (i % 4));
  }
  auto once = zero_tables();
  build_stats(once.get(), link(&first), PARAMS);
  auto twice = zero_tables();
  build_stats(twice.get(), link(&first), PARAMS);
  build_stats(twice.get(), link(&first), PARAMS);
  expect_tables_equal(*twice, *once);

  auto second_only = zero_tables();
  build_stats(second_only.get(), link(&second), PARAMS);
  // once still holds the first list at this point, so a cell that was not cleared would differ
  // from second_only.
  build_stats(once.get(), link(&second), PARAMS);
  expect_tables_equal(*once, *second_only);
}

TEST(BuildStats, HistoryAndPreviousCloseRunFromFridayNightIntoMonday) {
  TestList bars;
  add_class_bar(&bars, 5, 21, DOWN, 1.25);
  add_class_bar(&bars, 5, 22, UP, 1.5);
  add_class_bar(&bars, 5, 23, STRONG_UP, 1.75);
  add_class_bar(&bars, 1, 0, FLAT, 1.625);
  auto tables = zero_tables();
  build_stats(tables.get(), link(&bars), PARAMS);
  auto expected = zero_tables();
  // The sample is filed under the moving bar's Monday 0:00, although its three classes all come
  // from Friday. Its move spans the weekend: 1.625 after 1.75 is a fall of 0.125.
  put_sample(expected.get(), 1, 0, DOWN, UP, STRONG_UP, 1.625, 1.75);
  expect_tables_equal(*tables, *expected);
  EXPECT_EQ(tables->by_day_hour_3[0][0][DOWN][UP][STRONG_UP].down_sum, 0.125);
}

// The last bar's open changes its class, but that class could only key a bar after it, and there
// is none. The fourth bar adds a sample of its own, with the pattern UP, DOWN, FLAT, which is the
// same in each build.
TEST(BuildStats, OnlyTheLastBarsCloseMattersToItsOwnSample) {
  auto build = [](double last_open, double last_close) {
    TestList bars;
    add_class_bar(&bars, 2, 9, UP, 1.0);
    add_class_bar(&bars, 2, 10, DOWN, 1.25);
    add_class_bar(&bars, 2, 11, FLAT, 1.5);
    add_class_bar(&bars, 2, 12, UP, 1.25);
    add_bar(&bars, 2, 13, last_open, last_close);
    auto tables = zero_tables();
    build_stats(tables.get(), link(&bars), PARAMS);
    // The list ends with this call. The tables can outlive it because cells hold sums and counts
    // and no pointers to bars.
    return tables;
  };
  auto reference = build(1.0, 2.0);
  expect_tables_equal(*build(5.0, 2.0), *reference);   // now STRONG_DOWN instead of STRONG_UP
  expect_tables_equal(*build(2.0, 2.0), *reference);   // now FLAT
  // Only the close differs now, and with it the move from the fourth bar's 1.25: 2.0 is a rise of
  // 0.75, 1.0 a fall of 0.25.
  auto other_close = build(1.0, 1.0);
  EXPECT_EQ(reference->by_pattern_3[DOWN][FLAT][UP].up_sum, 0.75);
  EXPECT_EQ(other_close->by_pattern_3[DOWN][FLAT][UP].down_sum, 0.25);
  EXPECT_EQ(other_close->by_pattern_3[DOWN][FLAT][UP].up_sum, 0.0);
}

// A bar that lies outside the tables' weekdays or hours has no cell; it still
// counts in the history and as the previous bar of the next sample.
TEST(BuildStats, BarOutsideTheTablesTouchesNothing) {
  // A write just outside the tables would change a guard byte, while one that lands in a wrong
  // cell inside them is caught by the comparison with the expected tables.
  struct Guarded {
    unsigned char before[4096];
    ContextTables tables;
    unsigned char after[4096];
  };
  // In tm_wday 0 is Sunday and 6 is Saturday. The smallest int is there because weekday - 1 would
  // overflow on it, so the range check has to come before the subtraction.
  struct {
    int weekday, hour;
  } cases[] = {{0, 10}, {6, 10}, {7, 0}, {-1, 5}, {1000, 5}, {3, -1}, {3, 24}, {5, 1000},
               {6, 0}, {0, 23}, {-2147483647 - 1, 0}, {1, 2147483647}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "weekday " << c.weekday << " hour " << c.hour);
    auto guarded = std::make_unique<Guarded>();
    memset(guarded->before, 0xA5, sizeof guarded->before);
    memset(guarded->after, 0x5A, sizeof guarded->after);

    TestList bars;
    add_class_bar(&bars, 2, 1, UP, 1.0);
    add_class_bar(&bars, 2, 2, DOWN, 1.5);
    add_class_bar(&bars, 2, 3, FLAT, 1.25);
    add_class_bar(&bars, c.weekday, c.hour, STRONG_UP, 1.75);  // no cell
    add_class_bar(&bars, 4, 6, STRONG_DOWN, 1.625);             // a sample
    build_stats(&guarded->tables, link(&bars), PARAMS);

    for (unsigned char byte : guarded->before) ASSERT_EQ(byte, 0xA5);
    for (unsigned char byte : guarded->after) ASSERT_EQ(byte, 0x5A);
    auto expected = zero_tables();
    // The bar without a cell still leaves its mark on the next sample: its STRONG_UP is the newest
    // class and its close of 1.75 the previous one, giving a fall of 0.125.
    put_sample(expected.get(), 4, 6, DOWN, FLAT, STRONG_UP, 1.625, 1.75);
    expect_tables_equal(guarded->tables, *expected);
  }
}

TEST(ContextCells, FiveCellsOfAContextInTheirFixedOrder) {
  auto tables = zero_tables();
  // The first two contexts are the opposite corners of the tables. The other two have three
  // different classes each, so swapping any two of them would lead to another cell.
  struct {
    int weekday, hour, oldest, middle, newest;
  } contexts[] = {{1, 0, 0, 0, 0}, {5, 23, 4, 4, 4}, {3, 14, 1, 2, 4}, {2, 7, 4, 0, 3}};
  for (const auto &c : contexts) {
    // Starts as null pointers, so a cell that is not set fails its comparison.
    StatCell *cells[CONTEXT_CELL_COUNT] = {};
    ASSERT_TRUE(context_cells(tables.get(), c.weekday, c.hour, c.oldest, c.middle, c.newest,
                              cells));
    int day = c.weekday - 1;
    EXPECT_EQ(cells[0], &tables->by_day_hour_3[day][c.hour][c.oldest][c.middle][c.newest]);
    EXPECT_EQ(cells[1], &tables->by_day_hour_1[day][c.hour][c.newest]);
    EXPECT_EQ(cells[2], &tables->by_hour_2[c.hour][c.middle][c.newest]);
    EXPECT_EQ(cells[3], &tables->by_day_2[day][c.middle][c.newest]);
    EXPECT_EQ(cells[4], &tables->by_pattern_3[c.oldest][c.middle][c.newest]);
  }
}

// Fills the five cells of (Wednesday, 14, UP, FLAT, DOWN) with the given
// counts; cell i has the mean (i + 1) / 8, exactly.
void fill_context(ContextTables *tables, const uint32_t counts[5]) {
  StatCell *cells[CONTEXT_CELL_COUNT];
  // A failed ASSERT_TRUE returns from this helper only and the calling test goes on; it also
  // requires the helper to return void.
  ASSERT_TRUE(context_cells(tables, 3, 14, UP, FLAT, DOWN, cells));
  for (int i = 0; i < 5; ++i) {
    cells[i]->count = counts[i];
    // The extra 1.0 sits in both sums and cancels only if down_sum is subtracted. Cell 1 with
    // count 3 has up_sum 3 * 0.25 + 1.0 = 1.75, and (1.75 - 1.0) / 3 is 0.25.
    cells[i]->up_sum = counts[i] * ((i + 1) / 8.0) + 1.0;
    cells[i]->down_sum = 1.0;
  }
}

TEST(FindSignal, FirstCellThatReachesTheCountInTheFixedOrder) {
  // A count equal to min_count is enough, and the first such cell wins even when later ones hold
  // more: {2, 3, 9, 9, 9} with 3 gives cell 1. Counts 7 to 11 give the last cell at 11 and none at
  // 12.
  struct {
    uint32_t counts[5];
    uint32_t min_count;
    int expected_cell;  // -1: no signal
  } cases[] = {
      {{3, 9, 9, 9, 9}, 3, 0}, {{2, 3, 9, 9, 9}, 3, 1}, {{2, 2, 4, 9, 9}, 3, 2},
      {{0, 1, 2, 3, 9}, 3, 3}, {{0, 0, 0, 0, 3}, 3, 4}, {{2, 2, 2, 2, 2}, 3, -1},
      {{0, 0, 0, 0, 0}, 1, -1}, {{7, 8, 9, 10, 11}, 11, 4}, {{7, 8, 9, 10, 11}, 12, -1},
      {{7, 8, 9, 10, 11}, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "case with min_count " << c.min_count << ", expected "
                                    << c.expected_cell);
    auto tables = zero_tables();
    fill_context(tables.get(), c.counts);
    // Neighbouring contexts full of samples must not be read.
    tables->by_day_hour_3[2][14][FLAT][UP][DOWN] = {9.0, 0.0, 100, 100, 0};
    // Each neighbour is where one slip in the indices would lead, such as the next hour, the day
    // before or classes in another order. Its 100 samples pass every min_count used here, and its
    // mean of 0.09 matches no expected one.
    tables->by_day_hour_3[2][15][UP][FLAT][DOWN] = {9.0, 0.0, 100, 100, 0};
    tables->by_day_hour_1[3][14][DOWN] = {9.0, 0.0, 100, 100, 0};
    tables->by_hour_2[14][UP][FLAT] = {9.0, 0.0, 100, 100, 0};
    tables->by_day_2[1][FLAT][DOWN] = {9.0, 0.0, 100, 100, 0};
    tables->by_pattern_3[DOWN][FLAT][UP] = {9.0, 0.0, 100, 100, 0};

    // Start values that no case expects, so a signal reported as found must really have been
    // written.
    Signal signal = {-7.0, 77};
    bool found = find_signal(*tables, 3, 14, UP, FLAT, DOWN, c.min_count, &signal);
    if (c.expected_cell < 0) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(signal.count, c.counts[c.expected_cell]);
      EXPECT_EQ(signal.mean, (c.expected_cell + 1) / 8.0);
    }
  }
}

TEST(FindSignal, MeanIsTheDifferenceOfTheSumsOverTheCount) {
  auto tables = zero_tables();
  // The falls outweigh the rises: (0.25 - 1.0) / 3 = -0.25, which also shows that the divisor is
  // the count of all samples. The count of 3 just meets the min_count passed below.
  tables->by_day_hour_3[0][0][0][0][0] = {0.25, 1.0, 3, 1, 2};
  Signal signal = {};
  ASSERT_TRUE(find_signal(*tables, 1, 0, 0, 0, 0, 3, &signal));
  EXPECT_EQ(signal.mean, -0.25);
  EXPECT_EQ(signal.count, 3u);
}

// The signal table holds find_signal of every context: tables of random
// counts around the thresholds, so that contexts fall back to every table
// and to none, with means whose bits tell the cells apart.
TEST(SignalTable, EveryContextHoldsItsFindSignal) {
  // The seed is fixed and the generator's sequence is set by the standard, so each run sees the
  // same counts.
  std::mt19937_64 rng(1717);
  auto tables = zero_tables();
  auto signals = std::make_unique<SignalTable>();
  StatCell *cells = &tables->by_day_hour_3[0][0][0][0][0];
  const size_t cell_count = sizeof(ContextTables) / sizeof(StatCell);
  // With 0 every cell qualifies, empty ones included, so the largest table always answers. With 7
  // only the counts 7 and 8 out of 0 to 8 do, and many contexts have to fall back.
  for (uint32_t min_count : {0u, 1u, 3u, 7u}) {
    SCOPED_TRACE(testing::Message() << "min_count " << min_count);
    for (size_t i = 0; i < cell_count; ++i) {
      const uint32_t count = static_cast<uint32_t>(rng() % 9);
      // down_sum is i / 1024, different for each cell, so two cells with the same count and up_sum
      // still have different means.
      cells[i] = {static_cast<double>(rng() % 1000) / 64.0, static_cast<double>(i) / 1024.0,
                  count, count / 2, count - count / 2};
    }
    // Entries start as a pattern that is not zero, so one that build_signal_table skipped could
    // not pass for an absent signal.
    memset(signals.get(), 0x5a, sizeof *signals);
    build_signal_table(*tables, min_count, signals.get());
    for (int weekday = 1; weekday <= WEEKDAY_COUNT; ++weekday) {
      for (int hour = 0; hour < HOUR_COUNT; ++hour) {
        // One number holds the three classes as digits in base 5: context 38 is 1 * 25 + 2 * 5 +
        // 3, so oldest 1, middle 2 and newest 3.
        for (int context = 0; context < CLASS_COUNT * CLASS_COUNT * CLASS_COUNT; ++context) {
          const int oldest = context / (CLASS_COUNT * CLASS_COUNT);
          const int middle = context / CLASS_COUNT % CLASS_COUNT;
          const int newest = context % CLASS_COUNT;
          Signal expected = {};
          const bool present =
              find_signal(*tables, weekday, hour, oldest, middle, newest, min_count, &expected);
          const SignalEntry &entry = signals->entries[signal_index(
              week_hour(weekday, hour), oldest, middle, newest)];
          ASSERT_EQ(entry.present, present) << weekday << " " << hour << " " << context;
          // Comparing bits also works for a mean that is not a number, which would be unequal to
          // itself as a double. An absent signal has to read as exactly 0.0 and 0.
          EXPECT_EQ(bits_of(entry.mean), bits_of(present ? expected.mean : 0.0));
          EXPECT_EQ(entry.count, present ? expected.count : 0u);
        }
      }
    }
  }
}

// An independent fill of all five tables from the list, keyed by ordinary
// maps, with the samples added in list order as a build adds them.
struct ReferenceTables {
  // Each key lists the indices in the order of the table of the same name, with days from 0 for
  // Monday, so as_tables can use them unchanged.
  std::map<std::array<int, 5>, StatCell> by_day_hour_3;
  std::map<std::array<int, 3>, StatCell> by_day_hour_1;
  std::map<std::array<int, 3>, StatCell> by_hour_2;
  std::map<std::array<int, 3>, StatCell> by_day_2;
  std::map<std::array<int, 3>, StatCell> by_pattern_3;
  uint64_t samples = 0;
};

// Repeats the class rules with plain numbers rather than calling classify_bar, so a change there
// shows up as a difference. The large threshold is tested first, because a body above it is
// normally above the small one too.
int reference_class(const Bar &bar, const StrategyParams &params) {
  double body = bar.close - bar.open;
  if (body > params.t_large) return 0;
  if (body > params.t_small) return 1;
  if (body < -params.t_large) return 4;
  if (body < -params.t_small) return 3;
  return 2;
}

// The sums are later compared bit for bit, and rounding depends on the order of additions. Moves
// must therefore be formed by the same subtraction and added in list order, as add_sample gets
// them.
void add_to(StatCell *cell, double close, double prev_close) {
  if (close > prev_close) {
    cell->up_sum += close - prev_close;
    ++cell->up_count;
  } else if (close < prev_close) {
    cell->down_sum += prev_close - close;
    ++cell->down_count;
  }
  ++cell->count;
}

ReferenceTables reference_build(const std::vector<const Bar *> &bars,
                                const StrategyParams &params) {
  ReferenceTables reference;
  std::vector<int> classes;
  for (const Bar *bar : bars) classes.push_back(reference_class(*bar, params));
  // Works by position where build_stats slides a window: bar t is keyed by the classes of bars t -
  // 3 to t - 1, so the first sample is at t = 3.
  for (size_t t = 3; t < bars.size(); ++t) {
    // No range check here: the bars must fall on Monday to Friday, because as_tables uses these
    // values as array indices.
    int day = bars[t]->time.tm_wday - 1, hour = bars[t]->time.tm_hour;
    int o = classes[t - 3], m = classes[t - 2], n = classes[t - 1];
    double close = bars[t]->close, prev = bars[t - 1]->close;
    // A key seen for the first time gets a cell of zeros from operator[], so there is nothing to
    // set up before adding.
    add_to(&reference.by_day_hour_3[{day, hour, o, m, n}], close, prev);
    add_to(&reference.by_day_hour_1[{day, hour, n}], close, prev);
    add_to(&reference.by_hour_2[{hour, m, n}], close, prev);
    add_to(&reference.by_day_2[{day, m, n}], close, prev);
    add_to(&reference.by_pattern_3[{o, m, n}], close, prev);
    ++reference.samples;
  }
  return reference;
}

// Puts the reference cells into a zero set of tables at their positions.
std::unique_ptr<ContextTables> as_tables(const ReferenceTables &reference) {
  // Contexts without samples are not in the maps and keep the zeros they start with here.
  auto tables = zero_tables();
  for (const auto &[k, cell] : reference.by_day_hour_3) {
    tables->by_day_hour_3[k[0]][k[1]][k[2]][k[3]][k[4]] = cell;
  }
  for (const auto &[k, cell] : reference.by_day_hour_1) {
    tables->by_day_hour_1[k[0]][k[1]][k[2]] = cell;
  }
  for (const auto &[k, cell] : reference.by_hour_2) tables->by_hour_2[k[0]][k[1]][k[2]] = cell;
  for (const auto &[k, cell] : reference.by_day_2) tables->by_day_2[k[0]][k[1]][k[2]] = cell;
  for (const auto &[k, cell] : reference.by_pattern_3) {
    tables->by_pattern_3[k[0]][k[1]][k[2]] = cell;
  }
  return tables;
}

TEST(BuildStats, RealDataMatchesAnIndependentFill) {
  std::string path = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  if (path.empty()) GTEST_SKIP() << "real data file absent";
  ScopedTimeZone utc("UTC");
  BarList *list = load_bar_file(path.c_str());
  ASSERT_NE(list, nullptr);
  std::vector<const Bar *> bars;
  for (const Bar *bar = list->first; bar != nullptr; bar = bar->next) bars.push_back(bar);
  // Also keeps bars.size() - 3 below from wrapping around, as the size is unsigned.
  ASSERT_GT(bars.size(), 1000u);

  // The second pair of thresholds files the same bars under other classes. The totals of samples,
  // rises and falls must not change with it.
  const StrategyParams settings[] = {initial_strategy_params(), [] {
                                       StrategyParams params = initial_strategy_params();
                                       params.t_small = 0.0011;
                                       params.t_large = 0.0051;
                                       return params;
                                     }()};
  // Shared by both settings, so the second build has to clear away the first.
  auto tables = zero_tables();
  for (const StrategyParams &params : settings) {
    SCOPED_TRACE(testing::Message() << "t_small " << params.t_small << " t_large "
                                    << params.t_large);
    build_stats(tables.get(), *list, params);
    ReferenceTables reference = reference_build(bars, params);
    ASSERT_EQ(reference.samples, bars.size() - 3);

    // Every table counts each sample once; rising and falling samples are
    // those of the list itself.
    uint64_t rises = 0, falls = 0;
    // Counted from the closes alone, without any class or table, and starting at the fourth bar
    // like the samples.
    for (size_t t = 3; t < bars.size(); ++t) {
      rises += bars[t]->close > bars[t - 1]->close;
      falls += bars[t]->close < bars[t - 1]->close;
    }
    for (const TableView &table : views(*tables)) {
      SCOPED_TRACE(table.name);
      uint64_t count = 0, up_count = 0, down_count = 0;
      for (size_t i = 0; i < table.size; ++i) {
        const StatCell &cell = table.cells[i];
        count += cell.count;
        up_count += cell.up_count;
        down_count += cell.down_count;
        EXPECT_GE(cell.up_sum, 0.0);
        EXPECT_GE(cell.down_sum, 0.0);
        // Not an equality, since an unchanged close raises count alone.
        EXPECT_LE(cell.up_count + cell.down_count, cell.count);
      }
      // This holds only if every bar from the fourth on lies within the tables, because
      // build_stats passes over the others.
      EXPECT_EQ(count, bars.size() - 3);
      EXPECT_EQ(up_count, rises);
      EXPECT_EQ(down_count, falls);
    }
    expect_tables_equal(*tables, *as_tables(reference));
  }
  // bars points into this list, so it is freed only after the last comparison.
  free_bar_list(list);
}

}  // namespace
