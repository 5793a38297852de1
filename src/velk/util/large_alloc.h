// An allocator for the few large arrays of an analysis (hash tables over every block,
// per-byte maps of the code, the cross-reference list). Blocks of at least
// LARGE_ALLOCATION bytes are mapped on their own, aligned to 2 MB and marked for
// transparent huge pages, so that filling them costs one page fault per 2 MB instead of one
// per 4 KB; page faults are a large share of the time of an analysis on virtual machines.
// Only pages that are touched become resident, so a vector's unused capacity costs address
// space, not memory. Smaller blocks come from operator new.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VELK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_ASAN 1
#endif
#endif
#ifndef VELK_ASAN
#define VELK_ASAN 0
#endif

namespace velk::util {

inline constexpr size_t LARGE_ALLOCATION = size_t{1} << 21;
#if VELK_ASAN
inline constexpr bool LARGE_BLOCKS_MAPPED = false;  // the sanitizer's heap checks them
#else
inline constexpr bool LARGE_BLOCKS_MAPPED = true;
#endif

// Raw blocks: large_allocate(bytes) throws std::bad_alloc when the block cannot be had;
// large_free takes the same byte count.
void* large_allocate(size_t bytes);
void large_free(void* p, size_t bytes) noexcept;

template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() noexcept = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < LARGE_ALLOCATION) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(large_allocate(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < LARGE_ALLOCATION) ::operator delete(p);
    else large_free(p, bytes);
  }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const noexcept { return true; }
};

template <typename T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace velk::util
