/*
 * Reads the bars into flat series once for a whole set of runs, then builds each run's tables and
 * walks it from those series. make_walk_series has to come first: build_walk_tables reads the
 * learning half of what it fills, and walk_run reads the trading half together with the tables.
 * Both take the series as const, so one series serves run after run.
 */
#include "results/report_walk.h"

#include "stats/series_tables.h"

namespace {

std::vector<double> run_thresholds(const std::vector<StrategyParams> &runs) {
  std::vector<double> thresholds;
  for (const StrategyParams &run : runs) {
    thresholds.push_back(run.t_small);
    thresholds.push_back(run.t_large);
  }
  return thresholds;
}

template <typename Bars>
void make_series_of(WalkSeries *series, const Bars &learning, const Bars &trading,
                    const std::vector<StrategyParams> &runs, unsigned threads) {
  std::vector<double> thresholds = run_thresholds(runs);
  series->learning = make_trading_series(learning, thresholds, threads, &series->learning_moves);
  // Compares addresses, not contents: two equal lists held separately are still read twice.
  if (&learning == &trading) {
    series->trading = &series->learning;
  } else {
    series->trading_own = make_trading_series(trading, thresholds, threads);
    series->trading = &series->trading_own;
  }
}

}  // namespace

void make_walk_series(WalkSeries *series, const BarList &learning, const BarList &trading,
                      const std::vector<StrategyParams> &runs, unsigned threads) {
  make_series_of(series, learning, trading, runs, threads);
}

void make_walk_series(WalkSeries *series, const BarColumns &learning, const BarColumns &trading,
                      const std::vector<StrategyParams> &runs, unsigned threads) {
  make_series_of(series, learning, trading, runs, threads);
}

void build_walk_tables(ContextTables *tables, const WalkSeries &series, double t_small,
                       double t_large) {
  TableBuildTotals totals;
  build_stats_fast(tables, series.learning, series.learning_moves, t_small, t_large, &totals);
}

Account walk_run(const WalkSeries &series, const ContextTables &tables,
                 const StrategyParams &params, const AccountConstants &constants,
                 std::vector<double> *equity) {
  // The trace is appended, so room is counted on top of what *equity already holds. A bar gives at
  // most one mark, and a stop-out leaves some of the room unused.
  equity->reserve(equity->size() + series.trading->close.size());
  return walk_run_marking(series, tables, params, constants,
                          [equity](double value) { equity->push_back(value); });
}
