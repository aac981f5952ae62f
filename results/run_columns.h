// Every run of a sweep as the CSV's columns in memory, and every pair's
// notable contexts as rows, for callers that want the values rather than the
// text (the Python package's DataFrames). The values are those the CSV
// writes (csv_row), so each reads back as the CSV's text, bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "results/csv_output.h"
#include "stats/notable_contexts.h"
#include "sweep/sweep_consumer.h"

struct RunColumns {
  std::vector<double> t_small, t_large, sl, tp;
  std::vector<uint32_t> tcto;
  std::vector<double> tmeo;
  std::vector<uint32_t> tctc;
  std::vector<double> tmec, balance, min_equity, max_equity, max_drawdown;
  std::vector<uint32_t> trades;
  std::vector<double> gross_profit, gross_loss, net_profit, profit_factor, expected_payoff;
  std::vector<uint8_t> reported, stopped_out;
};

// Room for `runs` rows in every column.
void reserve_run_columns(RunColumns *columns, uint64_t runs);

void append_run_row(RunColumns *columns, const CsvRow &row);

// One notable context of one pair, flat.
struct NotableRow {
  double t_small, t_large;
  NotableContext context;
};

struct RunTables {
  RunColumns runs;                  // in sweep order
  std::vector<NotableRow> notable;  // by pair in sweep order, each pair's in index order
};

SweepConsumer run_tables_collector(RunTables *tables);
