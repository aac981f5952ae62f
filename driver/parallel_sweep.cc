// Workers take units in an order that starts each pair's preparation one pair
// ahead of its parts, so that parts seldom wait; the calling thread hands the
// results to the consumers in sweep order as units complete. Workers stay
// within a window of pairs and a window of parts ahead of the calling
// thread, so the tables and results held stay bounded whatever the grid.
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/parallel_sweep.h"
#include "sim/backtest.h"
#include "sim/lane_backtest.h"
#include "stats/context_tables.h"
#include "stats/report.h"

namespace {

// Backtests a part holds at most: bounds the results waiting to be handed on.
constexpr uint64_t MAX_PART_POINTS = 2048;

struct Part {
  uint64_t first_point;
  uint64_t point_count;
  std::vector<Account> accounts;
  std::vector<RunPath> paths;   // when the sweep records them
  bool done = false;
};

enum class Preparation { NOT_STARTED, RUNNING, DONE };

// A pair in the window: its preparation and its parts. The slot is taken
// again by the pair window_pairs later once this pair has been handed on.
struct PairSlot {
  uint64_t pair;
  Preparation preparation = Preparation::NOT_STARTED;
  SweepPair result;
  // The tables stay while parts may need a signal table for a tctc of their
  // own; the signals of the grid's first tctc are resolved once for all.
  std::unique_ptr<ContextTables> tables;
  std::unique_ptr<SignalTable> signals;
  int parts_left = 0;
  std::vector<Part> parts;
};

// A unit of work: the preparation of a pair (part < 0) or one of its parts.
struct Unit {
  uint64_t pair;
  int64_t part;
  uint64_t sequence;   // of a part among all parts of the sweep
};

struct Sweep {
  const TradingSeries *learning;
  const std::vector<BarSample> *learning_samples;
  const TradingSeries *series;
  bool record_paths;
  const AccountConstants *constants;
  GridValues values;
  unsigned threads;
  uint64_t window_pairs;
  uint64_t window_parts;

