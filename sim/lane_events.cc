#include "sim/lane_events.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Every state a lane's record holds but its exit rule and entry class.
void copy_lane_state(const LaneRecord &from, LaneRecord *to) {
  to->account = from.account;
  to->position_size = from.position_size;
  to->flat_since = from.flat_since;
  to->status = from.status;
  to->last_equity = from.last_equity;
  for (int k = 0; k < 4; ++k) to->return_sum[k] = from.return_sum[k];
}

// The account of a marked group as the walk leaves it, for each of its
// lanes: the balance is the last marked equity, and the drawdown is that
// bar's. A group that stops out parts into lanes alone, each with the
// leader's state.
void write_account(const LaneWalk &walk, uint32_t leader, LaneRecord *record,
                   bool stopped_out) {
  Account &account = record->account;
  account.balance = account.equity;
  account.drawdown = account.max_equity - account.equity;
  account.stopped_out = stopped_out;
  walk.accounts[leader] = account;
  for (uint32_t lane = walk.next_member[leader]; lane != NO_LANE;
       lane = walk.next_member[lane]) {
    walk.accounts[lane] = account;
    if (!stopped_out) continue;
    copy_lane_state(*record, &walk.lanes[lane]);
    walk.leader[lane] = lane;
  }
}

// Marks a flat lane (a group's leader) at `bar`; writes the group's
// accounts when it stops out there.
__attribute__((always_inline)) inline void mark_flat(LaneWalk *walk, uint32_t lane,
                                                    uint64_t bar) {
  LaneRecord &record = walk->lanes[lane];
  Account &account = record.account;
  double floating = 0.0;
  double margin = 0.0;
  account.equity = floating * record.position_size + account.balance;
  double free_margin = account.equity - margin;
  if (account.equity > account.max_equity) account.max_equity = account.equity;
  if (account.equity < account.min_equity) account.min_equity = account.equity;
  double drawdown = account.max_equity - account.equity;
  if (drawdown > account.max_drawdown) account.max_drawdown = drawdown;
  if (walk->record_paths) {
    double r = account.equity - record.last_equity;
    record.return_sum[0] += r;
    record.return_sum[1] += r * r;
    record.return_sum[2] += (r * r) * r;
    record.return_sum[3] += (r * r) * (r * r);
    record.last_equity = account.equity;
  }
  record.flat_since = bar;
  if (free_margin < walk->constants->stop_out_level) {
    record.status = LaneStatus::STOPPED;
    write_account(*walk, lane, &record, true);
  }
}

// The exit rule of a flat lane at a signal: the balance takes the flat
// equity and 0.0 * size is booked.
void close_flat(LaneRecord *record) {
  if (!record->flat_exits) return;
  record->account.balance = record->account.equity;
  book_result(&record->account, 0.0, record->position_size);
}

void wait(LaneWalk *walk, uint32_t lane) {
  LaneRecord &record = walk->lanes[lane];
  record.status = LaneStatus::FLAT;
  if (record.entry_class == NO_ENTRY_CLASS) return;
  EntryClass &entry_class = walk->classes[record.entry_class];
  entry_class.waiting[entry_class.waiting_count++] = lane;
  walk->waiting += 1;
  if (record.entry_class < walk->first_waiting) walk->first_waiting = record.entry_class;
}

// Gives seat `at` of the vector the thresholds of the group that `leader`
// leads, for its side's positions.
__attribute__((always_inline)) inline void take_group_thresholds(SeatVector *vector, size_t at,
                                                                int side,
                                                                const LaneRecord &leader) {
  vector->field[CLOSE_MEAN][at] =
      side == LONG_SIDE ? leader.group_close_below : -leader.group_close_below;
  vector->field[STOP_LOSS_FLOATING][at] = leader.group_stop_loss;
  vector->field[TAKE_PROFIT_FLOATING][at] = leader.group_take_profit;
}

