// A vector whose resize leaves new elements uninitialised, for arrays that
// are filled whole, often on several threads: filling them with zeros first
// would map in every page on the thread that sizes them. Elements given a
// value (push_back, resize with a value, assign) are constructed as usual.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept {}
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
