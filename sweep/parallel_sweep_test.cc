// The sweep on worker threads against the one-thread reference sweep: the
// whole output, byte for byte, for any number of threads, and the progress
// calls in order up to the last pair, and a stop flag that ends it early.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bars/bar_file.h"
#include "sweep/parallel_sweep.h"
#include "results/text_output.h"
#include "tests/test_support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// Bars of the real data file the sanitizer build sweeps: the reference walks
// every bar 16,320 times, which instrumented code does slowly.
constexpr size_t SANITIZED_REAL_BARS = 1500;

struct FileCloser {
  void operator()(FILE *file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

Bar *new_bar() { return static_cast<Bar *>(calloc(1, sizeof(Bar))); }

ListPtr new_list() { return ListPtr(static_cast<BarList *>(calloc(1, sizeof(BarList)))); }

void add_bar(BarList *list, double open, double close, int weekday, int hour) {
  Bar *bar = new_bar();
  bar->open = open;
  bar->close = close;
  bar->high = open > close ? open : close;
  bar->low = open > close ? close : open;
  bar->time.tm_wday = weekday;
  bar->time.tm_hour = hour;
  bar->volume = 1;
  append_bar(list, bar);
}

// Hourly bars from a Monday, weekends skipped, repeating a cycle of four
// bodies (strong rise, fall, flat, rise) with some noise and a random walk
// now and then: in-sample, the contexts predict the next move well enough
// for many runs of the grid to be reported.
ListPtr cycle_bars(uint64_t seed, size_t count, double noise) {
  std::mt19937_64 rng(seed);
  const double bodies[] = {0.003, -0.0008, 0.0, 0.0012};
  ListPtr list = new_list();
  double price = 1.2;
  for (size_t i = 0; i < count; ++i) {
    int hour = static_cast<int>(i % 24);
    int weekday = static_cast<int>(i / 24 % 5) + 1;
    double body = bodies[i % 4];
    if (rng() % 10 == 0) body = (static_cast<double>(rng() % 41) - 20.0) * 0.0001;
    body += (static_cast<double>(rng() % 21) - 10.0) * noise;
    double open = price;
    double close = open + body;
    add_bar(list.get(), open, close, weekday, hour);
    price = close;
  }
  return list;
}

// A plain random walk in steps of a tenth of a pip.
ListPtr walk_bars(uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  ListPtr list = new_list();
  long price = 120000;
  for (size_t i = 0; i < count; ++i) {
    long open = price + static_cast<long>(rng() % 3) - 1;
    long close = open + static_cast<long>(rng() % 61) - 30;
    add_bar(list.get(), static_cast<double>(open) * 0.00001, static_cast<double>(close) * 0.00001,
            static_cast<int>(i / 24 % 5) + 1, static_cast<int>(i % 24));
    price = close;
  }
  return list;
}

// A copy of the first `count` bars of a list.
ListPtr first_bars(const BarList &list, size_t count) {
  ListPtr copy = new_list();
  size_t n = 0;
  for (const Bar *bar = list.first; bar != nullptr && n < count; bar = bar->next, ++n) {
    Bar *b = new_bar();
    *b = *bar;
    b->next = nullptr;
    append_bar(copy.get(), b);
  }
  return copy;
}

std::string read_all(FILE *file) {
  fflush(file);
  std::string text;
  rewind(file);
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  return text;
}

// Everything the consumers are handed, as text: every pair with its notable
// contexts and every run with its parameters and account, doubles in hex so
// that equal text means equal bits.
struct SweepLog {
  std::string text;
};

void log_double(std::string *text, double value) {
  char digits[40];
  snprintf(digits, sizeof digits, " %a", value);
  *text += digits;
}

void log_count(std::string *text, uint64_t value) {
  char digits[24];
  snprintf(digits, sizeof digits, " %llu", static_cast<unsigned long long>(value));
  *text += digits;
}

void log_pair(void *context, const SweepPair &pair) {
  std::string &text = static_cast<SweepLog *>(context)->text;
  text += "pair";
  log_count(&text, pair.index);
  log_double(&text, pair.t_small);
  log_double(&text, pair.t_large);
  for (const NotableContext &n : pair.notable) {
    text += "\n ";
    for (int key : {n.weekday, n.hour, n.oldest, n.middle, n.newest}) log_count(&text, key);
    for (uint32_t count : {n.cell.count, n.cell.up_count, n.cell.down_count}) {
      log_count(&text, count);
    }
    log_double(&text, n.cell.up_sum);
    log_double(&text, n.cell.down_sum);
    log_double(&text, n.mean);
  }
  text += "\n";
}

void log_run(void *context, const SweepRun &run) {
  std::string &text = static_cast<SweepLog *>(context)->text;
  const StrategyParams &p = *run.params;
  const Account &a = *run.account;
  text += "run";
  log_count(&text, run.index);
  for (double value : {p.sl, p.tp, p.t_small, p.t_large, p.tmeo, p.tmec}) log_double(&text, value);
  log_count(&text, p.tcto);
  log_count(&text, p.tctc);
  text += " :";
  for (double value : {a.balance, a.equity, a.min_equity, a.max_equity, a.drawdown,
                       a.max_drawdown, a.gross_profit, a.gross_loss}) {
    log_double(&text, value);
  }
  log_count(&text, a.trades);
  if (run.path != nullptr) {
    text += " path";
    for (double e : run.path->block_equity) log_double(&text, e);
    for (double sum : {run.path->return_sum, run.path->return_sum2, run.path->return_sum3,
                       run.path->return_sum4}) {
      log_double(&text, sum);
    }
  }
  if (a.stopped_out) text += " stopped";
  text += run.reported ? " reported\n" : "\n";
}

void log_end(void *context) { static_cast<SweepLog *>(context)->text += "end\n"; }

// What a sweep writes to its text output and hands to its consumers.
struct SweepOutputs {
  std::string text;
  std::string log;
};

template <typename Sweep>
SweepOutputs sweep_outputs(Sweep sweep, const SweepSetup &setup = SweepSetup()) {
  FilePtr out(tmpfile());
  TextSweepOutput text = {out.get(), &setup.constants, {}};
  SweepLog log;
  SweepConsumer consumers[] = {text_sweep_output(&text), {&log, log_pair, log_run, log_end}};
  sweep(setup, consumers);
  return {read_all(out.get()), log.text};
}

SweepOutputs reference_outputs(const BarList &learning, const BarList &trading,
                               const SweepSetup &setup = SweepSetup()) {
  return sweep_outputs(
      [&](const SweepSetup &setup, std::span<const SweepConsumer> consumers) {
        run_sweep(learning, trading, setup, consumers);
      },
      setup);
}

SweepOutputs parallel_outputs(const BarList &learning, const BarList &trading,
                              unsigned threads, const SweepSetup &setup = SweepSetup()) {
  return sweep_outputs(
      [&](const SweepSetup &setup, std::span<const SweepConsumer> consumers) {
        run_sweep_parallel(learning, trading, setup, consumers, threads);
      },
      setup);
}

std::string reference_output(const BarList &learning, const BarList &trading) {
  return reference_outputs(learning, trading).text;
}

// Where two outputs first differ, for a readable failure.
std::string first_difference(const std::string &expected, const std::string &actual);

// Both sweeps give the same text and hand the same results to consumers.
std::string outputs_difference(const SweepOutputs &expected, const SweepOutputs &actual) {
  std::string text = first_difference(expected.text, actual.text);
  if (!text.empty()) return "text: " + text;
  std::string log = first_difference(expected.log, actual.log);
  return log.empty() ? "" : "consumer calls: " + log;
}


std::string first_difference(const std::string &expected, const std::string &actual) {
  size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  if (i == expected.size() && i == actual.size()) return "";
  size_t line_start = expected.rfind('\n', i == 0 ? 0 : i - 1);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  return "outputs of " + std::to_string(expected.size()) + " and " +
         std::to_string(actual.size()) + " bytes differ at byte " + std::to_string(i) +
         "; expected line: \"" + expected.substr(line_start, expected.find('\n', i) - line_start) +
         "\" got: \"" + actual.substr(line_start, actual.find('\n', i) - line_start) + "\"";
}

size_t reported_runs(const std::string &output) {
  size_t count = 0;
  for (size_t at = output.find("SL="); at != std::string::npos; at = output.find("SL=", at + 1)) {
    ++count;
  }
  return count;
}

std::vector<unsigned> thread_counts() {
  std::vector<unsigned> counts = {1, 2, 3};
  unsigned cpus = available_cpus();
  if (cpus > 3) counts.push_back(cpus);
  return counts;
}

void expect_same_output(const BarList &learning, const BarList &trading,
                        const std::string &label, const std::vector<unsigned> &threads) {
  SweepOutputs expected = reference_outputs(learning, trading);
  for (unsigned count : threads) {
    EXPECT_EQ(outputs_difference(expected, parallel_outputs(learning, trading, count)), "")
        << label << ", " << count << " threads";
  }
}

TEST(ParallelSweep, SameOutputOnSmallFixturesWithReportedRuns) {
  size_t bars = SANITIZED ? 240 : 480;
  for (uint64_t seed : {1u, 2u, 3u}) {
    ListPtr list = cycle_bars(seed, bars, 0.00002 * static_cast<double>(seed));
    SweepOutputs expected = reference_outputs(*list, *list);
    ASSERT_GT(reported_runs(expected.text), 0u) << "seed " << seed << " reports nothing";
    std::vector<unsigned> threads = thread_counts();
    if (seed == 1) {
      threads.push_back(0);    // taken as one
      threads.push_back(64);   // more workers than pairs
    }
    for (unsigned count : threads) {
      EXPECT_EQ(outputs_difference(expected, parallel_outputs(*list, *list, count)), "")
          << "seed " << seed << ", " << count << " threads";
    }
  }
}

TEST(ParallelSweep, SameOutputOnEmptyAndShortLists) {
  ListPtr empty = new_list();
  ListPtr some = cycle_bars(7, 200, 0.00001);
  std::vector<unsigned> threads = {1, 2, 3};
  expect_same_output(*empty, *empty, "empty list", threads);
  expect_same_output(*empty, *some, "empty learning list", threads);
  expect_same_output(*some, *empty, "empty trading list", threads);
  for (size_t count : {1, 2, 3, 4, 5}) {
    ListPtr short_list = first_bars(*some, count);
    expect_same_output(*short_list, *short_list, std::to_string(count) + " bars", threads);
  }
}

TEST(ParallelSweep, SameOutputWithDifferentLearningAndTradingLists) {
  size_t bars = SANITIZED ? 240 : 480;
  ListPtr learning = cycle_bars(11, bars, 0.00002);
  ListPtr similar = cycle_bars(12, bars + 37, 0.00003);
  ListPtr walk = walk_bars(13, bars / 2);
  std::string learned_and_traded = reference_output(*learning, *similar);
  ASSERT_GT(reported_runs(learned_and_traded), 0u);
  std::vector<unsigned> threads = thread_counts();
  expect_same_output(*learning, *similar, "cycle learning, other cycle trading", threads);
  expect_same_output(*learning, *walk, "cycle learning, random walk trading", threads);
  expect_same_output(*walk, *learning, "random walk learning, cycle trading", threads);
  // Pairs that class every learning bar alike but not every trading bar.
  ListPtr wide = cycle_bars(14, bars, 0.0004);
  expect_same_output(*learning, *wide, "cycle learning, wider cycle trading", threads);
  // Two lists with the same bars give what one list given twice gives.
  ListPtr copy = first_bars(*learning, bars);
  SweepOutputs once = reference_outputs(*learning, *learning);
  EXPECT_EQ(outputs_difference(once, parallel_outputs(*learning, *copy, 3)), "");
  EXPECT_EQ(outputs_difference(once, parallel_outputs(*copy, *learning, 2)), "");
}

TEST(ParallelSweep, SameOutputOnRealDataInTwoTimeZones) {
  std::string path = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  if (path.empty()) GTEST_SKIP() << "eurusd_h1_2006_2007_from_ticks.csv is not present";
  for (const char *zone : {"UTC", "Europe/Berlin"}) {
    ListPtr loaded;
    {
      ScopedTimeZone scoped(zone);
      loaded.reset(load_bar_file(path.c_str()));
    }
    ASSERT_NE(loaded, nullptr) << zone;
    ListPtr list = SANITIZED ? first_bars(*loaded, SANITIZED_REAL_BARS) : std::move(loaded);
    SweepOutputs expected = reference_outputs(*list, *list);
    EXPECT_GT(expected.text.size(), 0u);
    for (unsigned count : thread_counts()) {
      EXPECT_EQ(outputs_difference(expected, parallel_outputs(*list, *list, count)), "")
          << zone << ", " << count << " threads";
    }
  }
}

// A loop of `count` values from `from` on, by a random step, as a run file
// would write it: the limit a little past the last value.
RealLoop random_loop(std::mt19937_64 &rng, double from, double largest_step, int most) {
  double step = largest_step * (0.05 + static_cast<double>(rng() % 1000) / 1000.0);
  int count = 1 + static_cast<int>(rng() % static_cast<uint64_t>(most));
  return {from, step, from + step * (count - 1) + step * 0.001};
}

CountLoop random_count_loop(std::mt19937_64 &rng, uint32_t least, uint32_t most) {
  uint32_t from = least + static_cast<uint32_t>(rng() % (most - least + 1));
  uint32_t step = 1 + static_cast<uint32_t>(rng() % 2);
  return {from, step, from + step * static_cast<uint32_t>(rng() % 3)};
}

double uniform(std::mt19937_64 &rng, double low, double high) {
  return low + (high - low) * static_cast<double>(rng() % 1000000) / 1000000.0;
}

// Small random grids and account constants of every kind a run file may
// give: several values of every parameter, tctc from 1 to 6 within a pair,
// reporting rules that pass everything or nothing, accounts that stop out.
SweepSetup random_setup(std::mt19937_64 &rng) {
  SweepSetup setup;
  SweepGrid &g = setup.grid;
  g.t_small = random_loop(rng, uniform(rng, 0.0, 0.002), 0.001, 3);
  // t_large starts at t_small + from: its limit counts from the largest t_small.
  g.t_large = random_loop(rng, uniform(rng, 0.0, 0.003), 0.002, 3);
  g.t_large.to += g.t_small.to;
  g.sl = random_loop(rng, uniform(rng, 0.0005, 0.03), 0.01, 2);
  g.tp = random_loop(rng, uniform(rng, 0.0005, 0.03), 0.01, 2);
  g.tcto = random_count_loop(rng, 1, 6);
  g.tmeo = random_loop(rng, uniform(rng, -0.0002, 0.0015), 0.0005, 4);
  g.tctc = random_count_loop(rng, 1, 6);
  g.tmec = random_loop(rng, uniform(rng, -0.003, 0.001), 0.001, 4);
  AccountConstants &c = setup.constants;
  c.start_balance = uniform(rng, 100.0, 3000.0);
  c.position_size = uniform(rng, 100.0, 20000.0);
  c.spread = uniform(rng, 0.0, 0.0008);
  c.margin_divisor = uniform(rng, 5.0, 400.0);
  c.stop_out_level = uniform(rng, 0.0, c.start_balance);
  c.min_net_profit = uniform(rng, -20.0, 30.0);
  c.min_trades = static_cast<uint32_t>(rng() % 25);
  c.min_cell_count = static_cast<uint32_t>(rng() % 8);
  c.min_cell_mean = uniform(rng, 0.0, 0.0008);
  return setup;
}

TEST(ParallelSweep, SameResultsUnderRandomRunFiles) {
  std::mt19937_64 rng(424242);
  int runs_compared = 0, stopped = 0;
  ListPtr real;
  std::string path = shared_data_file("eurusd_h1_2006_2007_from_ticks.csv");
  if (!path.empty()) {
    ScopedTimeZone utc("UTC");
    ListPtr loaded(load_bar_file(path.c_str()));
    ASSERT_NE(loaded, nullptr);
    real = first_bars(*loaded, 600);
  }
  for (int round = 0; round < (SANITIZED ? 8 : 80); ++round) {
    SweepSetup setup = random_setup(rng);
    if (round == 1) setup.constants.stop_out_level = 1e308;   // every run stops at once
    if (round == 2) setup.constants.stop_out_level = -1e308;  // no run ever stops
    ListPtr learning = round % 4 == 3 && real != nullptr
                           ? first_bars(*real, 300 + rng() % 300)
                           : cycle_bars(100 + round, 200 + rng() % 200, 0.00003);
    ListPtr trading = round % 3 == 0 ? nullptr : walk_bars(200 + round, 150 + rng() % 200);
    const BarList &traded = trading != nullptr ? *trading : *learning;
    SweepOutputs expected = reference_outputs(*learning, traded, setup);
    for (unsigned threads : {1u, 3u}) {
      ASSERT_EQ(outputs_difference(expected, parallel_outputs(*learning, traded, threads, setup)),
                "")
          << "round " << round << ", " << threads << " threads";
    }
    for (size_t at = expected.log.find("run "); at != std::string::npos;
         at = expected.log.find("\nrun ", at + 1)) {
      ++runs_compared;
    }
    for (size_t at = expected.log.find(" stopped"); at != std::string::npos;
         at = expected.log.find(" stopped", at + 1)) {
      ++stopped;
    }
  }
  // The rounds reach what they are meant to compare.
  EXPECT_GT(runs_compared, 1000);
  EXPECT_GT(stopped, 0);
}

// A walk-forward window's two sweeps: the second learns from the first
// one's bars and takes its kept tables. Both give the reference's results,
// and so do sweeps handed tables kept for another grid, whose thresholds
// differ, or for fewer learning bars.
TEST(ParallelSweep, SameResultsWithKeptTables) {
  std::mt19937_64 rng(5150);
  for (int round = 0; round < (SANITIZED ? 3 : 12); ++round) {
    SweepSetup setup = random_setup(rng);
    ListPtr learning = cycle_bars(300 + round, 200 + rng() % 200, 0.00003);
    ListPtr trading = walk_bars(400 + round, 150 + rng() % 200);
    KeptTables kept;
    setup.kept_tables = &kept;
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", " << threads << " threads");
      kept = {};
      kept.least_learning_bars = 0;
      EXPECT_EQ(outputs_difference(reference_outputs(*learning, *learning, setup),
                                   parallel_outputs(*learning, *learning, threads, setup)),
                "");
      // Every pair the sweep prepares keeps its tables; a pair that takes an
      // earlier one's results is not prepared.
      size_t held = std::count_if(kept.of.begin(), kept.of.end(), [](const KeptPairTables &pair) {
        return pair.tables != nullptr;
      });
      EXPECT_GT(held, 0u);
      EXPECT_LE(held, grid_values(setup.grid).t_small.size());
      EXPECT_EQ(outputs_difference(reference_outputs(*learning, *trading, setup),
                                   parallel_outputs(*learning, *trading, threads, setup)),
                "");
      // Tables kept for this grid, handed to a sweep of another grid and to
      // one of fewer learning bars.
      SweepSetup other = random_setup(rng);
      other.kept_tables = &kept;
      EXPECT_EQ(outputs_difference(reference_outputs(*learning, *trading, other),
                                   parallel_outputs(*learning, *trading, threads, other)),
                "");
      ListPtr fewer = first_bars(*learning, bar_count(*learning) - 1);
      KeptTables fresh;
      fresh.least_learning_bars = 0;
      setup.kept_tables = &fresh;
      parallel_outputs(*learning, *learning, threads, setup);
      setup.kept_tables = &fresh;
      EXPECT_EQ(outputs_difference(reference_outputs(*fewer, *trading, setup),
                                   parallel_outputs(*fewer, *trading, threads, setup)),
                "");
      setup.kept_tables = &kept;
    }
  }
  // Over fewer bars than least_learning_bars, nothing is kept.
  SweepSetup setup;
  KeptTables kept;
  setup.kept_tables = &kept;
  ListPtr learning = cycle_bars(77, 300, 0.00003);
  kept.least_learning_bars = 301;
  EXPECT_EQ(outputs_difference(reference_outputs(*learning, *learning, setup),
                               parallel_outputs(*learning, *learning, 2, setup)),
            "");
  EXPECT_TRUE(std::none_of(kept.of.begin(), kept.of.end(),
                           [](const KeptPairTables &pair) { return pair.tables != nullptr; }));
}

