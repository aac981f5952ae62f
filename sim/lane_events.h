// What happens to one lane of the lane walk at its events, with the double
// operations of simulate_backtest: a close, a stop-out, an entry, the first
// flat mark after a close, and the end of the series. A group of lanes
// (LaneWalk) goes through them as its leader does, until an event where the
// exit rule holds for some of its lanes and not for the others parts it.
//
// A flat lane's mark is equity = 0.0 * size + balance against a margin of
// 0.0. Its first flat mark may change its equity (and, through it, the
// extremes) and may stop it out; every later one repeats the same values and
// changes nothing, as long as the balance stays. At a signal, a lane whose
// exit rule holds for floating 0.0 takes that equity as its balance and books
// 0.0 * size as a loss; done once, doing it again changes nothing either. So
// a flat stretch is its first mark, then that booking when a signal comes
// before the entry or the end: the booking is made at the entry, or at the
// end when a signal bar lies in the stretch.
#pragma once

#include <cstddef>

#include "sim/lane_state.h"

// Forms the groups of the lanes, marks every lane flat at the series' first
// bar, when there is one, and puts those that did not stop out in their
// classes' lists.
void start_lanes(LaneWalk *walk);

// Settles the bar's events: each listed seat's group stops out, or those of
// its lanes whose exit rule holds close and then open again or wait. Seats
// are settled from the last down, so that a group moved into a settled
// group's seat has no event of its own pending.
void settle_events(LaneWalk *walk, const ChunkBar &bar, size_t long_events,
                   size_t short_events);

// Opens a position for every waiting lane whose class's entry rule holds at
// the bar.
void enter_waiting(LaneWalk *walk, const ChunkBar &bar);

// Writes the final account of every lane that has not stopped out, after the
// series' last bar (null for an empty series); every lane's record then holds
// its own state.
void finish_lanes(LaneWalk *walk, const ChunkBar *last_bar);
