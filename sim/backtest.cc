/*
 * Walks a bar list once with at most one open position, and turns the final account into a summary
 * line or the equity into path statistics. On each bar simulate_backtest marks the position, tests
 * for a stop-out, looks up the signal, and then exits before it enters, so one bar can close a
 * position and open the next. The reporting and summary functions read only the finished account,
 * with run_figures deriving the numbers for both, while walk_path reads the optional equity trace.
 */
#include "sim/backtest.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "common/text_format.h"
#include "stats/bar_class.h"

namespace {

enum class Direction { NONE, LONG, SHORT };

// The direction alone says whether a position is open; entry_price and size keep their old values
// after a close, and book_result still uses size then.
struct Position {
  Direction direction;
  double entry_price;
  double size;
};

}  // namespace

Account simulate_backtest(const BarList &bars, const ContextTables &tables,
                          const StrategyParams &params, const AccountConstants &constants,
                          std::vector<double> *equity_trace) {
  Account account = {};
  account.balance = constants.start_balance;
  account.equity = constants.start_balance;
  account.min_equity = constants.start_balance;
  account.max_equity = constants.start_balance;
  Position position = {Direction::NONE, 0.0, 0.0};
  // -1 stands for no bar yet; the classes shift by one each bar, so prev2_class is first set on
  // the third bar.
  int prev2_class = -1, prev_class = -1, last_class = -1;

  bool marked = false;            // some bar has been marked
  double floating = 0.0;
  bool marked_position_open = false;  // the position marked at the last bar is still open

  for (const Bar *bar = bars.first; bar != nullptr; bar = bar->next) {
    double bid = bar->close;
    double ask = bar->close + constants.spread;

    floating = 0.0;
    double margin = 0.0;
    if (position.direction == Direction::LONG) {
      margin = bid * position.size / constants.margin_divisor;
      floating = bid - position.entry_price;
    } else if (position.direction == Direction::SHORT) {
      margin = ask * position.size / constants.margin_divisor;
      floating = position.entry_price - ask;
    }
    marked = true;
    marked_position_open = position.direction != Direction::NONE;

    account.equity = floating * position.size + account.balance;
    double free_margin = account.equity - margin;
    if (account.equity > account.max_equity) account.max_equity = account.equity;
    if (account.equity < account.min_equity) account.min_equity = account.equity;
    account.drawdown = account.max_equity - account.equity;
    if (account.drawdown > account.max_drawdown) account.max_drawdown = account.drawdown;

    if (equity_trace != nullptr) equity_trace->push_back(account.equity);

    // Leaving here skips the signal; a position still open is booked after the loop at this bar's
    // mark.
    if (free_margin < constants.stop_out_level) {
      account.stopped_out = true;
      break;
    }

    prev2_class = prev_class;
    prev_class = last_class;
    last_class = classify_bar(*bar, params);
    if (prev2_class == -1) continue;

    Signal signal;
    if (!find_signal(tables, bar->time.tm_wday, bar->time.tm_hour, prev2_class, prev_class,
                     last_class, params.tctc, &signal)) {
      continue;
    }

    // Means are compared strictly, sl and tp inclusively: with tmec -0.125 a long stays at a mean
    // of -0.125 and closes at -0.1875, while a short closes above 0.125.
    bool exit = (position.direction == Direction::LONG && signal.mean < params.tmec) ||
                (position.direction == Direction::SHORT && signal.mean > -params.tmec) ||
                floating <= -params.sl || floating >= params.tp;
    if (exit) {
      account.balance = account.equity;
      // Cleared so that the booking after the loop does not repeat this one. An entry below leaves
      // it false, so a trade opened on the last bar counts in trades but books no result.
      if (position.direction != Direction::NONE) marked_position_open = false;
      position.direction = Direction::NONE;
      book_result(&account, floating, position.size);
    }

    if (position.direction == Direction::NONE) {
      bool three_equal = last_class == prev_class && prev_class == prev2_class;
      if (!three_equal && signal.count >= params.tcto && fabs(signal.mean) >= params.tmeo) {
        // A mean of exactly 0.0 gets here only when tmeo is 0 or less, and then it sells.
        if (signal.mean > 0.0) {
          position.direction = Direction::LONG;
          position.entry_price = ask;
        } else {
          position.direction = Direction::SHORT;
          position.entry_price = bid;
        }
        position.size = constants.position_size;
        account.trades += 1;
      }
    }
  }

  if (marked) {
    account.balance = account.equity;
    if (marked_position_open) book_result(&account, floating, position.size);
  }
  return account;
}

