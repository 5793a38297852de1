// The address-keyed hash map against std::unordered_map: keys that collide in the low bits
// (aligned addresses), the extremes 0 and 2^64-1, growth through many rehashes, absent
// keys, the first value kept by emplace, and insertion order.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "kestrel/addr_map.h"

namespace kestrel {
namespace {

TEST(AddrMap, AgreesWithStandardMap) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys = {0, UINT64_MAX, 1, 0x1000, 0x2000};
  for (int i = 0; i < 5000; ++i) keys.push_back(0x400000 + (uint64_t{static_cast<uint32_t>(rng())} << 12));
  for (int i = 0; i < 5000; ++i) keys.push_back(rng());
  for (int i = 0; i < 100; ++i) keys.push_back(keys[rng() % keys.size()]);  // repeats

  AddrMap<uint32_t> map;
  std::unordered_map<uint64_t, uint32_t> want;
  std::vector<uint64_t> order;
  for (uint32_t i = 0; i < keys.size(); ++i) {
    const bool added = map.emplace(keys[i], i);
    EXPECT_EQ(added, want.emplace(keys[i], i).second);
    if (added) order.push_back(keys[i]);
  }
  ASSERT_EQ(map.size(), want.size());
  for (const auto& [k, v] : want) {
    const uint32_t* got = map.find(k);
    ASSERT_NE(got, nullptr) << k;
    EXPECT_EQ(*got, v) << k;
  }
  for (int i = 0; i < 1000; ++i) {
    const uint64_t k = rng() | 1;  // odd: never one of the aligned keys
    EXPECT_EQ(map.contains(k), want.count(k) == 1) << k;
  }
  std::vector<uint64_t> iterated;
  for (const auto& [k, v] : map) iterated.push_back(k);
  EXPECT_EQ(iterated, order);

  AddrMap<std::vector<int>> lists;
  EXPECT_EQ(lists.find(0), nullptr);
  lists[0].push_back(1);
  lists[0].push_back(2);
  EXPECT_EQ(*lists.find(0), (std::vector<int>{1, 2}));
  lists.clear();
  EXPECT_TRUE(lists.empty());
  EXPECT_EQ(lists.find(0), nullptr);
}

}  // namespace
}  // namespace kestrel
