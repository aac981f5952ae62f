#include "sim/lane_backtest.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "common/simd_level.h"
#include "sim/lane_events.h"
#include "sim/lane_internal.h"
#include "sim/lane_kernel.h"
#include "sim/lane_signals.h"
#include "stats/bar_class.h"
#include "stats/trading_series.h"

namespace {

// Bars resolved at a time: few enough that they stay in the first-level
// cache until the walk has read them.
constexpr size_t CHUNK_BARS = 256;

bool class_before(const EntryClass &a, const EntryClass &b) {
  return a.tmeo < b.tmeo || (a.tmeo == b.tmeo && a.tcto < b.tcto);
}

bool same_class(const EntryClass &a, const EntryClass &b) {
  return a.tmeo == b.tmeo && a.tcto == b.tcto;
}

// The entry classes of the lanes: every distinct (tmeo, tcto) but those of a
// NaN tmeo, which the entry rule never reaches; by ascending tmeo.
std::vector<EntryClass> entry_classes(const LaneParams *lanes, size_t count) {
  std::vector<EntryClass> classes;
  for (size_t lane = 0; lane < count; ++lane) {
    if (std::isnan(lanes[lane].tmeo)) continue;
    classes.push_back({lanes[lane].tmeo, lanes[lane].tcto, 0, nullptr});
  }
  std::sort(classes.begin(), classes.end(), class_before);
  classes.erase(std::unique(classes.begin(), classes.end(), same_class), classes.end());
  return classes;
}

LaneRecord lane_record(const LaneParams &params, const AccountConstants &constants,
                       const std::vector<EntryClass> &classes) {
  LaneRecord record = {};
  record.account.balance = constants.start_balance;
  record.account.equity = constants.start_balance;
  record.account.min_equity = constants.start_balance;
  record.account.max_equity = constants.start_balance;
  record.last_equity = constants.start_balance;
  record.close_below = params.tmec;
  record.stop_loss_floating = -params.sl;
  record.take_profit_floating = params.tp;
  record.flat_exits = exit_by_distance(0.0, record.stop_loss_floating, record.take_profit_floating);
  record.group_close_below = record.group_all_close_below = record.close_below;
  record.group_stop_loss = record.group_all_stop_loss = record.stop_loss_floating;
  record.group_take_profit = record.group_all_take_profit = record.take_profit_floating;
  record.entry_class = NO_ENTRY_CLASS;
  EntryClass key = {params.tmeo, params.tcto, 0, nullptr};
  auto found = std::lower_bound(classes.begin(), classes.end(), key, class_before);
  if (found != classes.end() && same_class(*found, key)) {
    record.entry_class = static_cast<uint32_t>(found - classes.begin());
  }
  return record;
}

// What a LaneWalk points into.
struct WalkStorage {
  std::vector<EntryClass> classes;
  std::vector<uint32_t> waiting;
  std::vector<LaneRecord> records;
  std::vector<SeatVector> side_vectors;
  std::vector<uint32_t> side_lanes;
  std::vector<uint32_t> events;
  std::vector<uint32_t> walked;
  std::vector<uint32_t> rescreen;
  std::vector<uint32_t> leader;
  std::vector<uint32_t> next_member;
  LaneWalk walk;
};

}  // namespace

struct LaneScratch {
  WalkStorage storage;
  LaneSignals signals;
  std::vector<ChunkBar> chunk;
  std::vector<double> entry_means;  // of a lazy chunk's bars
  std::vector<uint16_t> contexts;
};

namespace {

// Every lane's equity after the bar just walked, into
// paths[lane].block_equity[block]: a holding group's from its seat, a flat
// group's last mark, a stopped lane's at its stop-out. A group's leader holds
// its state.
void take_block_equity(const LaneWalk &walk, size_t block, RunPath *paths) {
  for (uint32_t lane = 0; lane < walk.lane_count; ++lane) {
    const LaneRecord &record = walk.lanes[walk.leader[lane]];
    if (record.status == LaneStatus::STOPPED) {
      paths[lane].block_equity[block] = walk.accounts[lane].equity;
    } else if (record.status == LaneStatus::FLAT) {
      paths[lane].block_equity[block] = record.account.equity;
    }
  }
  for (const ActiveSide &side : walk.sides) {
    for (size_t seat = 0; seat < side.count; ++seat) {
      for (uint32_t lane = side.lane[seat]; lane != NO_LANE; lane = walk.next_member[lane]) {
        paths[lane].block_equity[block] = seat_value(side, LAST_EQUITY, seat);
      }
    }
  }
}

// Sets up the walk of `count` lanes over `bars` bars, every lane flat.
void set_up_walk(const LaneParams *lanes, size_t count, const AccountConstants &constants,
                 uint64_t bars, Account *accounts, WalkStorage *storage) {
  storage->classes = entry_classes(lanes, count);
  std::vector<uint32_t> class_start(storage->classes.size() + 1, 0);
  storage->records.clear();
  for (size_t lane = 0; lane < count; ++lane) {
    storage->records.push_back(lane_record(lanes[lane], constants, storage->classes));
    uint32_t entry_class = storage->records.back().entry_class;
    if (entry_class != NO_ENTRY_CLASS) class_start[entry_class + 1] += 1;
  }
  // Each class's list has room for all of its lanes.
  // (assign, not resize: a scratch's storage starts as a fresh one would)
  storage->waiting.assign(count, 0);
  for (size_t c = 0; c < storage->classes.size(); ++c) {
    class_start[c + 1] += class_start[c];
    storage->classes[c].waiting = storage->waiting.data() + class_start[c];
  }

  // Each side's arrays have room for every lane and one inert vector more.
  const size_t vectors = count / LANE_WIDTH + 1;
  SeatVector inert;
  for (auto &field : inert.field) {
    for (double &value : field) value = NAN;
  }
  storage->side_vectors.assign(2 * vectors, inert);
  storage->side_lanes.assign(2 * vectors * LANE_WIDTH, 0);
  storage->events.assign(2 * vectors, 0);
  storage->walked.assign(2 * vectors, 0);
  storage->rescreen.assign(2 * vectors, 0);
  storage->leader.assign(count, 0);
  storage->next_member.assign(count, NO_LANE);
  LaneWalk &walk = storage->walk;
  walk = {};
  walk.leader = storage->leader.data();
  walk.next_member = storage->next_member.data();
  for (int side = 0; side < 2; ++side) {
    walk.sides[side] = {0, storage->side_vectors.data() + side * vectors,
                        storage->side_lanes.data() + side * vectors * LANE_WIDTH, 0};
    walk.events[side] = storage->events.data() + side * vectors;
    walk.walked[side] = storage->walked.data() + side * vectors;
    walk.rescreen[side] = storage->rescreen.data() + side * vectors;
  }
  walk.constants = &constants;
  walk.lanes = storage->records.data();
  walk.lane_count = count;
  walk.classes = storage->classes.data();
  walk.class_count = storage->classes.size();
  walk.first_waiting = walk.class_count;
  walk.bars = bars;
  walk.accounts = accounts;
}

}  // namespace

