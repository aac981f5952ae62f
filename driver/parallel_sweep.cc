// Workers take units in an order that starts each pair's preparation one pair
// ahead of its parts, so that parts seldom wait; the calling thread hands the
// results to the consumers in sweep order as units complete. Workers stay
// within a window of pairs ahead of the calling thread, so the results held
// stay bounded whatever the grid.
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/parallel_sweep.h"
#include "sim/backtest.h"
#include "sim/lane_backtest.h"
#include "stats/context_tables.h"
#include "stats/report.h"

namespace {

struct Part {
  size_t first_point;
  size_t point_count;
  std::vector<Account> accounts;
  bool done = false;
};

struct PairWork {
  SweepPair pair;
  std::vector<StrategyParams> points;   // in sweep order

  std::once_flag prepared;
  bool prepared_done = false;
  std::unique_ptr<SignalTable> signals;
  std::atomic<int> parts_left{0};
  std::vector<Part> parts;
};

// The grid, enumerated by the sweep's own loops.
std::vector<std::unique_ptr<PairWork>> enumerate_grid(const SweepGrid &grid) {
  std::vector<std::unique_ptr<PairWork>> pairs;
  StrategyParams params = initial_strategy_params();
  walk_sweep_grid(
      grid, &params,
      [&]() {
        pairs.push_back(std::make_unique<PairWork>());
        pairs.back()->pair = {pairs.size() - 1, params.t_small, params.t_large, {}};
      },
      [&]() { pairs.back()->points.push_back(params); });
  for (const auto &pair : pairs) {
    for (const StrategyParams &point : pair->points) {
      if (point.tctc != pair->points.front().tctc) abort();  // the lanes share it
    }
  }
  return pairs;
}

// A unit of work: the preparation of a pair (part < 0) or one of its parts.
struct Unit {
  int pair;
  int part;
};

struct Sweep {
  const TradingSeries *learning;
  const TradingSeries *series;
  const AccountConstants *constants;
  std::vector<std::unique_ptr<PairWork>> pairs;
  std::vector<Unit> order;     // the order in which workers take units
  int window_pairs;