  std::mutex mutex;
  std::condition_variable changed;   // a unit finished or the writer moved on
  // The next unit to hand out: the preparation of pair 0, then for each pair
  // k the preparation of pair k + 1 and the parts of pair k.
  bool first_unit = true;
  uint64_t cursor_pair = 0;
  int64_t cursor_part = -1;          // -1: the preparation of cursor_pair + 1 is next
  uint64_t parts_handed_out = 0;
  uint64_t pairs_written = 0;
  uint64_t parts_written = 0;
  std::vector<PairSlot> slots;       // window_pairs of them
};

uint64_t pair_count(const Sweep &sweep) { return sweep.values.t_small.size(); }

// With several workers each pair is split, and the last pairs finer still, so
// that the end of the sweep does not leave workers idle. Every part resolves
// the bars' signals again, so parts are kept as large as that allows.
uint64_t parts_of(const Sweep &sweep, uint64_t pair) {
  uint64_t points = sweep.values.points_per_pair;
  if (points == 0) return 0;
  uint64_t pairs = pair_count(sweep);
  uint64_t split = sweep.threads == 1 ? 1 : pair + sweep.threads >= pairs ? 4 : 2;
  return std::min(points, std::max(split, (points + MAX_PART_POINTS - 1) / MAX_PART_POINTS));
}

PairSlot &slot_of(Sweep *sweep, uint64_t pair) {
  return sweep->slots[pair % sweep->window_pairs];
}

// Under the lock: the next unit in order, false when all are handed out.
bool next_unit(Sweep *sweep, Unit *unit) {
  uint64_t pairs = pair_count(*sweep);
  if (sweep->first_unit) {
    sweep->first_unit = false;
    if (pairs == 0) return false;
    *unit = {0, -1, 0};
    return true;
  }
  while (sweep->cursor_pair < pairs) {
    if (sweep->cursor_part == -1) {
      sweep->cursor_part = 0;
      if (sweep->cursor_pair + 1 < pairs) {
        *unit = {sweep->cursor_pair + 1, -1, 0};
        return true;
      }
    }
    if (static_cast<uint64_t>(sweep->cursor_part) < parts_of(*sweep, sweep->cursor_pair)) {
      *unit = {sweep->cursor_pair, sweep->cursor_part++, sweep->parts_handed_out++};
      return true;
    }
    sweep->cursor_pair += 1;
    sweep->cursor_part = -1;
  }
  return false;
}

void prepare_pair(Sweep *sweep, PairSlot *slot) {
  const GridValues &values = sweep->values;
  // The build and the signal table's fill write every cell and entry.
  auto tables = std::make_unique_for_overwrite<ContextTables>();
  build_stats_fast(tables.get(), *sweep->learning, *sweep->learning_samples, slot->result.t_small,
                   slot->result.t_large);
  slot->result.notable = notable_contexts(*tables, *sweep->constants);
  append_report_block(slot->result.notable, &slot->result.report_block);
  if (values.points_per_pair == 0) return;
  slot->signals = std::make_unique_for_overwrite<SignalTable>();
  build_signal_table(*tables, values.tctc.front(), slot->signals.get());
  if (values.tctc.size() > 1) slot->tables = std::move(tables);
}

// Runs the part's backtests, the lanes grouped by the tctc whose signals
// they share.
void run_part(Sweep *sweep, PairSlot *slot, Part *part) {
  std::vector<StrategyParams> points;
  for (uint64_t i = 0; i < part->point_count; ++i) {
    points.push_back(grid_point(sweep->values, slot->pair, part->first_point + i));
  }
  part->accounts.resize(part->point_count);
  if (sweep->record_paths) part->paths.resize(part->point_count);
  std::vector<uint64_t> order(points.size());
  for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint64_t a, uint64_t b) { return points[a].tctc < points[b].tctc; });
  std::unique_ptr<SignalTable> own_signals;
  std::vector<LaneParams> lanes;
  std::vector<Account> accounts;
  std::vector<RunPath> paths;
  for (size_t group = 0; group < order.size();) {
    uint32_t tctc = points[order[group]].tctc;
    size_t end = group;
    lanes.clear();
    while (end < order.size() && points[order[end]].tctc == tctc) {
      const StrategyParams &p = points[order[end++]];
      lanes.push_back({p.sl, p.tp, p.tmeo, p.tmec, p.tcto});
    }
    const SignalTable *signals = slot->signals.get();
    if (tctc != sweep->values.tctc.front()) {
      if (own_signals == nullptr) own_signals = std::make_unique_for_overwrite<SignalTable>();
      build_signal_table(*slot->tables, tctc, own_signals.get());
      signals = own_signals.get();
    }
    accounts.resize(lanes.size());
    paths.resize(sweep->record_paths ? lanes.size() : 0);
    run_lane_backtests(*sweep->series, *signals, slot->result.t_small, slot->result.t_large,
                       lanes.data(), lanes.size(), *sweep->constants, accounts.data(),
                       sweep->record_paths ? paths.data() : nullptr);
    for (size_t i = group; i < end; ++i) {
      part->accounts[order[i]] = accounts[i - group];
      if (sweep->record_paths) part->paths[order[i]] = paths[i - group];
    }
    group = end;
  }
}

// Prepares the unit's pair unless another worker has or is doing it; for a
// part, waits until the preparation is done.
void ensure_prepared(Sweep *sweep, PairSlot *slot, std::unique_lock<std::mutex> &lock) {
  if (slot->preparation == Preparation::NOT_STARTED) {
    slot->preparation = Preparation::RUNNING;
    lock.unlock();
    prepare_pair(sweep, slot);
    lock.lock();
    slot->preparation = Preparation::DONE;
    sweep->changed.notify_all();
    return;
  }
  sweep->changed.wait(lock, [&] { return slot->preparation == Preparation::DONE; });
}

void work(Sweep *sweep) {
  std::unique_lock<std::mutex> lock(sweep->mutex);
  Unit unit;
  while (next_unit(sweep, &unit)) {
    // A pair takes its slot once the pair before it in the slot is handed on.
    sweep->changed.wait(lock, [&] {
      return unit.pair < sweep->pairs_written + sweep->window_pairs &&
             (unit.part < 0 || unit.sequence < sweep->parts_written + sweep->window_parts);
    });
    // A preparation that a part of its pair has already done may arrive after
    // the pair was handed on and its slot taken by a later pair.
    if (unit.pair < sweep->pairs_written) continue;
    PairSlot &slot = slot_of(sweep, unit.pair);
    if (slot.pair != unit.pair) {
      // The first unit of this pair to arrive sets the slot up.
      slot = PairSlot();
      slot.pair = unit.pair;
      slot.result = {unit.pair, sweep->values.t_small[unit.pair],
                     sweep->values.t_large[unit.pair], {}, {}};
      uint64_t parts = parts_of(*sweep, unit.pair);
      uint64_t points = sweep->values.points_per_pair;
      for (uint64_t part = 0; part < parts; ++part) {
        uint64_t first = points * part / parts;
        uint64_t last = points * (part + 1) / parts;
        slot.parts.push_back({first, last - first, {}, {}});
      }
      slot.parts_left = static_cast<int>(parts);
    }
    ensure_prepared(sweep, &slot, lock);
    if (unit.part < 0) continue;
    Part &part = slot.parts[static_cast<size_t>(unit.part)];
    lock.unlock();
    run_part(sweep, &slot, &part);
    lock.lock();
    part.done = true;
    if (--slot.parts_left == 0) {
      slot.signals.reset();
      slot.tables.reset();
    }
    sweep->changed.notify_all();
  }
}

}  // namespace