// Seats the group that `lane` leads. The path fields are copied only when
// the walk records paths.
void append_seat(ActiveSide *active, int side, uint32_t lane, const LaneRecord &record,
                 double entry_price, bool record_paths) {
  size_t seat = active->count++;
  SeatVector &vector = active->vectors[seat / LANE_WIDTH];
  const size_t at = seat % LANE_WIDTH;
  vector.field[ENTRY_PRICE][at] = entry_price;
  vector.field[BALANCE][at] = record.account.balance;
  vector.field[MAX_EQUITY][at] = record.account.max_equity;
  vector.field[MIN_EQUITY][at] = record.account.min_equity;
  vector.field[MAX_DRAWDOWN][at] = record.account.max_drawdown;
  take_group_thresholds(&vector, at, side, record);
  if (record_paths) {
    vector.field[LAST_EQUITY][at] = record.last_equity;
    for (int k = 0; k < 4; ++k) vector.field[RETURN_SUM + k][at] = record.return_sum[k];
  }
  active->lane[seat] = lane;
}

// Takes the lane out of its seat; the side's last lane moves into it.
__attribute__((always_inline)) inline void remove_seat(ActiveSide *side, size_t seat,
                                                      bool record_paths) {
  size_t last = --side->count;
  if (last < side->low_count) side->low_count = last;
  SeatVector &from = side->vectors[last / LANE_WIDTH];
  const size_t from_at = last % LANE_WIDTH;
  if (seat != last) {
    SeatVector &to = side->vectors[seat / LANE_WIDTH];
    const size_t at = seat % LANE_WIDTH;
    for (size_t f = 0; f < LAST_EQUITY; ++f) to.field[f][at] = from.field[f][from_at];
    if (record_paths) {
      for (size_t f = LAST_EQUITY; f < SEAT_FIELDS; ++f) to.field[f][at] = from.field[f][from_at];
    }
    side->lane[seat] = side->lane[last];
  }
  from.field[ENTRY_PRICE][from_at] = NAN;
  from.field[CLOSE_MEAN][from_at] = NAN;
}

// Back from its seat: the balance and extremes the seat held.
void take_seat_account(const ActiveSide &side, size_t seat, LaneRecord *record,
                       bool record_paths) {
  const SeatVector &vector = side.vectors[seat / LANE_WIDTH];
  const size_t at = seat % LANE_WIDTH;
  record->account.balance = vector.field[BALANCE][at];
  record->account.max_equity = vector.field[MAX_EQUITY][at];
  record->account.min_equity = vector.field[MIN_EQUITY][at];
  record->account.max_drawdown = vector.field[MAX_DRAWDOWN][at];
  if (!record_paths) return;
  record->last_equity = vector.field[LAST_EQUITY][at];
  for (int k = 0; k < 4; ++k) record->return_sum[k] = vector.field[RETURN_SUM + k][at];
}

bool last_bar(const LaneWalk &walk) { return walk.bar + 1 == walk.bars; }

// Opens the positions of `count` lanes at the bar. One opened on the last bar
// is counted and never marked, so the lane stays flat. The direction and
// price are the bar's, the same for every lane.
void open_positions(LaneWalk *walk, const uint32_t *lanes, size_t count, const ChunkBar &bar) {
  const double size = walk->constants->position_size;
  if (last_bar(*walk)) {
    for (size_t i = 0; i < count; ++i) {
      LaneRecord &record = walk->lanes[lanes[i]];
      record.account.trades += 1;
      record.position_size = size;
      record.status = LaneStatus::FLAT;
      record.flat_since = walk->bars;
    }
    return;
  }
  const bool long_side = goes_long(bar);
  ActiveSide *side = &walk->sides[long_side ? LONG_SIDE : SHORT_SIDE];
  const double price = long_side ? bar.ask : bar.bid;
  const bool record_paths = walk->record_paths;
  for (size_t i = 0; i < count; ++i) {
    LaneRecord &record = walk->lanes[lanes[i]];
    record.account.trades += 1;
    record.position_size = size;
    record.status = LaneStatus::HOLDING;
    append_seat(side, long_side ? LONG_SIDE : SHORT_SIDE, lanes[i], record, price, record_paths);
  }
}

