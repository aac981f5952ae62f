// How the C library's allocator is set for a run of the tool, in one place
// for the tool and its benchmarks.
//
// Large allocations come from the arenas, and freed memory stays in them: an
// allocation mapped for each use faults its pages in afresh, and every unmap
// or trim of a process whose threads run on many CPUs interrupts all of them
// to flush their address translations.
#pragma once

enum class HeapPhase {
  LOADING,    // each loading thread's arena starts with room for many bars
  SWEEPING,   // arenas grow by the usual steps again; what they hold free
              // goes back to the system on entering this phase
};

// Sets the allocator for the phase the run enters; the first call also
// sets what holds for the whole run.
void set_up_heap(HeapPhase phase);
