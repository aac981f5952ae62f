/*
 * Builds bar columns either straight from a list or from fixed-size blocks that a load fills and
 * that are then copied over and released. Blocks come one by one from the heap or are carved out
 * of shared slabs, and the slabs pointer alone decides how they are let go, so it must not change
 * while blocks are held. Carved blocks are merely forgotten here; their memory goes back when the
 * slabs are released. Failed allocations come back as null or false, except in
 * bar_columns_from_list, which throws.
 */
#include "bars/bar_columns.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Throws std::bad_alloc when the columns cannot be had.
void resize_columns(BarColumns *columns, size_t count, bool minutes) {
  // A throw part way leaves columns of unequal lengths; size_bar_columns catches it and empties
  // them all.
  columns->open.resize(count);
  columns->close.resize(count);
  columns->weekday.resize(count);
  columns->hour.resize(count);
  if (minutes) columns->minute.resize(count);
}

// Frees the block and its times, unless they were carved; returns the
// block after it.
ColumnBlock *free_block(const ColumnBlocks &blocks, ColumnBlock *block) {
  // The link is read first because free takes the block that holds it. A block without times has a
  // null minute, which free accepts.
  ColumnBlock *next = block->next;
  if (blocks.slabs == nullptr) {
    free(block->minute);
    free(block);
  }
  return next;
}

// A slab's size, and where its room starts after the link to the slab
// before it.
constexpr size_t SLAB_BYTES = LARGE_BLOCK_BYTES;
// The link is one pointer, but it is given 64 bytes so that the room after it starts at a multiple
// of CARVED_ALIGNMENT from the slab's start.
constexpr size_t SLAB_LINK_BYTES = 64;
constexpr size_t CARVED_ALIGNMENT = 64;

// Leaves the blocks empty; whether they keep times stays.
void forget_blocks(ColumnBlocks *blocks) {
  blocks->first = blocks->last = nullptr;
  blocks->count = 0;
}

}  // namespace

void set_column_bar(BarColumns *columns, size_t at, const Bar &bar) {
  columns->open[at] = bar.open;
  columns->close[at] = bar.close;
  columns->weekday[at] = static_cast<uint8_t>(bar.time.tm_wday);
  columns->hour[at] = static_cast<uint8_t>(bar.time.tm_hour);
}

void copy_column_bars(const BarColumns &from, size_t first, size_t count, BarColumns *to,
                      size_t at) {
  // The data pointers of empty columns may be null, and memcpy must not be given null even for
  // zero bytes.
  if (count == 0) return;
  memcpy(to->open.data() + at, from.open.data() + first, count * sizeof(double));
  memcpy(to->close.data() + at, from.close.data() + first, count * sizeof(double));
  memcpy(to->weekday.data() + at, from.weekday.data() + first, count);
  memcpy(to->hour.data() + at, from.hour.data() + first, count);
}

BarColumns bar_columns_from_list(const BarList &list) {
  BarColumns columns;
  resize_columns(&columns, bar_count(list), false);
  size_t i = 0;
  for (const Bar *bar = list.first; bar != nullptr; bar = bar->next, ++i) {
    set_column_bar(&columns, i, *bar);
  }
  return columns;
}

