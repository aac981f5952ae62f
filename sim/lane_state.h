// What the lane walk carries from bar to bar, and the rules it shares
// between the kernel (lane_kernel) and the events (lane_events): the lanes'
// records, the dense vectors of the lanes holding positions, the entry
// classes of the flat ones, and the bars of a chunk as the walk reads them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/account_constants.h"
#include "sim/backtest.h"

constexpr size_t LANE_WIDTH = 4;

// LANE_WIDTH doubles or masks, one per lane; a mask is all ones or zero.
// Only their layout in memory is shared between the walk's copies, so the
// alignment is fixed: without AVX the compiler would otherwise give these
// types a smaller one than the AVX2 copy assumes.
constexpr size_t LANE_VECTOR_BYTES = LANE_WIDTH * sizeof(double);
typedef double LaneVec
    __attribute__((vector_size(LANE_VECTOR_BYTES), aligned(LANE_VECTOR_BYTES)));
typedef int64_t LaneMask
    __attribute__((vector_size(LANE_VECTOR_BYTES), aligned(LANE_VECTOR_BYTES)));

// One bar's inputs, shared by all lanes. The margins are found only where a
// lane holds a position (margin_at).
struct ChunkBar {
  double bid;
  double ask;
  double mean;            // the signal's mean move; 0.0 without a signal
  double entry_mean;      // its magnitude where may_enter holds, else NaN, which no
                          // threshold reaches
  uint32_t count;         // the signal's count
  bool has_signal;        // the exit and entry rules apply
  bool may_enter;         // a signal, and the last three classes are not all equal
};

// A chunk's bars. A chunk resolved lazily, as one that begins with no lane
// holding a position is, has at first only its bars' entry_mean, packed,
// which is all that lanes waiting to enter read; the walk completes its bars
// before it reads them (complete_chunk_bars), always onwards, and those it
// skips stay as they are.
struct ChunkSource;   // sim/lane_signals.h

struct ChunkBars {
  size_t length;
  ChunkBar *bars;
  ChunkSource *lazy;          // null when every bar is complete
  const double *entry_means;  // a lazy chunk's bars' entry_mean, packed; else null
};

// Completes bars [first, end) of a lazy chunk, but those that are already;
// bars the walk has gone past are left as they are. Defined in lane_signals.
void complete_chunk_bars(const ChunkBars &chunk, size_t first, size_t end);

// Whether bar i has a signal, complete or not.
bool chunk_bar_has_signal(const ChunkBars &chunk, size_t i);

// Bars [first, end) complete, for a walk about to read them.
inline void complete_bars(const ChunkBars &chunk, size_t first, size_t end) {
  if (chunk.lazy != nullptr) complete_chunk_bars(chunk, first, end);
}

// The margin of a position at its price: bid for a long one, ask for a short.
inline double margin_at(double price, const AccountConstants &constants) {
  return price * constants.position_size / constants.margin_divisor;
}

// Whether a position opened at the bar is LONG (mean > 0), bought at the ask.
inline bool goes_long(const ChunkBar &bar) { return bar.mean > 0.0; }

// The entry rule of a flat lane with these thresholds at a bar.
inline bool entry_rule_holds(const ChunkBar &bar, uint32_t tcto, double tmeo) {
  return bar.count >= tcto && bar.entry_mean >= tmeo;
}

// Whether a bar's exit rule closes a position with this floating result for
// its distances alone; for floating 0.0, whether it "closes" a flat lane.
inline bool exit_by_distance(double floating, double stop_loss_floating,
                             double take_profit_floating) {
  return floating <= stop_loss_floating || floating >= take_profit_floating;
}

enum class LaneStatus : uint8_t { FLAT, HOLDING, STOPPED };

constexpr uint32_t NO_ENTRY_CLASS = UINT32_MAX;
constexpr uint32_t NO_LANE = UINT32_MAX;

// One lane: its account and rules. While the lane holds a position, its seat
// in its side (ActiveSide) holds the balance and the extremes instead of the
// account.
struct LaneRecord {
  Account account;              // equity: of the last bar marked
  double position_size;         // of the position last opened; 0.0 before the first
  double close_below;           // tmec: a long closes below it, a short above -tmec
  double stop_loss_floating;    // -sl: floating at or below this closes
  double take_profit_floating;  // tp: floating at or above this closes
  uint64_t flat_since;          // first bar marked flat since the lane last closed
  uint32_t entry_class;         // NO_ENTRY_CLASS: the entry rule never holds
  LaneStatus status;
  bool flat_exits;              // the exit rule holds for floating 0.0
  // When the walk records paths: the equity of the last bar marked and the
  // power sums of the returns so far (RunPath); a holding lane's are at its
  // seat.
  double last_equity;
  double return_sum[4];
  // Of a group's leader (LaneWalk): the most binding exit thresholds of its
  // lanes, which its seat holds. A NaN threshold never closes, so it binds
  // least.
  double group_close_below;     // the highest close_below
  double group_stop_loss;       // the highest stop_loss_floating
  double group_take_profit;     // the lowest take_profit_floating
  // And the least binding of them, NaN where one of the lanes' is: where one
  // of these closes, every lane of the group does.
  double group_all_close_below;   // the lowest close_below
  double group_all_stop_loss;     // the lowest stop_loss_floating
  double group_all_take_profit;   // the highest take_profit_floating
};