// Paths recorded for the summary: the same block equities and return sums
// as the reference walks, under the built-in and random run files.
TEST(ParallelSweep, SamePathsAsTheReferenceWalks) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 4; ++round) {
    SweepSetup setup = round == 0 ? SweepSetup() : random_setup(rng);
    setup.record_paths = true;
    ListPtr learning = cycle_bars(300 + round, SANITIZED ? 120 : 240, 0.00003);
    ListPtr trading = walk_bars(400 + round, SANITIZED ? 100 : 200);
    SweepOutputs expected = reference_outputs(*learning, *trading, setup);
    ASSERT_NE(expected.log.find(" path "), std::string::npos);
    EXPECT_EQ(outputs_difference(expected, parallel_outputs(*learning, *trading, 3, setup)), "")
        << "round " << round;
  }
}

// Grids whose pairs make units of every shape: pairs without a point (a
// preparation alone), one pair of more points than a part holds (a
// preparation, then parts that wait for it, within the window of parts),
// one pair of more parts than the window of parts holds on one thread (the
// later parts wait for the earlier ones to be handed on), fewer pairs than
// workers (every pair split), and pairs of several parts all within the
// window from the start (the sweep's last parts, taken longest first and so
// out of order).
TEST(ParallelSweep, SameResultsForPairsWithoutPointsOrWithManyPartsOrFewerThanWorkers) {
  ListPtr list = cycle_bars(31, SANITIZED ? 150 : 300, 0.00002);
  SweepSetup no_points;
  no_points.grid.tmec = {0.001, 0.0005, 0.0};
  SweepSetup one_pair;
  one_pair.grid.t_small = {0.0002, 0.0003, 0.0002};
  one_pair.grid.t_large = {0.001, 0.001, 0.0012001};
  one_pair.grid.sl = {0.002, 0.004, 0.0300001};
  one_pair.grid.tp = {0.002, 0.004, 0.0300001};
  one_pair.grid.tmeo = {0.0, 0.0001, 0.0019001};
  one_pair.grid.tmec = {-0.003, 0.001, 0.0030001};
  SweepSetup wide_pair = one_pair;
  wide_pair.grid.sl = {0.002, 0.003, 0.0290001};
  wide_pair.grid.tp = {0.002, 0.003, 0.0290001};
  wide_pair.grid.tmec = {-0.003, 0.0002, 0.0020001};
  SweepSetup few_pairs;
  few_pairs.grid.t_small = {0.0002, 0.0003, 0.0005001};
  few_pairs.grid.t_large = {0.001, 0.001, 0.0025001};
  // Cut by classes: 21 classes of 448 points, four to a part, the last part
  // holding one; and 24 classes of 2,048 points, one to a part, as many
  // parts as the window of parts holds on one thread.
  SweepSetup uneven_classes = one_pair;
  uneven_classes.grid.tmeo = {0.0, 0.0001, 0.0020001};
  SweepSetup window_of_classes = one_pair;
  window_of_classes.grid.tmeo = {0.0, 0.0001, 0.0023001};
  window_of_classes.grid.tmec = {-0.003, 0.0002, 0.0000001};
  window_of_classes.grid.tctc = {2, 1, 3};
  SweepSetup parted_pairs = one_pair;
  parted_pairs.grid.t_small = few_pairs.grid.t_small;
  parted_pairs.grid.t_large = few_pairs.grid.t_large;
  parted_pairs.grid.tmec = {-0.002, 0.001, 0.0020001};
  struct Case {
    const char *name;
    const SweepSetup *setup;
    uint64_t pairs;
    uint64_t runs;
  };
  const Case cases[] = {{"pairs without points", &no_points, 51, 0},
                        {"one pair of many points", &one_pair, 1, 8 * 8 * 20 * 7},
                        {"one pair of more parts than the window", &wide_pair, 1,
                         10 * 10 * 20 * 26},
                        {"classes not filling the last part", &uneven_classes, 1,
                         8 * 8 * 21 * 7},
                        {"as many parts of classes as the window holds", &window_of_classes, 1,
                         8 * 8 * 24 * 2 * 16},
                        {"fewer pairs than workers", &few_pairs, 4, 4 * 320},
                        {"pairs of several parts within the window", &parted_pairs, 4,
                         4 * 8 * 8 * 20 * 5}};
  for (const Case &c : cases) {
    GridSize size = sweep_grid_size(c.setup->grid);
    ASSERT_EQ(size.pairs, c.pairs) << c.name;
    ASSERT_EQ(size.runs, c.runs) << c.name;
    SweepOutputs expected = reference_outputs(*list, *list, *c.setup);
    for (unsigned threads : {1u, 2u, 7u, 15u}) {
      EXPECT_EQ(outputs_difference(expected, parallel_outputs(*list, *list, threads, *c.setup)),
                "")
          << c.name << ", " << threads << " threads";
    }
  }
}

