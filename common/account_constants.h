// The constants of the simulated account and of the two reporting rules.
//
// A run's account starts at start_balance and holds at most one position of
// position_size units, bought at the ask (close + spread) and sold at the bid
// (the close); its margin is price * size / margin_divisor, and it stops out
// when the free margin falls below stop_out_level. A run is reported when its
// net profit reaches min_net_profit, exceeds its largest drawdown and it made
// at least min_trades trades; its parameter line follows when the final
// balance exceeds start_balance by more than 1.0. The statistics report
// prints a context cell of at least min_cell_count samples whose |mean| is at
// least min_cell_mean.
//
// A default-constructed record holds the built-in values; every reader takes
// the record by reference.
#pragma once

#include <cstdint>

struct AccountConstants {
  double start_balance = 1000.0;
  double position_size = 1000.0;
  double spread = 0.0002;
  double margin_divisor = 100.0;
  double stop_out_level = 800.0;
  double min_net_profit = 10.0;
  uint32_t min_trades = 20;
  uint32_t min_cell_count = 5;
  double min_cell_mean = 0.0005;
};
