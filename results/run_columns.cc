/*
 * Spreads a sweep's runs over parallel columns and its notable contexts over flat rows, through
 * the callbacks that run_tables_collector hands out. Each run passes through csv_row before
 * append_run_row splits it. Row i of every column belongs to the same run, so a new column has to
 * be added to the append as well as to the reserve.
 */
#include "results/run_columns.h"

namespace {

// A pack, because the columns hold different element types; the fold reserves them one by one.
template <typename... Columns>
void reserve_all(uint64_t runs, Columns *...columns) {
  (columns->reserve(runs), ...);
}

void collect_pair(void *context, const SweepPair &pair) {
  auto *tables = static_cast<RunTables *>(context);
  // The thresholds are repeated in each row, so a row stands without its pair. A pair with no
  // notable contexts leaves no row.
  for (const NotableContext &notable : pair.notable) {
    tables->notable.push_back({pair.t_small, pair.t_large, notable});
  }
}

void collect_run(void *context, const SweepRun &run) {
  auto *tables = static_cast<RunTables *>(context);
  append_run_row(&tables->runs, csv_row(*run.params, *run.account, run.reported));
}

void collect_end(void *) {}

}  // namespace

// Only capacity changes: the columns keep their sizes, and rows beyond `runs` can still be
// appended.
void reserve_run_columns(RunColumns *c, uint64_t runs) {
  reserve_all(runs, &c->t_small, &c->t_large, &c->sl, &c->tp, &c->tcto, &c->tmeo, &c->tctc,
              &c->tmec, &c->balance, &c->min_equity, &c->max_equity, &c->max_drawdown,
              &c->trades, &c->gross_profit, &c->gross_loss, &c->net_profit, &c->profit_factor,
              &c->expected_payoff, &c->reported, &c->stopped_out);
}

void append_run_row(RunColumns *c, const CsvRow &row) {
  c->t_small.push_back(row.params.t_small);
  c->t_large.push_back(row.params.t_large);
  c->sl.push_back(row.params.sl);
  c->tp.push_back(row.params.tp);
  c->tcto.push_back(row.params.tcto);
  c->tmeo.push_back(row.params.tmeo);
  c->tctc.push_back(row.params.tctc);
  c->tmec.push_back(row.params.tmec);
  c->balance.push_back(row.balance);
  c->min_equity.push_back(row.min_equity);
  c->max_equity.push_back(row.max_equity);
  c->max_drawdown.push_back(row.max_drawdown);
  c->trades.push_back(row.trades);
  c->gross_profit.push_back(row.gross_profit);
  c->gross_loss.push_back(row.gross_loss);
  c->net_profit.push_back(row.net_profit);
  c->profit_factor.push_back(row.profit_factor);
  c->expected_payoff.push_back(row.expected_payoff);
  c->reported.push_back(row.reported);
  c->stopped_out.push_back(row.stopped_out);
}

SweepConsumer run_tables_collector(RunTables *tables) {
  return {tables, collect_pair, collect_run, collect_end};
}