// The doubles of a seat (ActiveSide), by field; RETURN_SUM is the first of
// four: the power sums of the returns (RunPath).
enum SeatField : size_t {
  ENTRY_PRICE,
  BALANCE,
  MAX_EQUITY,
  MIN_EQUITY,
  MAX_DRAWDOWN,
  CLOSE_MEAN,             // long: closes when the mean is below; short: above
  STOP_LOSS_FLOATING,
  TAKE_PROFIT_FLOATING,
  // When the walk records paths, as in LaneRecord; those of a vector the
  // range does not mark lag behind until a seat changes or the range ends.
  LAST_EQUITY,
  RETURN_SUM,
  SEAT_FIELDS = RETURN_SUM + 4
};

// The seats of one vector, every field of theirs together, so that one
// address reaches all of a seat's or a vector's fields; the unused fields
// make its size a power of two, which finds a vector by a shift.
constexpr size_t SEAT_VECTOR_FIELDS = 16;
static_assert(SEAT_FIELDS <= SEAT_VECTOR_FIELDS);

struct alignas(LANE_VECTOR_BYTES) SeatVector {
  double field[SEAT_VECTOR_FIELDS][LANE_WIDTH];
};

// The lanes holding positions of one direction, densely: each seat, an
// index among the vectors' lanes, holds a group of lanes (LaneWalk); seats
// [0, count) are in use, and the rest of the last vector is inert (a NaN
// entry price and close threshold give no event). There is room for every
// lane and a vector more.
struct ActiveSide {
  size_t count;
  SeatVector *vectors;
  uint32_t *lane;               // by seat: the leader of its group
  // The fewest seats in use since the range began: seats from here on may
  // have changed lanes within it.
  size_t low_count;
};

inline double &seat_value(const ActiveSide &side, SeatField field, size_t seat) {
  return side.vectors[seat / LANE_WIDTH].field[field][seat % LANE_WIDTH];
}

enum Side : int { LONG_SIDE = 0, SHORT_SIDE = 1 };

// Whether a position of this side with this floating result closes by the
// lane's exit rule at a bar with a signal of this mean, as the walk's marks
// find it for the lane's seat.
inline bool exit_rule_holds(int side, double mean, double floating, double close_below,
                            double stop_loss_floating, double take_profit_floating) {
  return (side == LONG_SIDE ? mean < close_below : mean > -close_below) ||
         exit_by_distance(floating, stop_loss_floating, take_profit_floating);
}

// The flat lanes of one (tcto, tmeo): they all open at the same bars.
struct EntryClass {
  double tmeo;
  uint32_t tcto;
  uint32_t waiting_count;
  uint32_t *waiting;            // room for every lane of the class
};

// Lanes of one entry class whose records hold the same state, bit for bit
// (all but their exit rules), walk as one group: they would mark, enter and
// settle alike. The group's leader stands for it in its class's list or in a
// seat, which holds the most binding of the group's exit thresholds, so that
// the seat has an event wherever one of its lanes has. At an event where the
// exit rule holds for some of its lanes and not for the others, the lanes
// that leave form a group of their own, led by one of them that takes the
// group's state. The records of the other lanes keep an old state until
// their group stops out or the walk ends. The walk starts with groups of
// each class and flat_exits, of at most GROUP_LANES lanes taken in the order
// of their exit thresholds (start_lanes); a group only ever parts, and the
// cap bounds how many lanes an event asks.
constexpr uint32_t GROUP_LANES = 32;

// Everything the walk carries from bar to bar.
struct LaneWalk {
  const AccountConstants *constants;
  LaneRecord *lanes;
  size_t lane_count;
  ActiveSide sides[2];
  // By lane: the leader of its group, and the next lane of the group after
  // it (NO_LANE after the last), in lane order from the leader.
  uint32_t *leader;
  uint32_t *next_member;
  // A bar's events: vector index * 16 + the mask of the lanes that stop out
  // or close, in vector order; room for every vector of the side.
  uint32_t *events[2];
  // The vectors of each side that the range marks bar by bar, ascending:
  // those that did not pass the screening; room for every vector of the side.
  uint32_t *walked[2];
  size_t walked_count[2];
  // The vectors of each side that the span's screening does not cover,
  // ascending: those that did not pass it and those whose seats changed
  // since it began; each range of the span screens them again. Room for
  // every vector of the side.
  uint32_t *rescreen[2];
  size_t rescreen_count[2];
  EntryClass *classes;          // by ascending tmeo, none NaN
  size_t class_count;
  uint64_t waiting;             // lanes in the classes' lists
  size_t first_waiting;         // the first class with waiting lanes; class_count for none
  uint64_t bar;                 // series index of the bar being walked
  uint64_t bars;                // in the whole series
  uint64_t signal_bars_end;     // one past the last bar with a signal so far, 0 for none
  // A lane's final account goes to accounts[lane] once it stops out or the
  // series ends.
  Account *accounts;
  bool record_paths;            // every mark adds its return to the lane's sums
  bool screens;                 // ranges are screened: the position size is above 0.0
};

// Whether any lane holds a position.
inline bool holds_positions(const LaneWalk &walk) {
  return walk.sides[LONG_SIDE].count + walk.sides[SHORT_SIDE].count != 0;
}