// More class thresholds than the compact series can rank: it keeps the
// bodies, with the same results.
TEST(ParallelSweep, SameResultsWithMoreThresholdsThanTheSeriesRanks) {
  SweepSetup setup;
  setup.grid.t_small = {0.00001, 0.00001, 0.0020001};   // 200 values
  setup.grid.t_large = {0.0005, 0.01, 0.0026};
  setup.grid.tmeo = {0.0003, 0.0005, 0.0008};
  setup.grid.tmec = {-0.0007, 0.0005, -0.0001};
  ListPtr list = cycle_bars(5, SANITIZED ? 150 : 300, 0.00002);
  SweepOutputs expected = reference_outputs(*list, *list, setup);
  size_t pairs = 0;
  for (size_t at = expected.log.find("pair "); at != std::string::npos;
       at = expected.log.find("pair ", at + 1)) {
    ++pairs;
  }
  ASSERT_EQ(pairs, 200u);
  EXPECT_EQ(outputs_difference(expected, parallel_outputs(*list, *list, 4, setup)), "");
}

// What the progress calls saw.
struct ProgressLog {
  FILE *out;
  const std::string *expected;        // the reference output
  std::thread::id caller;
  std::vector<SweepProgress> calls;
  std::vector<long> written;          // bytes written by each call
  bool on_caller = true;
  bool prefix = true;                 // what was written was the start of the reference
};

