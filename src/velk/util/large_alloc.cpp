#include "velk/util/large_alloc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace velk::util {

namespace {

constexpr size_t HUGE_PAGE = size_t{1} << 21;

// The block's size in whole pages. Only the whole huge pages of a block become huge: its
// last part, shorter than one, keeps small pages, so that touching it does not make 2 MB
// resident.
size_t round_up(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (bytes > static_cast<size_t>(-1) - 2 * HUGE_PAGE) throw std::bad_alloc();
  return (bytes + page - 1) & ~(page - 1);
}

}  // namespace

#if VELK_ASAN
// Under AddressSanitizer the blocks come from its heap, which checks every access to them.
void* large_allocate(size_t bytes) {
  (void)round_up(bytes);
  return ::operator new(bytes);
}
void large_free(void* p, size_t) noexcept { ::operator delete(p); }
#else
void* large_allocate(size_t bytes) {
  const size_t size = round_up(bytes);
  // Map one huge page more than needed and cut the ends off, so that the block starts on a
  // huge-page boundary.
  void* raw = ::mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (at + HUGE_PAGE - 1) & ~(uintptr_t{HUGE_PAGE} - 1);
  if (start > at) ::munmap(raw, start - at);
  const uintptr_t tail = at + size + HUGE_PAGE - (start + size);
  if (tail) ::munmap(reinterpret_cast<void*>(start + size), tail);
  // Advice only: without transparent huge pages the block is an ordinary mapping.
  ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void large_free(void* p, size_t bytes) noexcept {
  if (p) ::munmap(p, round_up(bytes));
}
#endif

}  // namespace velk::util
