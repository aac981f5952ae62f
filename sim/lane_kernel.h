// The walk of the lane backtests over their bars, one chunk of resolved bars
// at a time. Only the lanes that hold a position are marked bar by bar: they
// sit densely in one vector set per direction. A flat lane's marks change
// nothing once it has been marked flat once, so it waits in the list of its
// entry class until a bar where that class's entry rule holds. The walk is
// built once for every SIMD level (common/simd_level); the caller picks the
// copy. What happens to one lane at its events lives in lane_events.
//
// The walk screens the holding lanes every RANGE_BARS bars: a vector whose
// lanes can have no event and no new drawdown within the range, by the
// range's lowest and highest prices, margins and means, takes its extremes
// for the whole range at once and is not marked there (when the walk records
// paths, its returns are recorded in runs of bars, before any seat changes
// and at the range's end); the others, and every seat that an event or an
// entry changes within the range, are marked bar by bar. Every SPAN_RANGES
// ranges (a span), every vector is screened for the whole span at once; a
// range then screens again only those that did not pass and those whose
// seats changed within the span. A range without a vector to mark goes on
// at its next bar where an entry rule may hold. Of a lazily resolved chunk
// (ChunkBars), the walk completes a span or a range that lanes holding
// positions begin, and the rest of a range from a bar where lanes enter.
#pragma once

#include <cstddef>

#include "sim/lane_state.h"

// Bars screened at a time, and ranges screened at once by a span.
constexpr size_t RANGE_BARS = 16;
constexpr size_t SPAN_RANGES = 4;

// Walks the chunk's bars, which follow those walked before.
void run_lane_chunk_sse2(const ChunkBars &bars, LaneWalk *walk);
void run_lane_chunk_avx2(const ChunkBars &bars, LaneWalk *walk);
