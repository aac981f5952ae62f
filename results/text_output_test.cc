#include "results/text_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The bytes a sweep's pairs and runs give through the text output.
struct FedSweep {
  std::vector<SweepPair> pairs;
  std::vector<std::vector<Account>> accounts;   // by pair
  std::vector<std::vector<bool>> reported;
};

// Feeds the sweep to a text output on `out`.
void feed(const FedSweep &sweep, bool threaded, const AccountConstants &constants, bool ends,
          FILE *out) {
  EXPECT_NE(out, nullptr);
  TextSweepOutput output = {out, &constants, {}};
  output.threaded = threaded;
  SweepConsumer consumer = text_sweep_output(&output);
  uint64_t index = 0;
  for (size_t p = 0; p < sweep.pairs.size(); ++p) {
    consumer.begin_pair(consumer.context, sweep.pairs[p]);
    for (size_t r = 0; r < sweep.accounts[p].size(); ++r) {
      StrategyParams params = {0.01 * static_cast<double>(r % 7), 0.1, sweep.pairs[p].t_small,
                               sweep.pairs[p].t_large, 3, 0.0001 * static_cast<double>(r % 11),
                               3, -0.0002};
      SweepRun run = {index++, &params, &sweep.accounts[p][r], sweep.reported[p][r], nullptr};
      consumer.end_run(consumer.context, run);
    }
  }
  if (ends) consumer.end_sweep(consumer.context);
  finish_text_output(&output);
}

std::string output_of(const FedSweep &sweep, bool threaded, const AccountConstants &constants,
                      bool ends = true) {
  FILE *out = tmpfile();
  EXPECT_NE(out, nullptr);
  feed(sweep, threaded, constants, ends, out);
  std::string text;
  rewind(out);
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, out)) != 0;) text.append(buffer, got);
  fclose(out);
  return text;
}

// Five pairs, one without notable lines and one without runs, each other
// with more runs than the output's thread holds at once: runs of three
// alike, so that summaries repeat, with results above, at and below the
// parameter-line rule, and a quarter of them not reported.
FedSweep many_runs(const AccountConstants &constants) {
  FedSweep sweep;
  for (size_t p = 0; p < 5; ++p) {
    SweepPair pair = {p, 0.0002 * static_cast<double>(p + 1), 0.0012, {}, {}};
    if (p != 2) pair.notable_text = "notable lines of pair " + std::to_string(p) + "\n";
    sweep.pairs.push_back(pair);
    size_t runs = p == 3 ? 0 : (TEXT_BATCHES_IN_FLIGHT + 2) * TEXT_BATCH_RUNS + p;
    std::vector<Account> accounts(runs);
    std::vector<bool> reported(runs);
    for (size_t r = 0; r < runs; ++r) {
      double result = constants.start_balance + static_cast<double>(r / 3 % 5) - 1.5;
      accounts[r] = {result, result, result - 3.0, result + 2.0, 1.25, 4.5, 20.0, 10.0,
                     static_cast<uint32_t>(20 + r % 4), false};
      reported[r] = r % 4 != 1;
    }
    sweep.accounts.push_back(accounts);
    sweep.reported.push_back(reported);
  }
  return sweep;
}

}  // namespace

// On a thread of its own the output writes the same bytes as when each run
// writes its lines itself, in sweep order, and skips the runs that print
// nothing.
TEST(TextOutput, ThreadedWritesWhatEachRunWrites) {
  AccountConstants constants;
  FedSweep sweep = many_runs(constants);
  std::string expected = output_of(sweep, false, constants);
  ASSERT_GT(expected.size(), 100000u);
  EXPECT_EQ(output_of(sweep, true, constants), expected);
  // A sweep that stops before its end still has every line it handed over.
  EXPECT_EQ(output_of(sweep, true, constants, false), expected);
  // A sweep with no pair writes nothing either way.
  EXPECT_EQ(output_of(FedSweep(), true, constants), "");
}

// A write that the stream does not take is left as it would be on the
// calling thread: the stream's error set, and errno that of the write.
TEST(TextOutput, ThreadedWriteFailureKeepsItsErrno) {
  FILE *full = fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  AccountConstants constants;
  errno = 0;
  feed(many_runs(constants), true, constants, true, full);
  EXPECT_TRUE(ferror(full));
  EXPECT_EQ(errno, ENOSPC);
  fclose(full);
}