void log_progress(const SweepProgress &progress, void *context) {
  ProgressLog *log = static_cast<ProgressLog *>(context);
  log->calls.push_back(progress);
  log->on_caller = log->on_caller && std::this_thread::get_id() == log->caller;
  fflush(log->out);
  long size = ftell(log->out);
  log->written.push_back(size);
  std::string text(static_cast<size_t>(size), '\0');
  ssize_t got = pread(fileno(log->out), text.data(), text.size(), 0);
  log->prefix = log->prefix && got == size && log->expected->compare(0, text.size(), text) == 0;
}

TEST(ParallelSweep, ProgressArrivesInOrderAndEndsAtTheLastPair) {
  ListPtr list = cycle_bars(21, SANITIZED ? 200 : 400, 0.00002);
  uint64_t bars = bar_count(*list);
  std::string expected = reference_output(*list, *list);
  for (unsigned threads : {1u, 3u, available_cpus()}) {
    FilePtr out(tmpfile());
    ProgressLog log{out.get(), &expected, std::this_thread::get_id(), {}, {}};
    SweepSetup setup;
    TextSweepOutput text = {out.get(), &setup.constants, {}};
    SweepConsumer consumers[] = {text_sweep_output(&text)};
    run_sweep_parallel(*list, *list, setup, consumers, threads, log_progress, &log);
    std::string label = std::to_string(threads) + " threads";
    EXPECT_EQ(first_difference(expected, read_all(out.get())), "") << label;
    EXPECT_TRUE(log.on_caller) << label << ": a call came from another thread";
    EXPECT_TRUE(log.prefix) << label << ": the output so far was not the start of the sweep's";
    ASSERT_FALSE(log.calls.empty()) << label;
    for (size_t i = 0; i < log.calls.size(); ++i) {
      const SweepProgress &p = log.calls[i];
      EXPECT_EQ(p.pairs_total, 51u) << label << ", call " << i;
      EXPECT_EQ(p.backtests_total, 16320u) << label << ", call " << i;
      EXPECT_EQ(p.pairs_done, p.backtests_done / 320) << label << ", call " << i;
      EXPECT_EQ(p.bar_steps_done, static_cast<uint64_t>(p.backtests_done) * bars)
          << label << ", call " << i;
      if (i > 0) {
        EXPECT_GT(p.backtests_done, log.calls[i - 1].backtests_done) << label << ", call " << i;
        EXPECT_GE(p.pairs_done, log.calls[i - 1].pairs_done) << label << ", call " << i;
        EXPECT_GE(log.written[i], log.written[i - 1]) << label << ", call " << i;
      }
    }
    const SweepProgress &last = log.calls.back();
    EXPECT_EQ(last.pairs_done, 51u) << label;
    EXPECT_EQ(last.backtests_done, 16320u) << label;
    EXPECT_EQ(last.bar_steps_done, 16320u * bars) << label;
    EXPECT_EQ(log.written.back(), static_cast<long>(expected.size())) << label;
  }
}

}  // namespace