LaneChunkFunction lane_chunk_function(SimdLevel level) {
  return simd_copy(level, run_lane_chunk_sse2, run_lane_chunk_avx2);
}

LaneScratch *new_lane_scratch() { return new LaneScratch; }

void free_lane_scratch(LaneScratch *scratch) { delete scratch; }

void run_lane_backtests(const TradingSeries &series, const SignalTable &signals,
                        double t_small, double t_large, const LaneParams *lanes, size_t count,
                        const AccountConstants &constants, Account *accounts, RunPath *paths,
                        LaneScratch *scratch) {
  run_lane_backtests_on(lane_chunk_function(simd_level()), CHUNK_BARS, series, signals, t_small,
                        t_large, lanes, count, constants, accounts, paths, scratch);
}

void run_lane_backtests_on(LaneChunkFunction kernel, size_t chunk_bars,
                           const TradingSeries &series, const SignalTable &signals,
                           double t_small, double t_large, const LaneParams *lanes,
                           size_t count, const AccountConstants &constants, Account *accounts,
                           RunPath *paths, LaneScratch *scratch) {
  std::unique_ptr<LaneScratch> own;
  if (scratch == nullptr) {
    own.reset(new_lane_scratch());
    scratch = own.get();
  }
  WalkStorage &storage = scratch->storage;
  set_up_walk(lanes, count, constants, series.close.size(), accounts, &storage);
  LaneWalk *walk = &storage.walk;
  walk->record_paths = paths != nullptr;
  walk->screens = constants.position_size > 0.0;
  start_lanes(walk);

  // A recorded path takes each block's equity at the block's last bar:
  // chunks end there too.
  LaneSignals *lane_signals = &scratch->signals;
  fill_lane_signals(signals, lane_signals);
  std::vector<ChunkBar> &chunk = scratch->chunk;
  chunk.assign(chunk_bars, ChunkBar{});
  std::vector<double> &entry_means = scratch->entry_means;
  entry_means.resize(chunk_bars);
  std::vector<uint16_t> &contexts = scratch->contexts;
  contexts.resize(chunk_bars);
  ChunkSource source;
  SeriesClassifier classifier = make_series_classifier(series, t_small, t_large);
  ClassHistory history;
  size_t total = series.close.size();
  size_t length = 0;
  bool block_set[PATH_BLOCKS] = {};
  for (size_t first = 0; first < total; first += length) {
    length = total - first < chunk_bars ? total - first : chunk_bars;
    // The first bar past the block of `first`: the least i with
    // floor(i * PATH_BLOCKS / total) > path_block.
    size_t path_block = block_of_bar(first, total, PATH_BLOCKS);
    size_t block_end = ((path_block + 1) * total + PATH_BLOCKS - 1) / PATH_BLOCKS;
    if (paths != nullptr && first + length > block_end) length = block_end - first;
    // A chunk that begins with no lane holding a position is resolved lazily:
    // until one enters, the walk reads only the bars' entry_mean.
    if (!holds_positions(*walk)) {
      resolve_chunk_entries(series, *lane_signals, classifier, constants, first, length,
                            &history, entry_means.data(), contexts.data(), &source);
      kernel({length, chunk.data(), &source, entry_means.data()}, walk);
    } else {
      resolve_chunk(series, *lane_signals, classifier, constants, first, length, &history,
                    chunk.data());
      kernel({length, chunk.data(), nullptr, nullptr}, walk);
    }
    if (paths != nullptr && first + length == block_end) {
      take_block_equity(*walk, path_block, paths);
      block_set[path_block] = true;
    }
  }
  // Only lanes holding positions read the last bar, and they read it complete.
  finish_lanes(walk, total == 0 ? nullptr : &chunk[length - 1]);
  for (size_t lane = 0; paths != nullptr && lane < count; ++lane) {
    RunPath &path = paths[lane];
    const LaneRecord &record = storage.records[lane];
    path.return_sum = record.return_sum[0];
    path.return_sum2 = record.return_sum[1];
    path.return_sum3 = record.return_sum[2];
    path.return_sum4 = record.return_sum[3];
    // Blocks without a bar repeat the block before them.
    double previous = constants.start_balance;
    for (size_t b = 0; b < PATH_BLOCKS; ++b) {
      if (!block_set[b]) path.block_equity[b] = previous;
      previous = path.block_equity[b];
    }
  }
}
