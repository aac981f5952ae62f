// The kept bars of a file as columns: what the fast sweep, its tables and
// the tool's default outputs read of each bar, and nothing else. A bar of a
// list takes a heap block of its own with a whole struct tm; a column bar
// takes 18 bytes.
//
// Column i holds bar i of the list that the same load would give: its open
// and close as they are, the weekday of its UTC date (tm_wday, 1-5 for a
// kept bar), its local hour (tm_hour, 0-23) and, when the load was asked for
// it, its local time (bar_minute). High, low and volume are not held: a run
// that needs them takes the list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bars/bar_list.h"
#include "common/uninitialised_vector.h"

struct BarColumns {
  UninitialisedVector<double> open;
  UninitialisedVector<double> close;
  UninitialisedVector<uint8_t> weekday;   // tm_wday
  UninitialisedVector<uint8_t> hour;      // tm_hour
  UninitialisedVector<int64_t> minute;    // bar_minute, or empty when not asked for
};

inline size_t column_bar_count(const BarColumns &columns) { return columns.close.size(); }

// The columns of a list's bars (without their times), whose tm_wday and
// tm_hour must lie in 0-255 (those of every kept bar do). Throws
// std::bad_alloc when they cannot be had.
BarColumns bar_columns_from_list(const BarList &list);

// Sets bar `at` of columns sized for it (without its time) to the bar's
// values, as bar_columns_from_list does.
void set_column_bar(BarColumns *columns, size_t at, const Bar &bar);

// Copies `count` bars from bar `first` of `from` to bar `at` on of *to,
// sized for them, without their times.
void copy_column_bars(const BarColumns &from, size_t first, size_t count, BarColumns *to,
                      size_t at);

// A load's columns while it reads: blocks of a fixed number of bars, each a
// heap block of its own, so that growing them copies nothing. Joined into
// BarColumns once the load has read them all.
constexpr size_t COLUMN_BLOCK_BARS = 1024;

struct ColumnBlock {
  ColumnBlock *next;
  size_t count;
  double open[COLUMN_BLOCK_BARS];
  double close[COLUMN_BLOCK_BARS];
  uint8_t weekday[COLUMN_BLOCK_BARS];
  uint8_t hour[COLUMN_BLOCK_BARS];
  int64_t *minute;   // COLUMN_BLOCK_BARS of them when the blocks keep times, else null
};

// Room that column blocks are carved from one after another: large blocks
// of their own (allocate_large_block, in huge pages where the system allows
// them), each starting with a link to the one before, released all at once.
// A loading thread's, for a large file: its blocks then fault in 2 MB at a
// time, and their pages go back in a few steps. Zero-filled is empty.
struct BlockSlabs {
  unsigned char *next;   // the room left in the newest slab
  size_t left;
  void *newest;          // the newest slab, or null
};

// `bytes` of zero-filled room from the slabs, a new slab taken when the
// newest has too little; null when that slab cannot be had.
void *carve_zeroed(BlockSlabs *slabs, size_t bytes);

// Releases every slab; the slabs are left empty.
void release_block_slabs(BlockSlabs *slabs);

// Invariant as for BarList: first and last both null or both non-null.
struct ColumnBlocks {
  ColumnBlock *first;
  ColumnBlock *last;
  size_t count;    // bars in all blocks
  bool minutes;    // the blocks keep each bar's time too
  // Where the blocks are carved from, whose owner releases them; null when
  // each comes from the allocation function given and is freed on its own.
  BlockSlabs *slabs;
};

// Takes a fresh last block (and its times, when the blocks keep them) from
// the blocks' slabs or through allocate (calloc's contract). False when that
// allocation fails.
bool add_column_block(ColumnBlocks *blocks, void *(*allocate)(size_t count, size_t size));

// Appends the bar's columns, taking a fresh block when the last is full.
// False when that block's allocation fails. Inline: a load makes it once a
// line.
inline bool append_bar_columns(ColumnBlocks *blocks, const Bar &bar,
                               void *(*allocate)(size_t count, size_t size)) {
  if ((blocks->last == nullptr || blocks->last->count == COLUMN_BLOCK_BARS) &&
      !add_column_block(blocks, allocate)) {
    return false;
  }
  ColumnBlock *block = blocks->last;
  size_t i = block->count++;
  block->open[i] = bar.open;
  block->close[i] = bar.close;
  block->weekday[i] = static_cast<uint8_t>(bar.time.tm_wday);
  block->hour[i] = static_cast<uint8_t>(bar.time.tm_hour);
  if (block->minute != nullptr) block->minute[i] = bar_minute(bar);
  ++blocks->count;
  return true;
}

// Releases every block (carved ones are only forgotten: their slabs' owner
// releases them); blocks is left empty.
void free_column_blocks(ColumnBlocks *blocks);

// Sizes *columns for count bars, their times too when `minutes`, leaving the
// values unset. False, with *columns empty, when the columns cannot be had.
bool size_bar_columns(BarColumns *columns, size_t count, bool minutes);

// Copies the blocks' bars, in order, into *columns (sized for them) from bar
// `at` on, the times too when the blocks keep them, releasing each block once
// copied; blocks is left empty. Several threads may move blocks into one
// columns at once, each into bars of its own.
void move_column_blocks(ColumnBlocks *blocks, BarColumns *columns, size_t at);

// size_bar_columns for the blocks' bars, then move_column_blocks from bar 0.
// False, with the blocks all released and *columns empty, when the columns
// cannot be had.
bool join_column_blocks(ColumnBlocks *blocks, BarColumns *columns);