bool account_reported(const Account &account, const AccountConstants &constants) {
  double net_profit = run_figures(account).net_profit;
  return net_profit >= constants.min_net_profit && net_profit > account.max_drawdown &&
         account.trades >= constants.min_trades;
}

namespace {

// The numbers of the summary line, in its order but for the trades.
constexpr int SUMMARY_REALS = 8;
// The order must match the arguments in append_run_summary; same_run_summary compares the same
// array, so a real number added to the line belongs here too.
void summary_reals(const Account &account, double reals[SUMMARY_REALS]) {
  RunFigures figures = run_figures(account);
  double all[SUMMARY_REALS] = {account.balance,      account.min_equity,   account.max_equity,
                               account.max_drawdown, account.gross_profit, account.gross_loss,
                               figures.profit_factor, figures.expected_payoff};
  std::copy(all, all + SUMMARY_REALS, reals);
}

}  // namespace

void append_run_summary(std::string *out, const Account &account) {
  double r[SUMMARY_REALS];
  summary_reals(account, r);
  append_format(out,
                "balance = %.2f (min %.2f, max %.2f); drawdown = %.2f; trades = %u gross p/l = "
                "%.2f/%.2f; profit factor = %.2f; expected payoff = %.2f ",
                r[0], r[1], r[2], r[3], account.trades, r[4], r[5], r[6], r[7]);
}

bool same_run_summary(const Account &a, const Account &b) {
  if (a.trades != b.trades) return false;
  double ra[SUMMARY_REALS];
  double rb[SUMMARY_REALS];
  summary_reals(a, ra);
  summary_reals(b, rb);
  for (int i = 0; i < SUMMARY_REALS; ++i) {
    // Bits are compared because == would call 0.0 and -0.0 equal though they print differently,
    // and a NaN, such as the profit factor 0/0 without trades, unequal to itself.
    if (std::bit_cast<uint64_t>(ra[i]) != std::bit_cast<uint64_t>(rb[i])) return false;
  }
  return true;
}

double append_reported_summary(std::string *out, const Account &account,
                               const AccountConstants &constants) {
  if (!account_reported(account, constants)) return 0.0;
  append_run_summary(out, account);
  return account.balance;
}

double run_backtest(const BarList &bars, const ContextTables &tables,
                    const StrategyParams &params, const AccountConstants &constants,
                    std::string *out) {
  return append_reported_summary(out, simulate_backtest(bars, tables, params, constants), constants);
}

RunPath walk_path(const std::vector<double> &equity, size_t bars, double start_balance) {
  RunPath path = {};
  double previous = start_balance;
  size_t block = 0;
  for (size_t i = 0; i < bars; ++i) {
    // The equity stays where a stop-out left it.
    double current = i < equity.size() ? equity[i] : previous;
    // Past the end of a shorter trace this is 0, so those bars add nothing to the sums.
    double r = current - previous;
    path.return_sum += r;
    path.return_sum2 += r * r;
    path.return_sum3 += (r * r) * r;
    path.return_sum4 += (r * r) * (r * r);
    // Blocks without a bar before this bar's repeat the equity before it.
    size_t own = block_of_bar(i, bars, PATH_BLOCKS);
    // With 4 bars and 16 blocks, bar 1 owns block 4, so blocks 1 to 3 take bar 0's equity. With
    // more bars than blocks, later bars of a block overwrite its value, leaving the last one's.
    for (; block < own; ++block) path.block_equity[block] = previous;
    path.block_equity[own] = current;
    block = own + 1;
    previous = current;
  }
  // Without bars this fills every block with the start balance.
  for (; block < PATH_BLOCKS; ++block) path.block_equity[block] = previous;
  return path;
}
