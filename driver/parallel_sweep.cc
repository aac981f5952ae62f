// The sweep on worker threads. Each work unit is one part of the backtests
// of one threshold pair. The first worker to reach a pair builds its tables,
// its report and its resolved signals, which the pair's parts then share; the
// calling thread writes the units' output in sweep order as they complete.
// Workers run at most a window of units ahead of the writer, so buffered
// output stays bounded whatever the sweep prints.
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/sweep.h"
#include "sim/backtest.h"
#include "sim/lane_backtest.h"
#include "stats/context_tables.h"
#include "stats/report.h"

namespace {

struct SweepPair {
  double t_small;
  double t_large;
  std::vector<StrategyParams> points;   // in sweep order
};

// The grid, enumerated by the sweep's own loops.
std::vector<SweepPair> enumerate_grid() {
  std::vector<SweepPair> pairs;
  StrategyParams params = initial_strategy_params();
  walk_sweep_grid(
      &params, [&]() { pairs.push_back({params.t_small, params.t_large, {}}); },
      [&]() { pairs.back().points.push_back(params); });
  for (const SweepPair &pair : pairs) {
    for (const StrategyParams &point : pair.points) {
      if (point.tctc != pair.points.front().tctc) abort();  // lanes must share it
    }
  }
  return pairs;
}

// What the parts of one pair share; built once by whichever worker comes first.
struct PairData {
  std::once_flag prepared;
  std::string report;
  std::unique_ptr<SignalTable> signals;
  std::atomic<int> parts_left;
};

struct Unit {
  int pair;
  size_t first_point;
  size_t point_count;
  bool first_of_pair;
  std::string output;
  bool done = false;
};

struct Sweep {
  const BarList *learning;
  const TradingSeries *series;
  std::vector<SweepPair> pairs;
  std::vector<std::unique_ptr<PairData>> pair_data;
  std::vector<Unit> units;
  size_t window;

  std::atomic<size_t> next_unit{0};
  std::mutex mutex;
  std::condition_variable unit_done;      // a unit finished
  std::condition_variable unit_written;   // the writer moved on
  size_t written = 0;
};

void prepare_pair(Sweep *sweep, int pair, ContextTables *tables) {
  const SweepPair &grid = sweep->pairs[pair];
  PairData &data = *sweep->pair_data[pair];
  // The pair's first point holds its thresholds, as the straightforward
  // sweep's record does while it builds.
  const StrategyParams &params = grid.points.front();
  build_stats(tables, *sweep->learning, params);
  report_stats(*tables, &data.report);
  data.signals = std::make_unique<SignalTable>();
  build_signal_table(*tables, params.tctc, data.signals.get());
}

void run_unit(Sweep *sweep, Unit *unit, ContextTables *tables) {
  const SweepPair &grid = sweep->pairs[unit->pair];
  PairData &data = *sweep->pair_data[unit->pair];
  std::call_once(data.prepared, prepare_pair, sweep, unit->pair, tables);

  // The grid holds tctc fixed, so every lane of the pair reads the signals
  // resolved for the pair's first point.
  std::vector<LaneParams> lanes;
  for (size_t i = 0; i < unit->point_count; ++i) {
    const StrategyParams &p = grid.points[unit->first_point + i];
    lanes.push_back({p.sl, p.tp, p.tmeo, p.tmec, p.tcto});
  }
  std::vector<Account> accounts(unit->point_count);
  run_lane_backtests(*sweep->series, *data.signals, grid.t_small, grid.t_large, lanes.data(),
                     lanes.size(), accounts.data());

  for (size_t i = 0; i < unit->point_count; ++i) {
    double result = report_backtest(accounts[i], &unit->output);
    if (sweep_result_printed(result)) {
      append_param_line(grid.points[unit->first_point + i], &unit->output);
    }
  }
  if (--data.parts_left == 0) data.signals.reset();
}

void work(Sweep *sweep) {
  auto tables = std::make_unique<ContextTables>();
  for (;;) {
    size_t index = sweep->next_unit.fetch_add(1);
    if (index >= sweep->units.size()) return;
    {
      std::unique_lock<std::mutex> lock(sweep->mutex);
      sweep->unit_written.wait(lock, [&] { return index < sweep->written + sweep->window; });
    }
    run_unit(sweep, &sweep->units[index], tables.get());
    {
      std::lock_guard<std::mutex> lock(sweep->mutex);
      sweep->units[index].done = true;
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

void run_sweep_parallel(const BarList &learning, const BarList &trading, FILE *out,
                        unsigned threads, SweepProgressFunction progress,
                        void *progress_context) {
  if (threads == 0) threads = 1;
  TradingSeries series = make_trading_series(trading);
  Sweep sweep;
  sweep.learning = &learning;
  sweep.series = &series;
  sweep.pairs = enumerate_grid();
  // With several workers each pair is split in two, so that the last round
  // of pairs does not leave most workers idle.
  size_t parts = threads > 1 ? 2 : 1;
  for (size_t pair = 0; pair < sweep.pairs.size(); ++pair) {
    sweep.pair_data.push_back(std::make_unique<PairData>());
    size_t points = sweep.pairs[pair].points.size();
    sweep.pair_data.back()->parts_left = static_cast<int>(parts);
    for (size_t part = 0; part < parts; ++part) {
      size_t first = points * part / parts;
      size_t last = points * (part + 1) / parts;
      sweep.units.push_back({static_cast<int>(pair), first, last - first, part == 0, {}});
    }
  }
  sweep.window = 4 * static_cast<size_t>(threads);

  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work, &sweep);

  SweepProgress done = {0, 0, 0};
  for (size_t index = 0; index < sweep.units.size(); ++index) {
    Unit &unit = sweep.units[index];
    {
      std::unique_lock<std::mutex> lock(sweep.mutex);
      sweep.unit_done.wait(lock, [&] { return unit.done; });
    }
    if (unit.first_of_pair) {
      std::string &report = sweep.pair_data[unit.pair]->report;
      fwrite(report.data(), 1, report.size(), out);
      std::string().swap(report);
    }
    fwrite(unit.output.data(), 1, unit.output.size(), out);
    std::string().swap(unit.output);
    {
      std::lock_guard<std::mutex> lock(sweep.mutex);
      sweep.written = index + 1;
    }
    sweep.unit_written.notify_all();
    if (progress != nullptr) {
      bool pair_complete = index + 1 == sweep.units.size() ||
                           sweep.units[index + 1].first_of_pair;
      if (pair_complete) done.pairs_done += 1;
      done.backtests_done += static_cast<int>(unit.point_count);
      done.bar_steps_done += unit.point_count * series.close.size();
      progress(done, progress_context);
    }
  }
  for (std::thread &worker : workers) worker.join();
}
