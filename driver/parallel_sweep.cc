// The sweep on worker threads. Each threshold pair is one preparation (its
// table build, its report and its resolved signals) and a few parts of its
// backtests, which share what the preparation made. Workers take units in an
// order that starts each pair's preparation one pair ahead of its parts, so
// that parts seldom wait; the calling thread writes the output in sweep order
// as units complete. Workers stay within a window of pairs ahead of the
// writer, so buffered output stays bounded whatever the sweep prints.
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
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

struct Part {
  size_t first_point;
  size_t point_count;
  std::string output;
  bool done = false;
};

struct SweepPair {
  double t_small;
  double t_large;
  std::vector<StrategyParams> points;   // in sweep order

  std::once_flag prepared;
  bool prepared_done = false;
  std::string report;
  std::unique_ptr<SignalTable> signals;
  std::atomic<int> parts_left{0};
  std::vector<Part> parts;
};

// The grid, enumerated by the sweep's own loops.
std::vector<std::unique_ptr<SweepPair>> enumerate_grid() {
  std::vector<std::unique_ptr<SweepPair>> pairs;
  StrategyParams params = initial_strategy_params();
  walk_sweep_grid(
      &params,
      [&]() {
        pairs.push_back(std::make_unique<SweepPair>());
        pairs.back()->t_small = params.t_small;
        pairs.back()->t_large = params.t_large;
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
  std::vector<std::unique_ptr<SweepPair>> pairs;
  std::vector<Unit> order;     // the order in which workers take units
  int window_pairs;

  std::atomic<size_t> next_unit{0};
  std::mutex mutex;
  std::condition_variable unit_done;      // a unit finished
  std::condition_variable pair_written;   // the writer moved on
  int pairs_written = 0;
};

void prepare_pair(Sweep *sweep, SweepPair *pair) {
  // The pair's first point holds its thresholds, as the process-wide record
  // of the one-thread sweep does while it builds. The tables are needed only
  // here, so they live only here.
  const StrategyParams &params = pair->points.front();
  auto tables = std::make_unique<ContextTables>();
  build_stats_fast(tables.get(), *sweep->learning, params.t_small, params.t_large);
  report_stats(*tables, &pair->report);
  pair->signals = std::make_unique<SignalTable>();
  build_signal_table(*tables, params.tctc, pair->signals.get());
}

void run_part(Sweep *sweep, SweepPair *pair, Part *part) {
  std::vector<LaneParams> lanes;
  for (size_t i = 0; i < part->point_count; ++i) {
    const StrategyParams &p = pair->points[part->first_point + i];
    lanes.push_back({p.sl, p.tp, p.tmeo, p.tmec, p.tcto});
  }
  std::vector<Account> accounts(part->point_count);
  run_lane_backtests(*sweep->series, *pair->signals, pair->t_small, pair->t_large,
                     lanes.data(), lanes.size(), accounts.data());
  for (size_t i = 0; i < part->point_count; ++i) {
    double result = report_backtest(accounts[i], &part->output);
    if (sweep_result_printed(result)) {
      append_param_line(pair->points[part->first_point + i], &part->output);
    }
  }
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
    SweepPair *pair = sweep->pairs[unit.pair].get();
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

void run_sweep_parallel(const BarList &learning, const BarList &trading, FILE *out,
                        unsigned threads, SweepProgressFunction progress,
                        void *progress_context) {
  if (threads == 0) threads = 1;
  Sweep sweep;
  sweep.pairs = enumerate_grid();
  std::vector<double> thresholds;
  for (const auto &pair : sweep.pairs) {
    thresholds.push_back(pair->t_small);
    thresholds.push_back(pair->t_large);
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
    SweepPair &pair = *sweep.pairs[index];
    size_t parts = threads == 1 ? 1 : index >= pair_count - static_cast<int>(threads) ? 4 : 2;
    size_t points = pair.points.size();
    for (size_t part = 0; part < parts; ++part) {
      size_t first = points * part / parts;
      size_t last = points * (part + 1) / parts;
      pair.parts.push_back({first, last - first, {}});
    }
    pair.parts_left = static_cast<int>(parts);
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

  SweepProgress done = {0, 0, 0};
  for (int index = 0; index < pair_count; ++index) {
    SweepPair &pair = *sweep.pairs[index];
    {
      std::unique_lock<std::mutex> lock(sweep.mutex);
      sweep.unit_done.wait(lock, [&] { return pair.prepared_done; });
    }
    fwrite(pair.report.data(), 1, pair.report.size(), out);
    std::string().swap(pair.report);
    for (Part &part : pair.parts) {
      {
        std::unique_lock<std::mutex> lock(sweep.mutex);
        sweep.unit_done.wait(lock, [&] { return part.done; });
      }
      fwrite(part.output.data(), 1, part.output.size(), out);
      std::string().swap(part.output);
      if (progress != nullptr) {
        done.pairs_done += &part == &pair.parts.back();
        done.backtests_done += static_cast<int>(part.point_count);
        done.bar_steps_done += part.point_count * series.close.size();
        progress(done, progress_context);
      }
    }
    {
      std::lock_guard<std::mutex> lock(sweep.mutex);
      sweep.pairs_written = index + 1;
    }
    sweep.pair_written.notify_all();
  }
  for (std::thread &worker : workers) worker.join();
}
