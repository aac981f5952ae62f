// The eight parameters of the trading strategy.
//
// Readers take the record by reference; each sweep holds the values in force
// in a record of its own.
#pragma once

#include <cstdint>

struct StrategyParams {
  double sl;        // stop-loss distance, price units
  double tp;        // take-profit distance, price units
  double t_small;   // small body threshold of the bar classes
  double t_large;   // large body threshold of the bar classes
  uint32_t tcto;    // least signal count for opening a position
  double tmeo;      // least |mean| for opening a position
  uint32_t tctc;    // least count for a context cell to give the signal
  double tmec;      // mean-move threshold for closing a position
};

// The first point of the sweep's grid. t_large is the double sum
// 0.0002 + 0.001, one unit in the last place above the double nearest 0.0012.
StrategyParams initial_strategy_params();
