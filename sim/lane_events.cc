#include "sim/lane_events.h"

#include <cmath>

namespace {

// The account of a marked run as the walk leaves it: the balance is the last
// marked equity, and the drawdown is that bar's.
void write_account(const LaneWalk &walk, uint32_t lane, LaneRecord *record,
                   bool stopped_out) {
  Account &account = record->account;
  account.balance = account.equity;
  account.drawdown = account.max_equity - account.equity;
  account.stopped_out = stopped_out;
  walk.accounts[lane] = account;
}

// Marks a flat lane at `bar`; writes its account when it stops out there.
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

// The path fields are copied only when the walk records paths.
void append_seat(ActiveSide *side, uint32_t lane, const LaneRecord &record, double entry_price,
                 double close_mean, bool record_paths) {
  size_t seat = side->count++;
  SeatVector &vector = side->vectors[seat / LANE_WIDTH];
  const size_t at = seat % LANE_WIDTH;
  vector.field[ENTRY_PRICE][at] = entry_price;
  vector.field[BALANCE][at] = record.account.balance;
  vector.field[MAX_EQUITY][at] = record.account.max_equity;
  vector.field[MIN_EQUITY][at] = record.account.min_equity;
  vector.field[MAX_DRAWDOWN][at] = record.account.max_drawdown;
  vector.field[CLOSE_MEAN][at] = close_mean;
  vector.field[STOP_LOSS_FLOATING][at] = record.stop_loss_floating;
  vector.field[TAKE_PROFIT_FLOATING][at] = record.take_profit_floating;
  if (record_paths) {
    vector.field[LAST_EQUITY][at] = record.last_equity;
    for (int k = 0; k < 4; ++k) vector.field[RETURN_SUM + k][at] = record.return_sum[k];
  }
  side->lane[seat] = lane;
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
    append_seat(side, lanes[i], record, price,
                long_side ? record.close_below : -record.close_below, record_paths);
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

// `margin` is the side's at the bar.
void settle_lane(LaneWalk *walk, int side, size_t seat, const ChunkBar &bar, double margin) {
  const AccountConstants &constants = *walk->constants;
  ActiveSide &active = walk->sides[side];
  uint32_t lane = active.lane[seat];
  LaneRecord &record = walk->lanes[lane];
  Account &account = record.account;
  take_seat_account(active, seat, &record, walk->record_paths);
  double floating = floating_at(side, active, seat, bar);
  account.equity = floating * record.position_size + account.balance;
  double free_margin = account.equity - margin;
  account.balance = account.equity;
  book_result(&account, floating, record.position_size);
  if (free_margin < constants.stop_out_level) {
    remove_seat(&active, seat, walk->record_paths);
    record.status = LaneStatus::STOPPED;
    write_account(*walk, lane, &record, true);
    return;
  }

  // Closed: the lane opens again at once where its entry rule holds.
  bool reopens = record.entry_class != NO_ENTRY_CLASS &&
                 entry_rule_holds(bar, walk->classes[record.entry_class].tcto,
                                  walk->classes[record.entry_class].tmeo);
  int new_side = goes_long(bar) ? LONG_SIDE : SHORT_SIDE;
  if (reopens && new_side == side && !last_bar(*walk)) {
    record.account.trades += 1;
    seat_value(active, ENTRY_PRICE, seat) = side == LONG_SIDE ? bar.ask : bar.bid;
    seat_value(active, BALANCE, seat) = account.balance;
    return;
  }
  remove_seat(&active, seat, walk->record_paths);
  if (reopens) {
    open_position(walk, lane, bar);
    return;
  }
  if (last_bar(*walk)) {
    record.status = LaneStatus::FLAT;
    record.flat_since = walk->bars;
    return;
  }
  mark_flat(walk, lane, walk->bar + 1);
  if (record.status != LaneStatus::STOPPED) wait(walk, lane);
}

void settle_side(LaneWalk *walk, int side, const ChunkBar &bar, size_t events) {
  if (events == 0) return;
  const uint32_t *listed = walk->events[side];
  const double margin = margin_at(side == LONG_SIDE ? bar.bid : bar.ask, *walk->constants);
  for (size_t e = events; e-- > 0;) {
    size_t first = (listed[e] >> 4) * LANE_WIDTH;
    for (uint32_t lanes = listed[e] & 15; lanes != 0;) {
      unsigned last = 31 - static_cast<unsigned>(__builtin_clz(lanes));
      settle_lane(walk, side, first + last, bar, margin);
      lanes &= ~(1u << last);
    }
  }
}

}  // namespace

void start_lanes(LaneWalk *walk) {
  for (uint32_t lane = 0; lane < walk->lane_count; ++lane) {
    LaneRecord &record = walk->lanes[lane];
    record.status = LaneStatus::FLAT;
    if (walk->bars == 0) continue;
    mark_flat(walk, lane, 0);
    if (record.status != LaneStatus::STOPPED) wait(walk, lane);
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
  for (int side : {LONG_SIDE, SHORT_SIDE}) {
    ActiveSide &active = walk->sides[side];
    for (size_t seat = 0; seat < active.count; ++seat) {
      uint32_t lane = active.lane[seat];
      LaneRecord &record = walk->lanes[lane];
      take_seat_account(active, seat, &record, walk->record_paths);
      double floating = floating_at(side, active, seat, *last_bar);
      record.account.equity = floating * record.position_size + record.account.balance;
      record.account.balance = record.account.equity;
      book_result(&record.account, floating, record.position_size);
      write_account(*walk, lane, &record, false);
    }
  }
  for (uint32_t lane = 0; lane < walk->lane_count; ++lane) {
    LaneRecord &record = walk->lanes[lane];
    if (record.status != LaneStatus::FLAT) continue;
    if (record.flat_since < walk->bars && walk->signal_bars_end > record.flat_since) {
      close_flat(&record);
    }
    write_account(*walk, lane, &record, false);
  }
}