  std::atomic<size_t> next_unit{0};
  std::mutex mutex;
  std::condition_variable unit_done;      // a unit finished
  std::condition_variable pair_written;   // the writer moved on
  int pairs_written = 0;
};

void prepare_pair(Sweep *sweep, PairWork *work) {
  // The tables are needed only here, so they live only here. A pair without
  // points has nothing to resolve signals for.
  auto tables = std::make_unique<ContextTables>();
  build_stats_fast(tables.get(), *sweep->learning, work->pair.t_small, work->pair.t_large);
  work->pair.notable = notable_contexts(*tables, *sweep->constants);
  if (work->points.empty()) return;
  work->signals = std::make_unique<SignalTable>();
  build_signal_table(*tables, work->points.front().tctc, work->signals.get());
}

void run_part(Sweep *sweep, PairWork *pair, Part *part) {
  std::vector<LaneParams> lanes;
  for (size_t i = 0; i < part->point_count; ++i) {
    const StrategyParams &p = pair->points[part->first_point + i];
    lanes.push_back({p.sl, p.tp, p.tmeo, p.tmec, p.tcto});
  }
  part->accounts.resize(part->point_count);
  run_lane_backtests(*sweep->series, *pair->signals, pair->pair.t_small, pair->pair.t_large,
                     lanes.data(), lanes.size(), *sweep->constants, part->accounts.data());
  if (--pair->parts_left == 0) pair->signals.reset();
}

void work(Sweep *sweep) {
  for (;;) {
    size_t index = sweep->next_unit.fetch_add(1);
    if (index >= sweep->order.size()) return;
    Unit unit = sweep->order[index];
    {
      std::unique_lock<std::mutex> lock(sweep->mutex);
      sweep->pair_written.wait(
          lock, [&] { return unit.pair < sweep->pairs_written + sweep->window_pairs; });
    }
    PairWork *pair = sweep->pairs[unit.pair].get();
    std::call_once(pair->prepared, prepare_pair, sweep, pair);
    if (unit.part >= 0) run_part(sweep, pair, &pair->parts[unit.part]);
    {
      std::lock_guard<std::mutex> lock(sweep->mutex);
      if (unit.part < 0) {
        pair->prepared_done = true;
      } else {
        pair->parts[unit.part].done = true;
      }
    }
    sweep->unit_done.notify_all();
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
  sweep.pairs = enumerate_grid(setup.grid);
  std::vector<double> thresholds;
  for (const auto &work : sweep.pairs) {
    thresholds.push_back(work->pair.t_small);
    thresholds.push_back(work->pair.t_large);
  }
  TradingSeries series = make_trading_series(trading, thresholds);
  TradingSeries learning_series;
  if (&learning != &trading) learning_series = make_trading_series(learning, thresholds);
  sweep.learning = &learning == &trading ? &series : &learning_series;
  sweep.series = &series;
  // With several workers each pair is split, and the last pairs finer still,
  // so that the end of the sweep does not leave workers idle. Every part
  // resolves the bars' signals again, so parts are kept as large as that
  // allows.
  int pair_count = static_cast<int>(sweep.pairs.size());
  for (int index = 0; index < pair_count; ++index) {
    PairWork &work = *sweep.pairs[index];
    size_t points = work.points.size();
    size_t parts = points == 0 ? 0
                   : threads == 1 ? 1
                   : index >= pair_count - static_cast<int>(threads) ? 4
                                                                     : 2;
    for (size_t part = 0; part < parts; ++part) {
      size_t first = points * part / parts;
      size_t last = points * (part + 1) / parts;
      work.parts.push_back({first, last - first, {}});
    }
    work.parts_left = static_cast<int>(parts);
  }
  if (pair_count > 0) sweep.order.push_back({0, -1});
  for (int pair = 0; pair < pair_count; ++pair) {
    if (pair + 1 < pair_count) sweep.order.push_back({pair + 1, -1});
    for (size_t part = 0; part < sweep.pairs[pair]->parts.size(); ++part) {
      sweep.order.push_back({pair, static_cast<int>(part)});
    }
  }
  sweep.window_pairs = static_cast<int>(threads) + 2;

  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work, &sweep);

  GridSize size = sweep_grid_size(setup.grid);
  SweepProgress done = {0, size.pairs, 0, size.runs, 0};
  uint64_t run_index = 0;
  for (int index = 0; index < pair_count; ++index) {
    PairWork &work = *sweep.pairs[index];
    {
      std::unique_lock<std::mutex> lock(sweep.mutex);
      sweep.unit_done.wait(lock, [&] { return work.prepared_done; });
    }
    for (const SweepConsumer &consumer : consumers) consumer.begin_pair(consumer.context, work.pair);
    std::vector<NotableContext>().swap(work.pair.notable);
    for (Part &part : work.parts) {
      {
        std::unique_lock<std::mutex> lock(sweep.mutex);
        sweep.unit_done.wait(lock, [&] { return part.done; });
      }
      for (size_t i = 0; i < part.point_count; ++i) {
        const Account &account = part.accounts[i];
        SweepRun run = {run_index++, &work.points[part.first_point + i], &account,
                        account_reported(account, setup.constants)};
        for (const SweepConsumer &consumer : consumers) consumer.end_run(consumer.context, run);
      }
      std::vector<Account>().swap(part.accounts);
      if (progress != nullptr) {
        done.pairs_done += &part == &work.parts.back();
        done.backtests_done += part.point_count;
        done.bar_steps_done += part.point_count * series.close.size();
        progress(done, progress_context);
      }
    }
    if (work.parts.empty() && progress != nullptr) {
      done.pairs_done += 1;
      progress(done, progress_context);
    }
    {
      std::lock_guard<std::mutex> lock(sweep.mutex);
      sweep.pairs_written = index + 1;
    }
    sweep.pair_written.notify_all();
  }
  for (std::thread &worker : workers) worker.join();
  for (const SweepConsumer &consumer : consumers) consumer.end_sweep(consumer.context);
}
