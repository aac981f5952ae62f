// A hand-made sweep for the tests of recorded results (the results
// database, a shard's results in memory): 15 pairs of 2 points whose every
// double is an ordinary number, a random bit pattern or one a plain store
// would lose; a way to hand it to consumers as a sweep would; and a consumer
// that logs every call, each double by its bits. For tests only.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "common/text_format.h"
#include "results/sweep_identity.h"
#include "sim/backtest.h"
#include "sweep/sweep_consumer.h"
#include "sweep/sweep_grid.h"

namespace {

double from_bits(uint64_t bits) {
  double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// Doubles a plain store would lose or change.
const uint64_t SPECIAL_BITS[] = {
    0x7ff8000000000123,  // quiet NaN with a payload
    0xfff8000000000000,  // the NaN of 0.0 / 0.0, sign bit set
    0x7ff0000000000001,  // signalling NaN
    0x8000000000000000,  // -0.0
    0x7ff0000000000000,  // inf
    0xfff0000000000000,  // -inf
    0x0000000000000001,  // least subnormal
    0x7fefffffffffffff,  // largest finite
    0x3fb999999999999a,  // 0.1
    // Integers, which are stored as such: 0, 1000, -3, 2^62; and 1e300,
    // beyond every 64-bit integer.
    0x0000000000000000,
    0x408f400000000000,
    0xc008000000000000,
    0x43d0000000000000,
    0x7e37e43c8800759c,
};
constexpr size_t SPECIALS = sizeof SPECIAL_BITS / sizeof SPECIAL_BITS[0];

uint64_t mixed(uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// 15 pairs of 2 points.
SweepGrid small_grid() {
  SweepGrid grid;
  grid.t_small = {0.0002, 0.0003, 0.0017001};
  grid.t_large = {0.001, 0.001, 0.0040001};
  grid.tmeo = {0.0003, 0.0005, 0.0003};
  grid.tmec = {-0.0047, 0.0005, -0.0041999};
  return grid;
}

InputFile input(const std::string &name, uint64_t size) {
  return {name, size, sha256_hex(name.data(), name.size())};
}

SweepIdentity identity_of(const SweepGrid &grid, uint32_t shard_count = 1) {
  GridSize size = sweep_grid_size(grid);
  return {"1.0.0",    {input("eurusd.csv", 2428161), input("trading.csv", 1000)},
          "UTC",      "[grid]\nsl = 0.1\ntp = 0.1\n",
          size.runs,  size.pairs,
          shard_count, ""};
}

// A hand-made sweep over small_grid(): every double of it either an
// ordinary number, a random bit pattern or one of SPECIAL_BITS, in every
// field; three distinct rows of block equities.
struct Fixture {
  GridValues values;
  SweepIdentity identity;
  std::vector<SweepPair> pairs;
  std::vector<Account> accounts;
  std::vector<bool> reported;
  std::vector<RunPath> paths;
};

double field_value(uint64_t run, int field) {
  if ((run + 3 * field) % 4 == 0) return from_bits(SPECIAL_BITS[(run + field) % SPECIALS]);
  return from_bits(mixed(run * 16 + field));
}

const Fixture &fixture() {
  static const Fixture made = [] {
    Fixture f;
    f.values = grid_values(small_grid());
    f.identity = identity_of(small_grid());
    for (uint64_t p = 0; p < f.values.t_small.size(); ++p) {
      SweepPair pair = {p, f.values.t_small[p], f.values.t_large[p], {}, ""};
      for (uint64_t i = 0; i < p % 3; ++i) {
        int k = static_cast<int>(i);
        NotableContext c = {1 + k,
                            static_cast<int>(10 + p % 14),
                            k % 5,
                            (k + 1) % 5,
                            (k + 2) % 5,
                            {field_value(p, k), 0.0125 * static_cast<double>(p),
                             100 + static_cast<uint32_t>(p), 60, 40},
                            field_value(p + 1, k + 1)};
        pair.notable.push_back(c);
      }
      append_notable_text(&pair.notable_text, pair.notable);
      f.pairs.push_back(pair);
    }
    RunPath rows[3];
    for (int k = 0; k < 3; ++k) {
      for (size_t b = 0; b < PATH_BLOCKS; ++b) rows[k].block_equity[b] = 1000.0 + k + 0.25 * b;
    }
    rows[1].block_equity[3] = from_bits(SPECIAL_BITS[0]);
    rows[1].block_equity[7] = -0.0;
    for (uint64_t r = 0; r < f.identity.runs; ++r) {
      Account a;
      a.balance = 1000.0 + static_cast<double>((r * 7919) % 30) * 1.5;
      if (r == 4) a.balance = -0.0;
      if (r == 5) a.balance = from_bits(SPECIAL_BITS[1]);
      double *fields[] = {&a.equity,       &a.min_equity,   &a.max_equity, &a.drawdown,
                          &a.max_drawdown, &a.gross_profit, &a.gross_loss};
      for (int i = 0; i < 7; ++i) *fields[i] = field_value(r, i);
      a.trades = r == 7 ? UINT32_MAX : static_cast<uint32_t>(r * 37 % 1000);
      a.stopped_out = r % 4 == 1;
      RunPath path = rows[r % 3];
      double *sums[] = {&path.return_sum, &path.return_sum2, &path.return_sum3, &path.return_sum4};
      for (int i = 0; i < 4; ++i) *sums[i] = field_value(r, 7 + i);
      f.accounts.push_back(a);
      f.reported.push_back(r % 3 == 0);
      f.paths.push_back(path);
    }
    return f;
  }();
  return made;
}

using PairFilter = std::function<bool(uint64_t)>;
bool every_pair(uint64_t) { return true; }

// Hands the fixture's pairs that `take` accepts to the consumers as a sweep
// would, with or without paths.
void hand_over(std::span<const SweepConsumer> consumers, const PairFilter &take,
               bool with_paths = true) {
  const Fixture &f = fixture();
  uint64_t points = f.values.points_per_pair;
  for (const SweepPair &pair : f.pairs) {
    if (!take(pair.index)) continue;
    for (const SweepConsumer &c : consumers) c.begin_pair(c.context, pair);
    for (uint64_t r = pair.index * points; r < (pair.index + 1) * points; ++r) {
      StrategyParams params = grid_point(f.values, pair.index, r - pair.index * points);
      SweepRun run = {r, &params, &f.accounts[r], f.reported[r],
                      with_paths ? &f.paths[r] : nullptr};
      for (const SweepConsumer &c : consumers) c.end_run(c.context, run);
    }
  }
  for (const SweepConsumer &c : consumers) c.end_sweep(c.context);
}

// Every call a consumer gets, each double as its bits.
void append_bits(std::string *out, double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  append_format(out, " %016llx", static_cast<unsigned long long>(bits));
}

void log_pair(void *context, const SweepPair &pair) {
  auto *out = static_cast<std::string *>(context);
  append_format(out, "pair %llu", static_cast<unsigned long long>(pair.index));
  append_bits(out, pair.t_small);
  append_bits(out, pair.t_large);
  for (const NotableContext &c : pair.notable) {
    append_format(out, " [%d %d %d %d %d", c.weekday, c.hour, c.oldest, c.middle, c.newest);
    append_bits(out, c.cell.up_sum);
    append_bits(out, c.cell.down_sum);
    append_format(out, " %u %u %u", c.cell.count, c.cell.up_count, c.cell.down_count);
    append_bits(out, c.mean);
    *out += "]";
  }
  *out += " text:" + pair.notable_text + "\n";
}

void log_run(void *context, const SweepRun &run) {
  auto *out = static_cast<std::string *>(context);
  const StrategyParams &p = *run.params;
  const Account &a = *run.account;
  append_format(out, "run %llu", static_cast<unsigned long long>(run.index));
  for (double v : {p.sl, p.tp, p.t_small, p.t_large, p.tmeo, p.tmec}) append_bits(out, v);
  append_format(out, " %u %u |", p.tcto, p.tctc);
  for (double v : {a.balance, a.equity, a.min_equity, a.max_equity, a.drawdown, a.max_drawdown,
                   a.gross_profit, a.gross_loss}) {
    append_bits(out, v);
  }
  append_format(out, " %u %d reported %d |", a.trades, a.stopped_out, run.reported);
  if (run.path == nullptr) {
    *out += " no path";
  } else {
    for (double v : run.path->block_equity) append_bits(out, v);
    for (double v : {run.path->return_sum, run.path->return_sum2, run.path->return_sum3,
                     run.path->return_sum4}) {
      append_bits(out, v);
    }
  }
  *out += "\n";
}

void log_end(void *context) { *static_cast<std::string *>(context) += "end\n"; }

SweepConsumer logger(std::string *log) { return {log, log_pair, log_run, log_end}; }

std::string direct_log(const PairFilter &take, bool with_paths = true) {
  std::string log;
  SweepConsumer consumer = logger(&log);
  hand_over({&consumer, 1}, take, with_paths);
  return log;
}

}  // namespace
