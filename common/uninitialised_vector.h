// A vector whose resize leaves new elements uninitialised, for arrays that
// are filled whole, often on several threads: filling them with zeros first
// would map in every page on the thread that sizes them. Elements given a
// value (push_back, resize with a value, assign) are constructed as usual.
//
// Its large blocks (LARGE_BLOCK_BYTES and more) are mapped on their own, in
// huge pages where the system allows them: a large array then faults its
// pages in 2 MB at a time, and the process hands them back at its end in a
// few steps rather than 512 times as many (a decade of 1-minute bars holds
// about 200 MB of them).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

constexpr size_t LARGE_BLOCK_BYTES = size_t{4} << 20;

// A block of `bytes` (at least LARGE_BLOCK_BYTES) mapped on its own and
// aligned to a huge page; throws std::bad_alloc when it cannot be had.
void *allocate_large_block(size_t bytes);
// Unmaps a block that allocate_large_block gave for `bytes`.
void free_large_block(void *block, size_t bytes) noexcept;

// Under AddressSanitizer, room that nothing may touch (a large block's
// unused end, the room of a slab not handed out yet) is poisoned and the
// room handed out unpoisoned, as its own allocator does with what it hands
// out; elsewhere these do nothing.
void poison_room(const void *at, size_t bytes) noexcept;
void unpoison_room(const void *at, size_t bytes) noexcept;

template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept {}
  T *allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (count * sizeof(T) < LARGE_BLOCK_BYTES) return std::allocator<T>::allocate(count);
    return static_cast<T *>(allocate_large_block(count * sizeof(T)));
  }
  void deallocate(T *at, size_t count) noexcept {
    if (count * sizeof(T) < LARGE_BLOCK_BYTES) {
      std::allocator<T>::deallocate(at, count);
    } else {
      free_large_block(at, count * sizeof(T));
    }
  }
  // Default construction leaves the element as it is.
  template <typename U>
  void construct(U *at) noexcept {
    ::new (static_cast<void *>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U *at, Args &&...args) {
    ::new (static_cast<void *>(at)) U(std::forward<Args>(args)...);
  }
};

template <typename T>
using UninitialisedVector = std::vector<T, UninitialisedAllocator<T>>;
