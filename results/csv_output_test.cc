// The CSV of a sweep against the reference backtest of every point: each
// value reads back as the reference's double, bit for bit.
#include "results/csv_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bars/bar_file.h"
#include "sweep/parallel_sweep.h"
#include "stats/context_tables.h"
#include "tests/test_support.h"

namespace {

// Hourly bars on weekdays whose bodies repeat a short cycle with noise, so
// that the tables predict well and many runs are reported. The price drifts
// up by about 0.2 over 260 bars: from just below 20 it crosses the price at
// which an open position's margin stops the account out.
ListPtr random_bars(uint64_t seed, size_t count, double start_price) {
  // The seed fixes the whole list, so two calls with the same arguments build equal bars. The
  // noise stays within 0.0002 either way, too small to turn the sign of the 0.003, -0.0008 and
  // 0.0012 bodies; the body of 0.0 takes its sign from the noise alone.
  std::mt19937_64 rng(seed);
  ListPtr list(static_cast<BarList *>(calloc(1, sizeof(BarList))));
  const double bodies[] = {0.003, -0.0008, 0.0, 0.0012};
  double price = start_price;
  for (size_t i = 0; i < count; ++i) {
    // calloc leaves every field that is not set below at zero.
    Bar *bar = static_cast<Bar *>(calloc(1, sizeof(Bar)));
    double body = bodies[i % 4] + (static_cast<double>(rng() % 21) - 10.0) * 0.00002;
    bar->open = price;
    bar->close = price + body;
    // 24 bars make a day and five days a week: bar 119 is hour 23 of weekday 5, and bar 120 is
    // hour 0 of weekday 1 again.
    bar->time.tm_wday = static_cast<int>(i / 24 % 5) + 1;
    bar->time.tm_hour = static_cast<int>(i % 24);
    append_bar(list.get(), bar);
    price = bar->close;
  }
  return list;
}

std::string sweep_csv(const BarList &learning, const BarList &trading, bool reference) {
  std::string path = write_temp_file("runs.csv", "");
  AtomicFile file;
  // The function returns a string, and gtest's ASSERT macros need a void function, so its checks
  // are EXPECTs.
  EXPECT_TRUE(open_atomic_file(&file, path));
  // Zero format threads count as one, and window 0 leaves out the window column. As csv is
  // declared after file, it is destroyed first, so an exception from the sweep still joins the
  // formatting threads while the file they write to exists.
  CsvOutput csv = {&file, {}, 0};
  write_csv_header(&csv);
  SweepSetup setup;
  SweepConsumer consumers[] = {csv_sweep_output(&csv)};
  if (reference) {
    run_sweep(learning, trading, setup, consumers);
  } else {
    run_sweep_parallel(learning, trading, setup, consumers, 3);
  }
  // This must come before the commit: until it returns, formatting threads may still be writing
  // rows to the file.
  finish_csv_output(&csv);
  EXPECT_TRUE(commit_atomic_file(&file)) << file.error;
  return read_file(path);
}

// A trailing empty field would not be counted, as getline finds nothing after the last comma; a
// CSV row ends in a flag, so its count is exact.
std::vector<std::string> split(const std::string &line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, ',')) fields.push_back(field);
  return fields;
}

// The field reads back as exactly `expected` (any NaN as a NaN).
void expect_double(const std::string &field, double expected, const char *name) {
  char *end = nullptr;
  double value = strtod(field.c_str(), &end);
  // Text left over after the number fails the check. The ASSERT leaves only this helper, and the
  // calling test goes on to its next field.
  ASSERT_EQ(*end, '\0') << name << ": " << field;
  // A NaN's text carries no payload to compare, so the text itself is checked; other values are
  // compared by bits, which tells -0.0 from 0.0.
  if (std::isnan(expected)) {
    EXPECT_EQ(field, "nan") << name;
  } else {
    EXPECT_EQ(bits_of(value), bits_of(expected)) << name << ": " << field;
  }
}

