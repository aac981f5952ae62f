// Large blocks (mapped on their own) against the allocator's ordinary ones:
// the same elements through growth from one kind to the other, copies and a
// shrink back, and a block that cannot be had fails as operator new does.
#include "common/uninitialised_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace {

TEST(UninitialisedVector, ElementsSurviveGrowthIntoALargeBlockCopiesAndShrinking) {
  const size_t large = LARGE_BLOCK_BYTES / sizeof(double) + 3;
  UninitialisedVector<double> values;
  for (size_t i = 0; i < large; ++i) values.push_back(static_cast<double>(i) * 0.5);
  ASSERT_GE(values.capacity() * sizeof(double), LARGE_BLOCK_BYTES);
  // A large block starts a huge page.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(values.data()) % (size_t{2} << 20), 0u);
  UninitialisedVector<double> copy = values;
  values.resize(10);
  values.shrink_to_fit();
  ASSERT_EQ(copy.size(), large);
  for (size_t i = 0; i < large; ++i) ASSERT_EQ(copy[i], static_cast<double>(i) * 0.5) << i;
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<double>(i) * 0.5);
  // An element type whose size the block's length is not a multiple of.
  UninitialisedVector<uint8_t> bytes(LARGE_BLOCK_BYTES + 1, 7);
  EXPECT_EQ(bytes.front(), 7);
  EXPECT_EQ(bytes.back(), 7);
}

TEST(UninitialisedVector, ALargeBlockThatCannotBeHadThrowsBadAlloc) {
  UninitialisedAllocator<double> allocator;
  EXPECT_THROW(allocator.allocate(size_t{1} << 60), std::bad_alloc);
}

}  // namespace