void open_position(LaneWalk *walk, uint32_t lane, const ChunkBar &bar) {
  open_positions(walk, &lane, 1, bar);
}

// The position's floating result per unit at the bar.
double floating_at(int side, const ActiveSide &active, size_t seat, const ChunkBar &bar) {
  double entry_price = seat_value(active, ENTRY_PRICE, seat);
  return side == LONG_SIDE ? bar.bid - entry_price : entry_price - bar.ask;
}

// Closes the position of the seat's group into the leader's record at a
// floating result: the record takes the seat's balance and extremes, its
// equity becomes its balance and the result is booked. Returns the equity.
__attribute__((always_inline)) inline double close_seat(const ActiveSide &active, size_t seat,
                                                        double floating, LaneRecord *record,
                                                        bool record_paths) {
  Account &account = record->account;
  take_seat_account(active, seat, record, record_paths);
  account.equity = floating * record->position_size + account.balance;
  account.balance = account.equity;
  book_result(&account, floating, record->position_size);
  return account.equity;
}

// Whether the lane opens again at once at the bar where it closed.
bool reopens(const LaneWalk &walk, const LaneRecord &record, const ChunkBar &bar) {
  return record.entry_class != NO_ENTRY_CLASS &&
         entry_rule_holds(bar, walk.classes[record.entry_class].tcto,
                          walk.classes[record.entry_class].tmeo);
}

// A closed lane goes flat after the bar and waits to enter, unless the bar
// is the last or its flat mark stops it out.
__attribute__((always_inline)) inline void go_flat(LaneWalk *walk, uint32_t lane) {
  LaneRecord &record = walk->lanes[lane];
  if (last_bar(*walk)) {
    record.status = LaneStatus::FLAT;
    record.flat_since = walk->bars;
    return;
  }
  mark_flat(walk, lane, walk->bar + 1);
  if (record.status != LaneStatus::STOPPED) wait(walk, lane);
}

// Settles the whole group of the seat: its leader closes, or stops out.
// `margin` is the side's at the bar.
__attribute__((always_inline)) inline void settle_lane(LaneWalk *walk, int side, size_t seat,
                                                       const ChunkBar &bar, double margin) {
  const AccountConstants &constants = *walk->constants;
  ActiveSide &active = walk->sides[side];
  uint32_t lane = active.lane[seat];
  LaneRecord &record = walk->lanes[lane];
  const double floating = floating_at(side, active, seat, bar);
  const double free_margin =
      close_seat(active, seat, floating, &record, walk->record_paths) - margin;
  if (free_margin < constants.stop_out_level) {
    remove_seat(&active, seat, walk->record_paths);
    record.status = LaneStatus::STOPPED;
    write_account(*walk, lane, &record, true);
    return;
  }

  // Closed: the lane opens again at once where its entry rule holds.
  const bool again = reopens(*walk, record, bar);
  int new_side = goes_long(bar) ? LONG_SIDE : SHORT_SIDE;
  if (again && new_side == side && !last_bar(*walk)) {
    record.account.trades += 1;
    seat_value(active, ENTRY_PRICE, seat) = side == LONG_SIDE ? bar.ask : bar.bid;
    seat_value(active, BALANCE, seat) = record.account.balance;
    return;
  }
  remove_seat(&active, seat, walk->record_paths);
  if (again) {
    open_position(walk, lane, bar);
    return;
  }
  go_flat(walk, lane);
}

// The more binding of a group's threshold and a lane's, for a rule that
// closes below the threshold (higher_binding) or above it (lower_binding). A
// NaN threshold never closes, so it binds least.
inline double higher_binding(double group, double lane) {
  return std::isnan(group) || lane > group ? lane : group;
}

inline double lower_binding(double group, double lane) {
  return std::isnan(group) || lane < group ? lane : group;
}

