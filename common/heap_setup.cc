#include "common/heap_setup.h"

#include <malloc.h>

namespace {

// Above any allocation the tool makes: nothing is mapped on its own, and no
// arena is trimmed while the run goes on.
constexpr int NEVER = 1 << 30;

}  // namespace

void set_up_heap(HeapPhase phase) {
  mallopt(M_MMAP_THRESHOLD, NEVER);
  mallopt(M_TRIM_THRESHOLD, NEVER);
  // Growing an arena a page at a time takes a process-wide lock, which the
  // loading threads would contend for.
  mallopt(M_TOP_PAD, phase == HeapPhase::LOADING ? 64 << 20 : 128 * 1024);
  // What the loading threads freed stays in their arenas, where the sweep's
  // allocations on the calling thread cannot reuse it. Between the phases no
  // other thread runs, so handing it back interrupts none.
  if (phase == HeapPhase::SWEEPING) malloc_trim(0);
}