namespace {

// Counts what a stopped sweep hands on, and asks it to stop after `after`
// runs.
struct StopAfter {
  std::atomic<bool> *stop;
  uint64_t after;
  uint64_t runs = 0;
  bool ended = false;
  bool in_order = true;
};

}  // namespace

// A stop flag set while the sweep runs ends it early: no further result is
// handed on once the flag is seen, the sweep's end is not announced, and
// what was handed on is the start of the full sweep, in order.
TEST(ParallelSweep, StopFlagEndsTheSweepEarly) {
  ListPtr list = cycle_bars(5, 300, 0.00002);
  for (unsigned threads : {1u, 4u}) {
    for (uint64_t after : {uint64_t{0}, uint64_t{1}, uint64_t{5000}}) {
      std::atomic<bool> stop{after == 0};
      StopAfter log{&stop, after};
      SweepSetup setup;
      setup.stop = &stop;
      SweepConsumer consumers[] = {
          {&log, [](void *, const SweepPair &) {},
           [](void *context, const SweepRun &run) {
             auto *log = static_cast<StopAfter *>(context);
             log->in_order = log->in_order && run.index == log->runs;
             if (++log->runs == log->after) log->stop->store(true);
           },
           [](void *context) { static_cast<StopAfter *>(context)->ended = true; }}};
      bool completed = run_sweep_parallel(*list, *list, setup, consumers, threads);
      std::string label = std::to_string(threads) + " threads, stop after " +
                          std::to_string(after);
      EXPECT_FALSE(completed) << label;
      EXPECT_FALSE(log.ended) << label;
      EXPECT_TRUE(log.in_order) << label;
      // The flag is seen by the next part handed on at the latest.
      EXPECT_LE(log.runs, after + 320) << label;
      EXPECT_LT(log.runs, 16320u) << label;
    }
  }
}