// The less binding of a group's threshold and a lane's, NaN where either
// is, for a rule that closes below the threshold (higher_binding's) or above
// it (lower_binding's).
inline double lower_all(double group, double lane) {
  return std::isnan(group) || std::isnan(lane) ? NAN : lane < group ? lane : group;
}

inline double higher_all(double group, double lane) {
  return std::isnan(group) || std::isnan(lane) ? NAN : lane > group ? lane : group;
}

// Finds the group thresholds of the group that `leader` leads.
void bind_group(LaneWalk *walk, uint32_t leader) {
  LaneRecord &lead = walk->lanes[leader];
  lead.group_close_below = lead.group_all_close_below = lead.close_below;
  lead.group_stop_loss = lead.group_all_stop_loss = lead.stop_loss_floating;
  lead.group_take_profit = lead.group_all_take_profit = lead.take_profit_floating;
  for (uint32_t lane = walk->next_member[leader]; lane != NO_LANE;
       lane = walk->next_member[lane]) {
    const LaneRecord &record = walk->lanes[lane];
    lead.group_close_below = higher_binding(lead.group_close_below, record.close_below);
    lead.group_stop_loss = higher_binding(lead.group_stop_loss, record.stop_loss_floating);
    lead.group_take_profit = lower_binding(lead.group_take_profit, record.take_profit_floating);
    lead.group_all_close_below = lower_all(lead.group_all_close_below, record.close_below);
    lead.group_all_stop_loss = lower_all(lead.group_all_stop_loss, record.stop_loss_floating);
    lead.group_all_take_profit =
        higher_all(lead.group_all_take_profit, record.take_profit_floating);
  }
}

// Makes `lane` lead the lanes that follow it, with the state of `from`.
void lead_group(LaneWalk *walk, uint32_t lane, const LaneRecord &from) {
  copy_lane_state(from, &walk->lanes[lane]);
  for (uint32_t member = lane; member != NO_LANE; member = walk->next_member[member]) {
    walk->leader[member] = lane;
  }
  bind_group(walk, lane);
}

// At the seat's event, parts its group when the exit rule holds for some of
// its lanes and not for the others: the lanes that stay keep the seat, with
// the thresholds of their own, and those that leave close as a group of
// their own, with the state that the group had; returns whether it did. A
// group whose lanes all close, or stop out (they share the equity, so they
// all do or none), is settled as one lane instead; where the least binding
// of its thresholds closes, no lane needs asking.
__attribute__((noinline)) bool part_group(LaneWalk *walk, int side, size_t seat,
                                          const ChunkBar &bar, double margin) {
  ActiveSide &active = walk->sides[side];
  const uint32_t leader = active.lane[seat];
  LaneRecord &lead = walk->lanes[leader];
  const double floating = floating_at(side, active, seat, bar);
  const double free_margin =
      (floating * lead.position_size + seat_value(active, BALANCE, seat)) - margin;
  if (free_margin < walk->constants->stop_out_level || !bar.has_signal) return false;
  if (exit_rule_holds(side, bar.mean, floating, lead.group_all_close_below,
                      lead.group_all_stop_loss, lead.group_all_take_profit)) {
    return false;
  }
  // The group's lanes in two lists, each in lane order.
  uint32_t heads[2] = {NO_LANE, NO_LANE};   // leaving, staying
  uint32_t *tails[2] = {&heads[0], &heads[1]};
  for (uint32_t lane = leader; lane != NO_LANE; lane = walk->next_member[lane]) {
    const LaneRecord &record = walk->lanes[lane];
    const int stays = exit_rule_holds(side, bar.mean, floating, record.close_below,
                                      record.stop_loss_floating, record.take_profit_floating)
                          ? 0
                          : 1;
    *tails[stays] = lane;
    tails[stays] = &walk->next_member[lane];
  }
  *tails[0] = *tails[1] = NO_LANE;
  const uint32_t leaving = heads[0];
  const uint32_t staying = heads[1];
  if (staying == NO_LANE) return false;
  if (leaving == NO_LANE) return true;
  // The part without the old leader takes its state.
  lead_group(walk, leaving == leader ? staying : leaving, lead);
  bind_group(walk, leader);
  active.lane[seat] = staying;
  take_group_thresholds(&active.vectors[seat / LANE_WIDTH], seat % LANE_WIDTH, side,
                        walk->lanes[staying]);

  LaneRecord &record = walk->lanes[leaving];
  close_seat(active, seat, floating, &record, walk->record_paths);
  if (reopens(*walk, record, bar)) {
    open_position(walk, leaving, bar);
  } else {
    go_flat(walk, leaving);
  }
  return true;
}