unsigned available_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

void run_sweep_parallel(const BarList &learning, const BarList &trading,
                        const SweepSetup &setup, std::span<const SweepConsumer> consumers,
                        unsigned threads, SweepProgressFunction progress,
                        void *progress_context) {
  if (threads == 0) threads = 1;
  Sweep sweep;
  sweep.constants = &setup.constants;
  sweep.record_paths = setup.record_paths;
  sweep.values = grid_values(setup.grid);
  sweep.threads = threads;
  sweep.window_pairs = threads + 2;
  sweep.window_parts = 2 * (threads + 2);
  sweep.slots.resize(sweep.window_pairs);
  for (PairSlot &slot : sweep.slots) slot.pair = UINT64_MAX;

  std::vector<double> thresholds = sweep.values.t_small;
  thresholds.insert(thresholds.end(), sweep.values.t_large.begin(), sweep.values.t_large.end());
  TradingSeries series = make_trading_series(trading, thresholds);
  TradingSeries learning_series;
  if (&learning != &trading) learning_series = make_trading_series(learning, thresholds);
  sweep.learning = &learning == &trading ? &series : &learning_series;
  sweep.series = &series;
  std::vector<BarSample> learning_samples = bar_samples(*sweep.learning);
  sweep.learning_samples = &learning_samples;

  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work, &sweep);

  uint64_t pairs = pair_count(sweep);
  SweepProgress done = {0, pairs, 0, pairs * sweep.values.points_per_pair, 0};
  uint64_t run_index = 0;
  for (uint64_t pair = 0; pair < pairs; ++pair) {
    PairSlot &slot = slot_of(&sweep, pair);
    {
      std::unique_lock<std::mutex> lock(sweep.mutex);
      sweep.changed.wait(lock, [&] {
        return slot.pair == pair && slot.preparation == Preparation::DONE;
      });
    }
    for (const SweepConsumer &consumer : consumers) consumer.begin_pair(consumer.context, slot.result);
    std::vector<NotableContext>().swap(slot.result.notable);
    std::string().swap(slot.result.report_block);
    for (Part &part : slot.parts) {
      {
        std::unique_lock<std::mutex> lock(sweep.mutex);
        sweep.changed.wait(lock, [&] { return part.done; });
      }
      for (uint64_t i = 0; i < part.point_count; ++i) {
        const Account &account = part.accounts[i];
        StrategyParams params = grid_point(sweep.values, pair, part.first_point + i);
        SweepRun run = {run_index++, &params, &account,
                        account_reported(account, setup.constants),
                        setup.record_paths ? &part.paths[i] : nullptr};
        for (const SweepConsumer &consumer : consumers) consumer.end_run(consumer.context, run);
      }
      std::vector<Account>().swap(part.accounts);
      std::vector<RunPath>().swap(part.paths);
      {
        std::lock_guard<std::mutex> lock(sweep.mutex);
        sweep.parts_written += 1;
      }
      sweep.changed.notify_all();
      done.backtests_done += part.point_count;
      done.bar_steps_done += part.point_count * series.close.size();
      if (&part == &slot.parts.back()) done.pairs_done += 1;
      if (progress != nullptr) progress(done, progress_context);
    }
    if (slot.parts.empty()) {
      done.pairs_done += 1;
      if (progress != nullptr) progress(done, progress_context);
    }
    {
      std::lock_guard<std::mutex> lock(sweep.mutex);
      sweep.pairs_written = pair + 1;
    }
    sweep.changed.notify_all();
  }
  for (std::thread &worker : workers) worker.join();
  for (const SweepConsumer &consumer : consumers) consumer.end_sweep(consumer.context);
}