TEST(CsvOutput, EveryRowIsTheReferenceBacktestOfItsPoint) {
  for (uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    ListPtr learning = random_bars(seed, 300, 1.2);
    ListPtr trading = random_bars(seed + 10, 260, 19.9);
    std::stringstream csv(sweep_csv(*learning, *trading, false));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    // getline has removed the line feed that CSV_HEADER ends with.
    EXPECT_EQ(line + "\n", CSV_HEADER);

    SweepGrid grid;
    AccountConstants constants;
    StrategyParams params = initial_strategy_params();
    auto tables = std::make_unique<ContextTables>();
    size_t row = 0, reported = 0, stopped = 0, infinite = 0;
    // Both lambdas hold params by reference and so see the values the walk has set when it calls
    // them. The tables must be built from the same params before a backtest reads them.
    walk_sweep_grid(
        grid, &params, [&]() { build_stats(tables.get(), *learning, params); },
        [&]() {
          ++row;
          // An ASSERT in here returns from the lambda only, so the walk continues and a file that
          // is too short fails again at each later point.
          ASSERT_TRUE(std::getline(csv, line)) << "row " << row;
          std::vector<std::string> f = split(line);
          // Guards the indexing below, which goes up to f[19].
          ASSERT_EQ(f.size(), 20u) << line;
          Account a = simulate_backtest(*trading, *tables, params, constants);
          bool is_reported = account_reported(a, constants);
          double net = a.gross_profit - a.gross_loss;
          SCOPED_TRACE(testing::Message() << "row " << row << ": " << line);
          expect_double(f[0], params.t_small, "t_small");
          expect_double(f[1], params.t_large, "t_large");
          expect_double(f[2], params.sl, "sl");
          expect_double(f[3], params.tp, "tp");
          EXPECT_EQ(f[4], std::to_string(params.tcto));
          expect_double(f[5], params.tmeo, "tmeo");
          EXPECT_EQ(f[6], std::to_string(params.tctc));
          expect_double(f[7], params.tmec, "tmec");
          expect_double(f[8], a.balance, "balance");
          expect_double(f[9], a.min_equity, "min_equity");
          expect_double(f[10], a.max_equity, "max_equity");
          expect_double(f[11], a.max_drawdown, "max_drawdown");
          EXPECT_EQ(f[12], std::to_string(a.trades));
          expect_double(f[13], a.gross_profit, "gross_profit");
          expect_double(f[14], a.gross_loss, "gross_loss");
          expect_double(f[15], net, "net_profit");
          // Without losses the quotient is infinite after a profit and NaN when both sums are 0;
          // the infinite counter makes sure that the first case occurs.
          expect_double(f[16], a.gross_profit / a.gross_loss, "profit_factor");
          expect_double(f[17], net / a.trades, "expected_payoff");
          EXPECT_EQ(f[18], is_reported ? "1" : "0");
          EXPECT_EQ(f[19], a.stopped_out ? "1" : "0");
          reported += is_reported;
          stopped += a.stopped_out;
          infinite += std::isinf(a.gross_profit / a.gross_loss);
        });
    EXPECT_FALSE(std::getline(csv, line)) << "rows beyond the grid";
    // With 1024 runs a batch, 16320 rows are 15 full batches and 960 rows more, which
    // csv_end_sweep hands over.
    EXPECT_EQ(row, 16320u);
    // The fixture reaches what the columns must tell apart.
    EXPECT_GT(reported, 0u);
    EXPECT_GT(stopped, 0u);
    EXPECT_GT(infinite, 0u);
  }
}

TEST(CsvOutput, RealDataSameAsTheReferenceSweep) {
  std::string path = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  if (path.empty()) GTEST_SKIP() << "real data file absent";
  for (const char *zone : {"UTC", "Etc/GMT-2"}) {
    SCOPED_TRACE(zone);
    ListPtr list;
    {
      // The zone holds only while the bars are loaded; both sweeps then run on the same list after
      // it has been restored. In POSIX notation Etc/GMT-2 is two hours ahead of UTC.
      ScopedTimeZone scoped(zone);
      list.reset(load_bar_file(path.c_str()));
    }
    ASSERT_NE(list, nullptr);
    std::string expected = sweep_csv(*list, *list, true);
    // The 16320 rows of the grid and the header line.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 16321);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full.
    EXPECT_TRUE(sweep_csv(*list, *list, false) == expected);
  }
}

}  // namespace