// Settles the seat at its event.
inline void settle_seat(LaneWalk *walk, int side, size_t seat, const ChunkBar &bar,
                        double margin) {
  const uint32_t leader = walk->sides[side].lane[seat];
  if (walk->next_member[leader] != NO_LANE && part_group(walk, side, seat, bar, margin)) return;
  settle_lane(walk, side, seat, bar, margin);
}

void settle_side(LaneWalk *walk, int side, const ChunkBar &bar, size_t events) {
  if (events == 0) return;
  const uint32_t *listed = walk->events[side];
  const double margin = margin_at(side == LONG_SIDE ? bar.bid : bar.ask, *walk->constants);
  for (size_t e = events; e-- > 0;) {
    size_t first = (listed[e] >> 4) * LANE_WIDTH;
    for (uint32_t lanes = listed[e] & 15; lanes != 0;) {
      unsigned last = 31 - static_cast<unsigned>(__builtin_clz(lanes));
      settle_seat(walk, side, first + last, bar, margin);
      lanes &= ~(1u << last);
    }
  }
}

// The final accounts of the groups holding positions and of the flat ones.
void finish_groups(LaneWalk *walk, const ChunkBar *last_bar) {
  for (int side : {LONG_SIDE, SHORT_SIDE}) {
    ActiveSide &active = walk->sides[side];
    for (size_t seat = 0; seat < active.count; ++seat) {
      uint32_t lane = active.lane[seat];
      LaneRecord &record = walk->lanes[lane];
      close_seat(active, seat, floating_at(side, active, seat, *last_bar), &record,
                 walk->record_paths);
      write_account(*walk, lane, &record, false);
    }
  }
  for (uint32_t lane = 0; lane < walk->lane_count; ++lane) {
    LaneRecord &record = walk->lanes[lane];
    if (walk->leader[lane] != lane || record.status != LaneStatus::FLAT) continue;
    if (record.flat_since < walk->bars && walk->signal_bars_end > record.flat_since) {
      close_flat(&record);
    }
    write_account(*walk, lane, &record, false);
  }
}

// Whether threshold a comes before b in the order that lanes are grouped
// in: ascending, NaN last.
inline bool threshold_before(double a, double b) {
  return std::isnan(b) ? !std::isnan(a) : a < b;
}

// Whether lane a comes before lane b in the order that lanes are grouped
// in: by class and flat_exits, then by their exit thresholds, the one that
// parts groups most often (the mean's) first.
bool fills_before(const LaneRecord &a, const LaneRecord &b) {
  if (a.entry_class != b.entry_class) return a.entry_class < b.entry_class;
  if (a.flat_exits != b.flat_exits) return a.flat_exits < b.flat_exits;
  const double LaneRecord::*thresholds[] = {&LaneRecord::close_below,
                                            &LaneRecord::stop_loss_floating,
                                            &LaneRecord::take_profit_floating};
  for (const double LaneRecord::*threshold : thresholds) {
    if (threshold_before(a.*threshold, b.*threshold)) return true;
    if (threshold_before(b.*threshold, a.*threshold)) return false;
  }
  return false;
}

}  // namespace

