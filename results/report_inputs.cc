/*
 * Produces the file rows and equity curves of the pages by walking runs again over the bars.
 * equity_curves makes one flat series for all runs, then the tables of each distinct threshold
 * pair, then the walks, and last turns the kept marks' indices into times; each stage reads what
 * the one before has finished. The joined curve is built in two steps: append_joined_walk is
 * called once per window, in time order, and joined_points then thins the whole.
 */
#include "results/report_inputs.h"

#include <memory>
#include <vector>

#include "common/text_format.h"
#include "common/worker_threads.h"
#include "results/downsample.h"
#include "results/report_walk.h"
#include "sweep/sweep_consumer.h"

namespace {

std::string minute_text(int64_t m) {
  std::string text;
  append_format(&text, "%04lld.%02lld.%02lld %02lld:%02lld",
                static_cast<long long>(m / 100000000), static_cast<long long>(m / 1000000 % 100),
                static_cast<long long>(m / 10000 % 100), static_cast<long long>(m / 100 % 100),
                static_cast<long long>(m % 100));
  return text;
}

// The equity of every marked bar of the reference walk of the run learned
// on `learning` and traded on `trading`.
std::vector<double> walked_equity(const BarList &learning, const BarList &trading,
                                  const StrategyParams &params,
                                  const AccountConstants &constants) {
  WalkSeries series;
  make_walk_series(&series, learning, trading, {params}, 1);
  auto tables = std::make_unique<ContextTables>();
  build_walk_tables(tables.get(), series, params.t_small, params.t_large);
  std::vector<double> equity;
  walk_run(series, *tables, params, constants, &equity);
  return equity;
}

// Every INDEX_STEP-th bar of a list, from one walk, so that a few bars can be
// found by their index without walking the list again.
constexpr size_t INDEX_STEP = 64;

// The entries point into the list, which must outlive them. An empty list gives no entries.
std::vector<const Bar *> index_list(const BarList &bars) {
  std::vector<const Bar *> every;
  size_t index = 0;
  for (const Bar *bar = bars.first; bar != nullptr; bar = bar->next, ++index) {
    if (index % INDEX_STEP == 0) every.push_back(bar);
  }
  return every;
}

// Index 200 starts at every[3], which is bar 192, and follows next 8 times, so a lookup takes at
// most 63 steps. The index must be that of a bar in the list, as nothing here checks for its end.
const Bar *indexed_bar(const std::vector<const Bar *> &every, size_t index) {
  const Bar *bar = every[index / INDEX_STEP];
  for (size_t k = index % INDEX_STEP; k > 0; --k) bar = bar->next;
  return bar;
}

// The run's walk, its marks downsampled as they come, each kept one with the
// running maximum of the equity up to it, which starts where the account's
// does, at the start balance.
std::vector<KeptValue> walked_points(const WalkSeries &series, const ContextTables &tables,
                                     const StrategyParams &params,
                                     const AccountConstants &constants, size_t max_points) {
  const size_t bars = series.trading->close.size();
  // The sampler is told the number of marks before the walk starts, and assumes one for each
  // trading bar.
  ExtremeSampler sampler = extreme_sampler(bars, max_points);
  double peak = constants.start_balance;
  // The lambda holds sampler and peak by reference, so the second pass below can reuse it once
  // both have been set anew. The peak is raised before the value is taken, so a mark that sets a
  // new high carries itself as its peak.
  auto take = [&](double equity) {
    if (equity > peak) peak = equity;
    take_value(&sampler, equity, peak);
  };
  walk_run_marking(series, tables, params, constants, take);
  // The move is written out because a member of a local variable is not moved from implicitly on
  // return.
  if (sampler.taken == bars) return std::move(sampler.kept);
  // A stop-out ended the walk early, and the buckets are those of fewer
  // marks: they are cut again from the trace.
  std::vector<double> equity;
  walk_run(series, tables, params, constants, &equity);
  sampler = extreme_sampler(equity.size(), max_points);
  peak = constants.start_balance;
  for (double value : equity) take(value);
  return std::move(sampler.kept);
}

}  // namespace

std::string bar_time_text(const Bar &bar) { return minute_text(bar_minute(bar)); }

ReportFile report_file(const std::string &path, const ReportBars &bars) {
  // A list takes precedence; the columns are read only when there is none, and then their minute
  // must be filled. Without bars both times stay empty.
  if (bars.list != nullptr) {
    ReportFile file = {path, bar_count(*bars.list), "", ""};
    if (bars.list->first != nullptr) {
      file.first_bar = bar_time_text(*bars.list->first);
      file.last_bar = bar_time_text(*bars.list->last);
    }
    return file;
  }
  const UninitialisedVector<int64_t> &minutes = bars.columns->minute;
  ReportFile file = {path, column_bar_count(*bars.columns), "", ""};
  if (!minutes.empty()) {
    file.first_bar = minute_text(minutes[0]);
    file.last_bar = minute_text(minutes[minutes.size() - 1]);
  }
  return file;
}

EquityCurve equity_curve(const BarList &learning, const BarList &trading,
                         const StrategyParams &params, const AccountConstants &constants,
                         size_t max_points) {
  return equity_curves(learning, trading, {params}, constants, max_points)[0];
}

std::vector<EquityCurve> equity_curves(const BarList &learning, const BarList &trading,
                                       const std::vector<StrategyParams> &runs,
                                       const AccountConstants &constants, size_t max_points,
                                       unsigned threads) {
  return equity_curves(report_bars(learning), report_bars(trading), runs, constants, max_points,
                       threads);
}