namespace {

// Rows streamed through several formatting threads, more batches than may
// be held at once, and windows that change within a batch: the file is the
// rows appended one by one, in order.
TEST(CsvOutput, StreamedRowsKeepTheirOrderOnAnyNumberOfThreads) {
  // The windows give 5, 1, 1 and 4 batches: 5000 is 4 * 1024 + 904, and the last is three full
  // batches and 17 rows. The 11 batches exceed even the 10 slots of four threads, so slots are
  // reused for every thread count. The window of exactly 1024 is handed over by its last run,
  // which leaves csv_end_sweep an empty batch to skip.
  const size_t window_runs[] = {5000, 1, CSV_BATCH_RUNS, 3 * CSV_BATCH_RUNS + 17};
  std::string expected;
  for (unsigned threads : {0u, 1u, 3u, 4u}) {
    SCOPED_TRACE(threads);
    std::string path = write_temp_file("streamed.csv", "");
    AtomicFile file;
    ASSERT_TRUE(open_atomic_file(&file, path));
    // The window must be above 0 already here, since write_csv_header decides by it whether to
    // write the window column.
    CsvOutput csv = {&file, threads, 1};
    write_csv_header(&csv);
    SweepConsumer consumer = csv_sweep_output(&csv);
    std::string straightforward = "window," + std::string(CSV_HEADER);
    StrategyParams params = initial_strategy_params();
    Account account = {};
    uint64_t index = 0;
    for (size_t w = 0; w < std::size(window_runs); ++w) {
      csv.window = static_cast<int>(w + 1);
      for (size_t i = 0; i < window_runs[w]; ++i, ++index) {
        // tmec differs in every row, so a row that is lost, repeated or out of place changes the
        // text. The parameters left alone repeat and take the cache's copying path.
        params.tmec = 0.0001 * static_cast<double>(index);
        account.balance = 1000.0 + static_cast<double>(index % 977) / 7.0;
        account.trades = static_cast<uint32_t>(index % 31);
        bool reported = index % 3 == 0;
        // csv_end_run copies what the pointers refer to, so params and account can be changed for
        // the next run while this one still waits to be formatted.
        consumer.end_run(consumer.context, {index, &params, &account, reported, nullptr});
        straightforward += std::to_string(w + 1) + ",";
        append_csv_row(&straightforward, params, account, reported);
      }
      // Hands over the window's unfinished batch without waiting for it to be written; the next
      // window's rows follow in the same file.
      consumer.end_sweep(consumer.context);
    }
    finish_csv_output(&csv);
    ASSERT_TRUE(commit_atomic_file(&file)) << file.error;
    std::string written = read_file(path);
    EXPECT_TRUE(written == straightforward) << "the streamed file differs";
    // The first thread count supplies the text that the later ones must match.
    if (threads == 0) expected = written;
    EXPECT_TRUE(written == expected) << "differs from one thread's";
  }
}

}  // namespace

namespace {

double nan_with_payload(uint64_t payload) {
  // All exponent bits and the top fraction bit are set, which makes a quiet NaN; the payload goes
  // into the low bits, so different payloads give different bits.
  uint64_t bits = 0x7ff8000000000000ull | payload;
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// Rows appended through one cache, in turn: each is append_csv_row's row,
// whatever the values before it in its column and in the others. The cases
// reach the values whose text and bits disagree (0.0 and -0.0 compare equal,
// NaNs of other payloads do not), a value that comes back after another,
// and a column given the value another column had just before.
TEST(CsvOutput, CachedRowsAreThoseFormattedAlone) {
  struct Change {
    const char *name;
    void (*apply)(StrategyParams *params, Account *account);
  };
  // The changes add up: each applies to what the ones before it left, so their order decides what
  // the cache holds when a value arrives.
  const Change changes[] = {
      {"nothing", [](StrategyParams *, Account *) {}},
      {"minus zero balance", [](StrategyParams *, Account *a) { a->balance = -0.0; }},
      {"zero balance", [](StrategyParams *, Account *a) { a->balance = 0.0; }},
      {"minus zero again", [](StrategyParams *, Account *a) { a->balance = -0.0; }},
      {"nan loss", [](StrategyParams *, Account *a) { a->gross_loss = nan_with_payload(1); }},
      {"other nan loss", [](StrategyParams *, Account *a) { a->gross_loss = nan_with_payload(7); }},
      {"infinite profit", [](StrategyParams *, Account *a) { a->gross_profit = INFINITY; }},
      {"minus infinity", [](StrategyParams *, Account *a) { a->gross_profit = -INFINITY; }},
      {"tmec moves", [](StrategyParams *p, Account *) { p->tmec = 0.0001; }},
      {"tmeo takes tmec's", [](StrategyParams *p, Account *) { p->tmeo = p->tmec; }},
      {"tmec back", [](StrategyParams *p, Account *) { p->tmec = -0.0047; }},
      {"every value", [](StrategyParams *p, Account *a) {
         *p = initial_strategy_params();
         *a = {};
         // These doubles need many digits or extreme exponents, 5e-324 being the smallest above
         // zero. The later change of trades from 69 to 70 leaves these four alone but alters the
         // expected payoff, which divides by it.
         a->balance = 1230.700000000001;
         a->min_equity = 957.6000000000006;
         a->max_equity = 1e+23;
         a->max_drawdown = 5e-324;
         a->trades = 69;
         a->gross_profit = 916.6000000000003;
         a->gross_loss = 0.0;
         a->stopped_out = true;
       }},
      {"trades only", [](StrategyParams *, Account *a) { a->trades = 70; }},
      {"repeated", [](StrategyParams *, Account *) {}},
  };
  StrategyParams params = initial_strategy_params();
  Account account = {};
  // One cache serves all the changes, so texts stay from one to the next.
  CsvTextCache cache;
  std::string cached, alone;
  for (const Change &change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(&params, &account);
    // The second row has the same doubles as the first, so all of its real columns are copied from
    // the cache and only the flag differs.
    for (bool reported : {false, true}) {
      std::string row, expected;
      append_csv_row(&row, &cache, params, account, reported);
      append_csv_row(&expected, params, account, reported);
      EXPECT_EQ(row, expected);
      cached += row;
      alone += expected;
    }
  }
  EXPECT_EQ(cached, alone);
}

}  // namespace
