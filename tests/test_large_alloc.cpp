// The large-array allocator: vectors that grow across the threshold between heap blocks and
// mapped ones keep their contents, mapped blocks start on a huge-page boundary, and sizes
// that cannot be had are refused rather than wrapped.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "velk/util/large_alloc.h"

namespace velk::util {
namespace {

TEST(LargeAlloc, VectorsGrowAcrossTheThresholdWithTheirContents) {
  LargeVector<uint64_t> v;
  const size_t n = 3 * LARGE_ALLOCATION / sizeof(uint64_t) + 17;  // ends inside a huge page
  for (size_t i = 0; i < n; ++i) v.push_back(i * 0x9E3779B97F4A7C15ULL);
  ASSERT_EQ(v.size(), n);
  if (LARGE_BLOCKS_MAPPED) EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % LARGE_ALLOCATION, 0u);
  for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(v[i], i * 0x9E3779B97F4A7C15ULL) << i;
  EXPECT_EQ(v.back(), (n - 1) * 0x9E3779B97F4A7C15ULL);
  LargeVector<uint64_t> copy = v;  // a second mapped block, then both go
  EXPECT_EQ(copy, v);
  v.clear();
  v.shrink_to_fit();
  v.assign(3, 7);  // back to a heap block
  EXPECT_EQ(v, (LargeVector<uint64_t>{7, 7, 7}));
}

TEST(LargeAlloc, RefusesSizesThatCannotBeHad) {
  LargeAllocator<uint64_t> a;
  EXPECT_THROW((void)a.allocate(static_cast<size_t>(-1) / 4), std::bad_array_new_length);
  EXPECT_THROW((void)large_allocate(static_cast<size_t>(-1) - 5), std::bad_alloc);
}

}  // namespace
}  // namespace velk::util