// Nothing here clears the room: it is zero-filled because it comes from a fresh slab and next only
// moves forward, so no byte is carved twice. Reusing room would break add_column_block, which
// counts on zeros.
void *carve_zeroed(BlockSlabs *slabs, size_t bytes) {
  // What is carved is unpoisoned (poison_room) exactly; the rest of its
  // room, and one alignment beyond, stays poisoned.
  const size_t asked = bytes;
  // Rounds down to whole alignments and adds two, which leaves 65 to 128 spare bytes behind each
  // piece. For 100 bytes, 100 / 64 is 1, plus 2 is 3, so 192 are taken and 92 stay poisoned.
  bytes = (bytes / CARVED_ALIGNMENT + 2) * CARVED_ALIGNMENT;
  // A piece that would not fit even an empty slab is refused before one is allocated for it.
  if (bytes > SLAB_BYTES - SLAB_LINK_BYTES) return nullptr;
  if (bytes > slabs->left) {
    void *slab;
    try {
      slab = allocate_large_block(SLAB_BYTES);
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
    // Links the new slab to the one before; the first slab stores null, which ends the chain. What
    // was left in the older slab is not used again. Poisoning starts after the link, so
    // release_block_slabs can still read it.
    memcpy(slab, &slabs->newest, sizeof slabs->newest);
    slabs->newest = slab;
    slabs->next = static_cast<unsigned char *>(slab) + SLAB_LINK_BYTES;
    slabs->left = SLAB_BYTES - SLAB_LINK_BYTES;
    poison_room(slabs->next, slabs->left);
  }
  void *room = slabs->next;
  slabs->next += bytes;
  slabs->left -= bytes;
  unpoison_room(room, asked);
  return room;
}

void release_block_slabs(BlockSlabs *slabs) {
  for (void *slab = slabs->newest; slab != nullptr;) {
    void *before;
    memcpy(&before, slab, sizeof before);
    free_large_block(slab, SLAB_BYTES);
    slab = before;
  }
  *slabs = {};
}

// The block is linked in only once it and its times are both there, so a failure leaves the chain
// as it was. Zeroed memory supplies the null next, the count of 0 and, without times, the null
// minute.
bool add_column_block(ColumnBlocks *blocks, void *(*allocate)(size_t count, size_t size)) {
  ColumnBlock *block;
  if (blocks->slabs != nullptr) {
    block = static_cast<ColumnBlock *>(carve_zeroed(blocks->slabs, sizeof(ColumnBlock)));
    if (block == nullptr) return false;
    if (blocks->minutes) {
      block->minute = static_cast<int64_t *>(
          carve_zeroed(blocks->slabs, COLUMN_BLOCK_BARS * sizeof(int64_t)));
      // The block already carved stays unused in its slab and goes when the slabs are released. On
      // the heap path below it has to be freed, as nothing else points to it.
      if (block->minute == nullptr) return false;
    }
  } else {
    block = static_cast<ColumnBlock *>(allocate(1, sizeof(ColumnBlock)));
    if (block == nullptr) return false;
    if (blocks->minutes) {
      block->minute = static_cast<int64_t *>(allocate(COLUMN_BLOCK_BARS, sizeof(int64_t)));
      if (block->minute == nullptr) {
        free(block);
        return false;
      }
    }
  }
  if (blocks->last == nullptr) {
    blocks->first = block;
  } else {
    blocks->last->next = block;
  }
  blocks->last = block;
  return true;
}

void free_column_blocks(ColumnBlocks *blocks) {
  if (blocks->slabs == nullptr) {
    for (ColumnBlock *block = blocks->first; block != nullptr;) block = free_block(*blocks, block);
  }
  forget_blocks(blocks);
}

bool size_bar_columns(BarColumns *columns, size_t count, bool minutes) {
  try {
    resize_columns(columns, count, minutes);
  } catch (const std::bad_alloc &) {
    *columns = {};
    return false;
  }
  return true;
}

// Needs columns already sized for at plus the blocks' bars, as no bounds are checked. Blocks of
// 1024, 1024 and 300 bars moved to 0 start at 0, 1024 and 2048 and end at 2348.
void move_column_blocks(ColumnBlocks *blocks, BarColumns *columns, size_t at) {
  for (ColumnBlock *block = blocks->first; block != nullptr;) {
    // Copies block->count bars rather than a full block, since the last one may be partly filled
    // and its tail must not overwrite bars placed after it.
    memcpy(columns->open.data() + at, block->open, block->count * sizeof(double));
    memcpy(columns->close.data() + at, block->close, block->count * sizeof(double));
    memcpy(columns->weekday.data() + at, block->weekday, block->count);
    memcpy(columns->hour.data() + at, block->hour, block->count);
    if (blocks->minutes) {
      memcpy(columns->minute.data() + at, block->minute, block->count * sizeof(int64_t));
    }
    at += block->count;
    // Heap blocks are freed as the copy goes, so the memory they hold shrinks with every step.
    block = free_block(*blocks, block);
  }
  forget_blocks(blocks);
}

bool join_column_blocks(ColumnBlocks *blocks, BarColumns *columns) {
  // The blocks are released on failure too, so the caller has nothing left to free either way,
  // apart from slabs it owns.
  if (!size_bar_columns(columns, blocks->count, blocks->minutes)) {
    free_column_blocks(blocks);
    return false;
  }
  move_column_blocks(blocks, columns, 0);
  return true;
}
