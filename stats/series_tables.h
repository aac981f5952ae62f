// The context tables built from a trading series instead of its list: the
// tables build_stats gives, bit for bit, from the flat arrays the sweep
// builds them from once for every threshold pair.
#pragma once

#include "stats/context_tables.h"
#include "stats/trading_series.h"

// build_stats over the series of a list and its moves, with the classes under
// t_small and t_large (both among the series' thresholds).
void build_stats_fast(ContextTables *tables, const TradingSeries &series,
                      const SeriesMoves &moves, double t_small, double t_large);