// The timeline, when asked for, has every unit and every handing on, and
// asking for it changes nothing the consumers see.
TEST(ParallelSweep, TimelineRecordsEveryUnitAndHandingWhenAsked) {
  ListPtr list = cycle_bars(9, 200, 0.00002);
  SweepSetup setup;
  setup.grid.tmec = {-0.0047, 0.0005, -0.0030001};   // 4 points a pair
  SweepSetup one_pair = setup;
  one_pair.grid.t_small = {0.0002, 0.0003, 0.0002};
  one_pair.grid.t_large = {0.001, 0.001, 0.0012001};   // one pair, a part for each of 3 workers
  std::string path = testing::TempDir() + "parallel_sweep_timeline.txt";
  struct Case {
    const SweepSetup *setup;
    uint64_t pairs;
    uint64_t parts;
  };
  for (const Case &c : {Case{&setup, 51, 51}, Case{&one_pair, 1, 3}}) {
    ASSERT_EQ(sweep_grid_size(c.setup->grid).pairs, c.pairs);
    SweepOutputs expected = parallel_outputs(*list, *list, 3, *c.setup);
    remove(path.c_str());
    setenv("PATTERNSWEEP_SWEEP_TIMELINE", path.c_str(), 1);
    SweepOutputs traced = parallel_outputs(*list, *list, 3, *c.setup);
    unsetenv("PATTERNSWEEP_SWEEP_TIMELINE");
    EXPECT_EQ(outputs_difference(expected, traced), "") << c.pairs << " pairs";
    FilePtr file(fopen(path.c_str(), "r"));
    ASSERT_NE(file, nullptr);
    std::map<char, uint64_t> kinds;
    unsigned thread;
    char kind;
    unsigned long long pair, start, end;
    long long part;
    while (fscanf(file.get(), "%u %c %llu %lld %llu %llu", &thread, &kind, &pair, &part, &start,
                  &end) == 6) {
      kinds[kind] += 1;
      EXPECT_LE(start, end) << kind;
      EXPECT_LT(pair, c.pairs) << kind;
      // The calling thread is the last one.
      EXPECT_EQ(thread == 3, kind == 'p' || kind == 'w' || kind == 'C') << kind;
    }
    EXPECT_TRUE(feof(file.get())) << "a line that does not read";
    // Pairs that take an earlier pair's results have neither a preparation
    // nor parts; the one pair has three parts.
    EXPECT_EQ(kinds['P'] * c.parts, kinds['R'] * c.pairs);
    EXPECT_LE(kinds['P'], c.pairs);
    EXPECT_EQ(kinds['p'], c.pairs);
    EXPECT_EQ(kinds['w'], kinds['R']);
    EXPECT_EQ(kinds['C'], kinds['R']);
    remove(path.c_str());
  }
}
