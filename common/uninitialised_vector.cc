/*
 * Maps blocks that start on a 2 MiB boundary, unmaps them again, and marks unused room for
 * AddressSanitizer. Allocation and release round the byte count with the same helper, so a block
 * is freed with the count it was asked for. Without AddressSanitizer the two marking functions do
 * nothing.
 */
#include "common/uninitialised_vector.h"

#include <sys/mman.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define PATTERNSWEEP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PATTERNSWEEP_ASAN 1
#endif
#endif
#if defined(PATTERNSWEEP_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

// Rounds up: 4 MiB + 1 byte gives 6 MiB, and an exact multiple stays as it is. A count close to
// SIZE_MAX wraps to a result below `bytes`, which allocate_large_block checks for.
size_t whole_huge_pages(size_t bytes) {
  return (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
}

}  // namespace

void *allocate_large_block(size_t bytes) {
  // Mapped a huge page longer than it is, then cut to the aligned huge pages
  // within.
  const size_t length = whole_huge_pages(bytes);
  if (length < bytes || length + HUGE_PAGE_BYTES < length) throw std::bad_alloc();
  void *mapped = mmap(nullptr, length + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  // A mapping that starts 1 MiB past a boundary loses 1 MiB here and 1 MiB at its end; an aligned
  // one loses only its last 2 MiB.
  if (aligned > start) munmap(mapped, aligned - start);
  const uintptr_t end = start + length + HUGE_PAGE_BYTES;
  if (end > aligned + length) munmap(reinterpret_cast<void *>(aligned + length), end - aligned - length);
  // Without huge pages (the system's choice) the block is as any other.
  madvise(reinterpret_cast<void *>(aligned), length, MADV_HUGEPAGE);
  poison_room(reinterpret_cast<void *>(aligned + bytes), length - bytes);
  return reinterpret_cast<void *>(aligned);
}

void free_large_block(void *block, size_t bytes) noexcept {
  const size_t length = whole_huge_pages(bytes);
  // The marks belong to the addresses, which a later mapping may be given again.
  unpoison_room(block, length);
  munmap(block, length);
}

void poison_room(const void *at, size_t bytes) noexcept {
#if defined(PATTERNSWEEP_ASAN)
  ASAN_POISON_MEMORY_REGION(at, bytes);
#else
  (void)at;
  (void)bytes;
#endif
}

void unpoison_room(const void *at, size_t bytes) noexcept {
#if defined(PATTERNSWEEP_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(at, bytes);
#else
  (void)at;
  (void)bytes;
#endif
}
