#include "sim/lane_events.h"

#include <cmath>

namespace {

// The account of a marked run as the walk leaves it: the balance is the last
// marked equity, and the drawdown is that bar's.
void write_account(const LaneBlock &block, uint32_t lane, LaneRecord *record,
                   bool stopped_out) {
  Account &account = record->account;
  account.balance = account.equity;
  account.drawdown = account.max_equity - account.equity;
  account.stopped_out = stopped_out;
  block.accounts[lane] = account;
}

// Marks a flat lane at `bar`; writes its account when it stops out there.
__attribute__((always_inline)) inline void mark_flat(LaneBlock *block, uint32_t lane,
                                                    uint64_t bar) {
  LaneRecord &record = block->lanes[lane];
  Account &account = record.account;
  double floating = 0.0;
  double margin = 0.0;
  account.equity = floating * record.position_size + account.balance;
  double free_margin = account.equity - margin;
  if (account.equity > account.max_equity) account.max_equity = account.equity;
  if (account.equity < account.min_equity) account.min_equity = account.equity;
  double drawdown = account.max_equity - account.equity;
  if (drawdown > account.max_drawdown) account.max_drawdown = drawdown;
  if (block->record_paths) {
    double r = account.equity - record.last_equity;
    record.return_sum[0] += r;
    record.return_sum[1] += r * r;
    record.return_sum[2] += (r * r) * r;
    record.return_sum[3] += (r * r) * (r * r);
    record.last_equity = account.equity;
  }
  record.flat_since = bar;
  if (free_margin < block->constants->stop_out_level) {
    record.status = LaneStatus::STOPPED;
    write_account(*block, lane, &record, true);
  }
}

// The exit rule of a flat lane at a signal: the balance takes the flat
// equity and 0.0 * size is booked.
void close_flat(LaneRecord *record) {
  if (!record->flat_exits) return;
  record->account.balance = record->account.equity;
  book_result(&record->account, 0.0, record->position_size);
}

void wait(LaneBlock *block, uint32_t lane) {
  LaneRecord &record = block->lanes[lane];
  record.status = LaneStatus::FLAT;
  if (record.entry_class == NO_ENTRY_CLASS) return;
  EntryClass &entry_class = block->classes[record.entry_class];
  entry_class.waiting[entry_class.waiting_count++] = lane;
  block->waiting += 1;
}

// The path fields are copied only when the walk records paths.
void append_slot(ActiveSide *side, uint32_t lane, const LaneRecord &record, double entry_price,
                 double close_mean, bool record_paths) {
  size_t slot = side->count++;
  side->entry_price[slot] = entry_price;
  side->balance[slot] = record.account.balance;
  side->max_equity[slot] = record.account.max_equity;
  side->min_equity[slot] = record.account.min_equity;
  side->max_drawdown[slot] = record.account.max_drawdown;
  side->close_mean[slot] = close_mean;
  side->stop_loss_floating[slot] = record.stop_loss_floating;
  side->take_profit_floating[slot] = record.take_profit_floating;
  if (record_paths) {
    side->last_equity[slot] = record.last_equity;
    for (int k = 0; k < 4; ++k) side->return_sum[k][slot] = record.return_sum[k];
  }
  side->lane[slot] = lane;
}

// Takes the lane out of its slot; the side's last lane moves into it.
void remove_slot(ActiveSide *side, size_t slot, bool record_paths) {
  size_t last = --side->count;
  if (last < side->low_count) side->low_count = last;
  if (slot != last) {
    side->entry_price[slot] = side->entry_price[last];
    side->balance[slot] = side->balance[last];
    side->max_equity[slot] = side->max_equity[last];
    side->min_equity[slot] = side->min_equity[last];
    side->max_drawdown[slot] = side->max_drawdown[last];
    side->close_mean[slot] = side->close_mean[last];
    side->stop_loss_floating[slot] = side->stop_loss_floating[last];
    side->take_profit_floating[slot] = side->take_profit_floating[last];
    if (record_paths) {
      side->last_equity[slot] = side->last_equity[last];
      for (int k = 0; k < 4; ++k) side->return_sum[k][slot] = side->return_sum[k][last];
    }
    side->lane[slot] = side->lane[last];
  }
  side->entry_price[last] = NAN;
  side->close_mean[last] = NAN;
}

// Back from its slot: the balance and extremes the slot held.
void take_slot_account(const ActiveSide &side, size_t slot, LaneRecord *record,
                       bool record_paths) {
  record->account.balance = side.balance[slot];
  record->account.max_equity = side.max_equity[slot];
  record->account.min_equity = side.min_equity[slot];
  record->account.max_drawdown = side.max_drawdown[slot];
  if (!record_paths) return;
  record->last_equity = side.last_equity[slot];
  for (int k = 0; k < 4; ++k) record->return_sum[k] = side.return_sum[k][slot];
}

bool last_bar(const LaneBlock &block) { return block.bar + 1 == block.bars; }

// Opens the lane's position at the bar. One opened on the last bar is
// counted and never marked, so the lane stays flat.
void open_position(LaneBlock *block, uint32_t lane, const ChunkBar &bar) {
  LaneRecord &record = block->lanes[lane];
  record.account.trades += 1;
  record.position_size = block->constants->position_size;
  if (last_bar(*block)) {
    record.status = LaneStatus::FLAT;
    record.flat_since = block->bars;
    return;
  }
  record.status = LaneStatus::HOLDING;
  if (goes_long(bar)) {
    append_slot(&block->sides[LONG_SIDE], lane, record, bar.ask, record.close_below,
                block->record_paths);
  } else {
    append_slot(&block->sides[SHORT_SIDE], lane, record, bar.bid, -record.close_below,
                block->record_paths);
  }
}

// The position's floating result per unit at the bar.
double floating_at(int side, const ActiveSide &active, size_t slot, const ChunkBar &bar) {
  return side == LONG_SIDE ? bar.bid - active.entry_price[slot]
                           : active.entry_price[slot] - bar.ask;
}

// `margin` is the side's at the bar.
void settle_lane(LaneBlock *block, int side, size_t slot, const ChunkBar &bar, double margin) {
  const AccountConstants &constants = *block->constants;
  ActiveSide &active = block->sides[side];
  uint32_t lane = active.lane[slot];
  LaneRecord &record = block->lanes[lane];
  Account &account = record.account;
  take_slot_account(active, slot, &record, block->record_paths);
  double floating = floating_at(side, active, slot, bar);
  account.equity = floating * record.position_size + account.balance;
  double free_margin = account.equity - margin;
  account.balance = account.equity;
  book_result(&account, floating, record.position_size);
  if (free_margin < constants.stop_out_level) {
    remove_slot(&active, slot, block->record_paths);
    record.status = LaneStatus::STOPPED;
    write_account(*block, lane, &record, true);
    return;
  }

  // Closed: the lane opens again at once where its entry rule holds.
  bool reopens = record.entry_class != NO_ENTRY_CLASS &&
                 entry_rule_holds(bar, block->classes[record.entry_class].tcto,
                                  block->classes[record.entry_class].tmeo);
  int new_side = goes_long(bar) ? LONG_SIDE : SHORT_SIDE;
  if (reopens && new_side == side && !last_bar(*block)) {
    record.account.trades += 1;
    active.entry_price[slot] = side == LONG_SIDE ? bar.ask : bar.bid;
    active.balance[slot] = account.balance;
    return;
  }
  remove_slot(&active, slot, block->record_paths);
  if (reopens) {
    open_position(block, lane, bar);
    return;
  }
  if (last_bar(*block)) {
    record.status = LaneStatus::FLAT;
    record.flat_since = block->bars;
    return;
  }
  mark_flat(block, lane, block->bar + 1);
  if (record.status != LaneStatus::STOPPED) wait(block, lane);
}

void settle_side(LaneBlock *block, int side, const ChunkBar &bar, size_t events) {
  if (events == 0) return;
  const uint32_t *listed = block->events[side];
  const double margin = margin_at(side == LONG_SIDE ? bar.bid : bar.ask, *block->constants);
  for (size_t e = events; e-- > 0;) {
    size_t first = (listed[e] >> 4) * LANE_WIDTH;
    for (uint32_t lanes = listed[e] & 15; lanes != 0;) {
      unsigned last = 31 - static_cast<unsigned>(__builtin_clz(lanes));
      settle_lane(block, side, first + last, bar, margin);
      lanes &= ~(1u << last);
    }
  }
}

}  // namespace