std::vector<EquityCurve> equity_curves(const ReportBars &learning, const ReportBars &trading,
                                       const std::vector<StrategyParams> &runs,
                                       const AccountConstants &constants, size_t max_points,
                                       unsigned threads) {
  std::vector<EquityCurve> curves(runs.size());
  // Returns before any bar is read, as there is nothing to walk.
  if (runs.empty()) return curves;
  // The points' times come from the trading columns, or from its list, found
  // by index while the series are made.
  std::vector<const Bar *> every;
  WalkSeries series;
  // One file's series serves both.
  bool one_file = learning.list == trading.list && learning.columns == trading.columns;
  // With a list, the index and the series are made side by side: task 1 writes only every and task
  // 0 only series, so they need no lock. Columns find a time by subscript and need no index, hence
  // the single task.
  run_tasks_on_threads(trading.list != nullptr ? 2 : 1, [&](size_t task) {
    if (task == 1) {
      every = index_list(*trading.list);
    } else if (learning.list != nullptr) {
      make_walk_series(&series, *learning.list, one_file ? *learning.list : *trading.list, runs,
                       threads);
    } else {
      make_walk_series(&series, *learning.columns,
                       one_file ? *learning.columns : *trading.columns, runs, threads);
    }
  });
  // Runs of one threshold pair learn the same tables: each is built once.
  std::vector<size_t> tables_of(runs.size());
  std::vector<size_t> pair_run;   // the first run of each distinct pair
  for (size_t i = 0; i < runs.size(); ++i) {
    size_t t = 0;
    // Thresholds match only when exactly equal. Runs with pairs A, B, A give pair_run {0, 1} and
    // tables_of {0, 1, 0}, so the third run uses the first one's tables.
    while (t < pair_run.size() && (runs[pair_run[t]].t_small != runs[i].t_small ||
                                   runs[pair_run[t]].t_large != runs[i].t_large)) {
      ++t;
    }
    if (t == pair_run.size()) pair_run.push_back(i);
    tables_of[i] = t;
  }
  std::vector<std::unique_ptr<ContextTables>> tables(pair_run.size());
  // Each task fills its own slot of a vector already at full size, so no element moves while
  // others are written.
  run_tasks_on_threads(pair_run.size(), [&](size_t t) {
    tables[t] = std::make_unique<ContextTables>();
    const StrategyParams &run = runs[pair_run[t]];
    build_walk_tables(tables[t].get(), series, run.t_small, run.t_large);
  });
  std::vector<std::vector<KeptValue>> kept(runs.size());
  // The walks share the series and tables through const references and write only their own kept
  // entry, which also keeps the curves in the runs' order whichever walk ends first.
  run_tasks_on_threads(runs.size(), [&](size_t i) {
    kept[i] = walked_points(series, *tables[tables_of[i]], runs[i], constants, max_points);
  });
  for (size_t i = 0; i < runs.size(); ++i) {
    std::string line;
    append_param_line(&line, runs[i]);
    // The label is the parameter line without its last character.
    line.pop_back();
    curves[i].label = line;
    // A time is made into text only here, for the points that were kept. The index counts trading
    // bars from the first, and the tag is the running peak stored by walked_points.
    for (const KeptValue &point : kept[i]) {
      std::string time = trading.list != nullptr
                             ? bar_time_text(*indexed_bar(every, point.index))
                             : minute_text(trading.columns->minute[point.index]);
      curves[i].points.push_back({time, point.value, point.tag});
    }
  }
  return curves;
}

void append_joined_walk(JoinedEquity *joined, const BarList &learning, const BarList &trading,
                        const StrategyParams &params, const AccountConstants &constants) {
  std::vector<double> equity = walked_equity(learning, trading, params, constants);
  // Read before anything is appended, so it is where the window before ended, or the joined start
  // balance for the first window.
  double carry = joined->equity.empty() ? joined->start_balance : joined->equity.back();
  size_t index = 0;
  double last = constants.start_balance;
  for (const Bar *bar = trading.first; bar != nullptr; bar = bar->next, ++index) {
    // Past the end of a trace cut short by a stop-out, last keeps its final value, so the joined
    // curve runs flat but still has an entry for every trading bar.
    if (index < equity.size()) last = equity[index];
    // The walk starts from its own start balance, so only its change is added: with a carry of
    // 1040 and a start of 1000, an equity of 990 becomes 1030.
    joined->equity.push_back(carry + (last - constants.start_balance));
    joined->minutes.push_back(bar_minute(*bar));
  }
}

std::vector<EquityPoint> joined_points(const JoinedEquity &joined, size_t max_points) {
  std::vector<EquityPoint> points;
  std::vector<size_t> kept = downsample_extremes(joined.equity, max_points);
  double peak = joined.start_balance;
  size_t next = 0;
  // Goes through the bars between kept points too, because the peak may have been set at one that
  // was dropped. This relies on kept being in ascending order; the loop ends once the last kept
  // index is used.
  for (size_t i = 0; i < joined.equity.size() && next < kept.size(); ++i) {
    if (joined.equity[i] > peak) peak = joined.equity[i];
    if (kept[next] != i) continue;
    points.push_back({minute_text(joined.minutes[i]), joined.equity[i], peak});
    ++next;
  }
  return points;
}