void start_lanes(LaneWalk *walk) {
  // Every lane starts with the same state. The lanes of a class and
  // flat_exits are grouped GROUP_LANES at a time in the order of their exit
  // thresholds, so that those whose rules differ least, which part last,
  // share a group; a group lists its lanes in lane order.
  std::vector<uint32_t> order;
  order.reserve(walk->lane_count);
  for (uint32_t lane = 0; lane < walk->lane_count; ++lane) {
    LaneRecord &record = walk->lanes[lane];
    record.status = LaneStatus::FLAT;
    walk->leader[lane] = lane;
    walk->next_member[lane] = NO_LANE;
    if (record.entry_class != NO_ENTRY_CLASS) order.push_back(lane);
  }
  const LaneRecord *lanes = walk->lanes;
  std::stable_sort(order.begin(), order.end(), [lanes](uint32_t a, uint32_t b) {
    return fills_before(lanes[a], lanes[b]);
  });
  std::vector<uint32_t> group_of(walk->lane_count, NO_LANE);
  uint32_t groups = 0;
  uint32_t filled = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const LaneRecord &record = lanes[order[k]];
    const bool same = k != 0 && lanes[order[k - 1]].entry_class == record.entry_class &&
                      lanes[order[k - 1]].flat_exits == record.flat_exits;
    if (!same || filled == GROUP_LANES) {
      groups += 1;
      filled = 0;
    }
    group_of[order[k]] = groups - 1;
    filled += 1;
  }
  std::vector<uint32_t> last(groups, NO_LANE);   // of each group so far
  for (uint32_t lane = 0; lane < walk->lane_count; ++lane) {
    const uint32_t group = group_of[lane];
    if (group == NO_LANE) continue;
    if (last[group] != NO_LANE) {
      walk->leader[lane] = walk->leader[last[group]];
      walk->next_member[last[group]] = lane;
    }
    last[group] = lane;
  }
  for (uint32_t lane = 0; lane < walk->lane_count; ++lane) {
    if (walk->leader[lane] != lane) continue;
    bind_group(walk, lane);
    if (walk->bars == 0) continue;
    mark_flat(walk, lane, 0);
    if (walk->lanes[lane].status != LaneStatus::STOPPED) wait(walk, lane);
  }
}

void settle_events(LaneWalk *walk, const ChunkBar &bar, size_t long_events,
                   size_t short_events) {
  // A lane that turns around is appended to the other side, beyond the seats
  // listed for that side.
  settle_side(walk, LONG_SIDE, bar, long_events);
  settle_side(walk, SHORT_SIDE, bar, short_events);
}

void enter_waiting(LaneWalk *walk, const ChunkBar &bar) {
  // The classes before the first with waiting lanes have none to open.
  for (size_t c = walk->first_waiting; c < walk->class_count; ++c) {
    EntryClass &entry_class = walk->classes[c];
    // The classes come by ascending tmeo: past the first one the mean does
    // not reach, none can open.
    if (!(bar.entry_mean >= entry_class.tmeo)) break;
    if (entry_class.waiting_count == 0 ||
        !entry_rule_holds(bar, entry_class.tcto, entry_class.tmeo)) {
      continue;
    }
    for (uint32_t i = 0; i < entry_class.waiting_count; ++i) {
      close_flat(&walk->lanes[entry_class.waiting[i]]);
    }
    open_positions(walk, entry_class.waiting, entry_class.waiting_count, bar);
    walk->waiting -= entry_class.waiting_count;
    entry_class.waiting_count = 0;
  }
  while (walk->first_waiting < walk->class_count &&
         walk->classes[walk->first_waiting].waiting_count == 0) {
    ++walk->first_waiting;
  }
}

void finish_lanes(LaneWalk *walk, const ChunkBar *last_bar) {
  if (last_bar == nullptr) {
    // Nothing was marked: the accounts are as they started.
    for (uint32_t lane = 0; lane < walk->lane_count; ++lane) {
      walk->accounts[lane] = walk->lanes[lane].account;
    }
    return;
  }
  finish_groups(walk, last_bar);
  // Each record then holds its lane's own state.
  for (uint32_t lane = 0; lane < walk->lane_count; ++lane) {
    if (walk->leader[lane] != lane) {
      copy_lane_state(walk->lanes[walk->leader[lane]], &walk->lanes[lane]);
    }
  }
}