void start_lanes(LaneBlock *block) {
  for (uint32_t lane = 0; lane < block->lane_count; ++lane) {
    LaneRecord &record = block->lanes[lane];
    record.status = LaneStatus::FLAT;
    if (block->bars == 0) continue;
    mark_flat(block, lane, 0);
    if (record.status != LaneStatus::STOPPED) wait(block, lane);
  }
}

void settle_events(LaneBlock *block, const ChunkBar &bar, size_t long_events,
                   size_t short_events) {
  // A lane that turns around is appended to the other side, beyond the slots
  // listed for that side.
  settle_side(block, LONG_SIDE, bar, long_events);
  settle_side(block, SHORT_SIDE, bar, short_events);
}

void enter_waiting(LaneBlock *block, const ChunkBar &bar) {
  for (size_t c = 0; c < block->class_count; ++c) {
    EntryClass &entry_class = block->classes[c];
    // The classes come by ascending tmeo: past the first one the mean does
    // not reach, none can open.
    if (!(bar.abs_mean >= entry_class.tmeo)) break;
    if (entry_class.waiting_count == 0 ||
        !entry_rule_holds(bar, entry_class.tcto, entry_class.tmeo)) {
      continue;
    }
    for (uint32_t i = 0; i < entry_class.waiting_count; ++i) {
      uint32_t lane = entry_class.waiting[i];
      close_flat(&block->lanes[lane]);
      open_position(block, lane, bar);
    }
    block->waiting -= entry_class.waiting_count;
    entry_class.waiting_count = 0;
  }
}

void finish_lanes(LaneBlock *block, const ChunkBar *last_bar) {
  if (last_bar == nullptr) {
    // Nothing was marked: the accounts are as they started.
    for (uint32_t lane = 0; lane < block->lane_count; ++lane) {
      block->accounts[lane] = block->lanes[lane].account;
    }
    return;
  }
  for (int side : {LONG_SIDE, SHORT_SIDE}) {
    ActiveSide &active = block->sides[side];
    for (size_t slot = 0; slot < active.count; ++slot) {
      uint32_t lane = active.lane[slot];
      LaneRecord &record = block->lanes[lane];
      take_slot_account(active, slot, &record, block->record_paths);
      double floating = floating_at(side, active, slot, *last_bar);
      record.account.equity = floating * record.position_size + record.account.balance;
      record.account.balance = record.account.equity;
      book_result(&record.account, floating, record.position_size);
      write_account(*block, lane, &record, false);
    }
  }
  for (uint32_t lane = 0; lane < block->lane_count; ++lane) {
    LaneRecord &record = block->lanes[lane];
    if (record.status != LaneStatus::FLAT) continue;
    if (record.flat_since < block->bars && block->signal_bars_end > record.flat_since) {
      close_flat(&record);
    }
    write_account(*block, lane, &record, false);
  }
}
