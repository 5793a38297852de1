/*
 * Gives addresses their text form, hash, equality and a total order, builds each kind of address,
 * and implements AddressSet. An AddressSet is a sorted, duplicate-free array of addresses. It
 * stores one address inline, or uses a reference-counted heap block that copies share. Every write
 * goes through mutable_data, which copies a shared or too-small block before changing it. Blocks
 * of capacity up to 64 come from a per-thread free list, and the list is cleared at thread exit.
 * Integer addresses of different kinds hash, compare and order by sign and value alone, so a set
 * holds only one of absolute(0x10) and file(0x10).
 */
#include "velk/features/address.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>
#include <ostream>

namespace velk {

namespace {

// Folds v into the running hash h and scrambles the bits with shifts and multiplies. hash() chains
// the fields of an address through it.
inline uint64_t mix(uint64_t h, uint64_t v) noexcept {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 29;
  return h;
}

// Groups of the cross-kind order; the integer kinds form one group.
inline int group(AddressKind k) noexcept {
  // Ordering compares groups first, so every token offset sorts before any process, and no address
  // sorts after every other group.
  switch (k) {
    case AddressKind::ABSOLUTE:
    case AddressKind::RELATIVE:
    case AddressKind::FILE_OFFSET:
    case AddressKind::DN_TOKEN:
      return 0;
    case AddressKind::DN_TOKEN_OFFSET:
      return 1;
    case AddressKind::PROCESS:
      return 2;
    case AddressKind::THREAD:
      return 3;
    case AddressKind::CALL:
      return 4;
    case AddressKind::NO_ADDRESS:
      return 5;
  }
  // Reached only for a value outside the enumerators, which is then ordered like no address.
  return 5;
}

// Lower-case hex of the integer with its sign: "-10" for -16, so that a negative relative
// address prints as relative(0x-10).
std::string int_hex(const Address& a) {
  // A stored -16 has the unsigned value 2^64-16. Subtracting that from 0 wraps to 16, which is
  // printed in hex.
  if (a.is_negative()) return fmt::format("-{:x}", 0 - a.value());
  return fmt::format("{:x}", a.value());
}

}  // namespace

// Gives the enclosing process of a thread or call: it keeps ppid and pid and drops tid and call
// id.
Address Address::process() const noexcept {
  return Address(AddressKind::PROCESS, false, a_, b_);
}

Address Address::thread() const noexcept {
  return Address(AddressKind::THREAD, false, a_, b_, c_);
}

std::string Address::str() const {
  switch (kind_) {
    case AddressKind::ABSOLUTE:
      return "absolute(0x" + int_hex(*this) + ")";
    case AddressKind::RELATIVE:
      return "relative(0x" + int_hex(*this) + ")";
    case AddressKind::FILE_OFFSET:
      return "file(0x" + int_hex(*this) + ")";
    case AddressKind::DN_TOKEN:
      return "token(0x" + int_hex(*this) + ")";
    case AddressKind::DN_TOKEN_OFFSET:
      return fmt::format("token(0x{:x})+(0x{:x})", a_, b_);
    case AddressKind::PROCESS:
      // A ppid of 0 is left out of the text.
      if (a_ > 0) return fmt::format("process(ppid: {}, pid: {})", a_, b_);
      return fmt::format("process(pid: {})", b_);
    case AddressKind::THREAD:
      // Thread and call texts nest their parents' text, for example "process(pid: 4), thread(tid:
      // 8), call(id: 2)".
      return fmt::format("{}, thread(tid: {})", process().str(), c_);
    case AddressKind::CALL:
      return fmt::format("{}, call(id: {})", thread().str(), d_);
    case AddressKind::NO_ADDRESS:
      return "no address";
  }
  return "no address";
}

size_t Address::hash() const noexcept {
  // Integer kinds hash by sign and value only, which matches operator== ignoring their kind. Other
  // kinds mix in kind+1 and all four fields.
  if (is_integer()) return mix(neg_ ? 0x5bd1e995ULL : 0, a_);
  uint64_t h = mix(static_cast<uint64_t>(kind_) + 1, a_);
  h = mix(h, b_);
  h = mix(h, c_);
  return mix(h, d_);
}

bool operator==(const Address& a, const Address& b) noexcept {
  // Two integer addresses of different kinds are equal when their sign and value match.
  if (a.is_integer()) return b.is_integer() && a.neg_ == b.neg_ && a.a_ == b.a_;
  return a.kind_ == b.kind_ && a.a_ == b.a_ && a.b_ == b.b_ && a.c_ == b.c_ && a.d_ == b.d_;
}

std::weak_ordering operator<=>(const Address& a, const Address& b) noexcept {
  int ga = group(a.kind_), gb = group(b.kind_);
  if (ga != gb) return ga <=> gb;
  if (ga == 0) {
    // Negative values come first and compare as signed, so -16 < -1 < 0x0 < 0x10.
    if (a.neg_ != b.neg_) return a.neg_ ? std::weak_ordering::less : std::weak_ordering::greater;
    if (a.neg_) return static_cast<int64_t>(a.a_) <=> static_cast<int64_t>(b.a_);
    return a.a_ <=> b.a_;
  }
  // Token-offset by (token, offset); process, thread, call by (ppid, pid, tid, id), the
  // unused fields being 0.
  if (auto c = a.a_ <=> b.a_; c != 0) return c;
  if (auto c = a.b_ <=> b.b_; c != 0) return c;
  if (auto c = a.c_ <=> b.c_; c != 0) return c;
  return a.d_ <=> b.d_;
}

Address AbsoluteVirtualAddress(uint64_t va) { return Address(AddressKind::ABSOLUTE, false, va); }

Address RelativeVirtualAddress(int64_t rva) {
  // Stores the two's-complement bits with a sign flag: -16 becomes 2^64-16 with the flag set.
  return Address(AddressKind::RELATIVE, rva < 0, static_cast<uint64_t>(rva));
}

Address FileOffsetAddress(uint64_t offset) { return Address(AddressKind::FILE_OFFSET, false, offset); }

Address DNTokenAddress(uint64_t token) { return Address(AddressKind::DN_TOKEN, false, token); }

Address DNTokenOffsetAddress(uint64_t token, uint64_t offset) {
  return Address(AddressKind::DN_TOKEN_OFFSET, false, token, offset);
}

Address ProcessAddress(uint64_t pid, uint64_t ppid) {
  // The pid must be nonzero, but this is checked only when assertions are enabled. The ppid goes
  // in the first field, so ordering compares parents before pids.
  assert(pid > 0);
  return Address(AddressKind::PROCESS, false, ppid, pid);
}

Address ThreadAddress(const Address& process, uint64_t tid) {
  assert(process.kind() == AddressKind::PROCESS);
  return Address(AddressKind::THREAD, false, process.ppid(), process.pid(), tid);
}

Address DynamicCallAddress(const Address& thread, uint64_t id) {
  assert(thread.kind() == AddressKind::THREAD);
  return Address(AddressKind::CALL, false, thread.ppid(), thread.pid(), thread.tid(), id);
}

std::string to_string(const Address& a) { return a.str(); }

std::ostream& operator<<(std::ostream& os, const Address& a) { return os << a.str(); }

// ---------------------------------------------------------------------------------------
// AddressSet

struct AddressSet::Block {
  // Counts the AddressSets sharing this block; mutable_data copies the block unless the count is
  // 1.
  uint32_t refs;
  uint32_t capacity;
  // The addresses follow the header directly; the static_assert in create keeps them aligned.
  Address* data() noexcept { return reinterpret_cast<Address*>(this + 1); }

  // Small arrays come in power-of-two capacities from a per-thread free list: the search
  // grows and clears thousands of them per function, which the general allocator serves
  // slowly once its own small caches are exhausted.
  static constexpr uint32_t POOLED_CLASSES = 5;  // capacities 4, 8, 16, 32, 64
  static constexpr uint32_t MAX_POOLED = 4 << (POOLED_CLASSES - 1);
  static constexpr uint32_t MAX_FREE_PER_CLASS = 1024;  // bounds what a thread keeps

  static uint32_t class_of(uint32_t capacity) noexcept {
    // Maps capacity 4 to class 0, 8 to 1, and so on up to 64 to 4. It is valid only for rounded
    // capacities up to MAX_POOLED.
    return static_cast<uint32_t>(std::countr_zero(capacity)) - 2;
  }
  static uint32_t rounded(uint32_t capacity) noexcept {
    // A capacity of 5 rounds to 8 and 1 rounds to 4; 100 stays 100 and bypasses the pool.
    return capacity <= MAX_POOLED ? std::max<uint32_t>(4, std::bit_ceil(capacity)) : capacity;
  }

  struct Pool {
    Block* head[POOLED_CLASSES] = {};
    uint32_t count[POOLED_CLASSES] = {};
    ~Pool();
  };
  static Pool& pool() noexcept {
    thread_local Pool p;
    return p;
  }
  // Set once the thread's pool is gone (blocks released later go to the allocator).
  static bool& pool_gone() noexcept {
    thread_local bool gone = false;
    return gone;
  }

  static Block* create(uint32_t capacity) {
    static_assert(sizeof(Block) % alignof(Address) == 0);
    capacity = rounded(capacity);
    // A reused block keeps its pooled capacity and has its count reset. Its contents are stale and
    // are overwritten by the caller.
    if (capacity <= MAX_POOLED && !pool_gone()) {
      Pool& p = pool();
      const uint32_t c = class_of(capacity);
      if (Block* b = p.head[c]) {
        p.head[c] = next_of(b);
        --p.count[c];
        b->refs = 1;
        return b;
      }
    }
    // Allocates the header and the address array in one block.
    void* raw = ::operator new(sizeof(Block) + size_t{capacity} * sizeof(Address));
    return new (raw) Block{1, capacity};
  }
  static void destroy(Block* b) noexcept {
    if (b->capacity <= MAX_POOLED && !pool_gone()) {
      Pool& p = pool();
      const uint32_t c = class_of(b->capacity);
      // Once a class holds 1024 free blocks, further blocks of that class go back to the
      // allocator.
      if (p.count[c] < MAX_FREE_PER_CLASS) {
        next_of(b) = p.head[c];
        p.head[c] = b;
        ++p.count[c];
        return;
      }
    }
    ::operator delete(b);
  }
  // A free block links to the next through its first address slot.
  static Block*& next_of(Block* b) noexcept { return *reinterpret_cast<Block**>(b->data()); }
};

// Runs at thread exit. It frees every cached block and marks the pool gone, so blocks released by
// later destructors skip it.
AddressSet::Block::Pool::~Pool() {
  pool_gone() = true;
  for (Block* b : head)
    while (b) {
      Block* next = next_of(b);
      ::operator delete(b);
      b = next;
    }
}

// The memcpy and memmove below, and skipping address destructors, depend on these assertions.
static_assert(std::is_trivially_copyable_v<Address>);
static_assert(sizeof(Address) == 40 && sizeof(AddressSet) == 48, "addresses are small values");
static_assert(std::is_trivially_destructible_v<Address>);

AddressSet::AddressSet(std::initializer_list<Address> addresses) {
  for (const auto& a : addresses) insert(a);
}

// A copy shares the heap block and bumps its count; the first write through mutable_data separates
// the two sets.
AddressSet::AddressSet(const AddressSet& other) noexcept : size_(other.size_), heap_(other.heap_) {
  if (heap_) {
    block_ = other.block_;
    ++block_->refs;
  } else {
    one_ = other.one_;
  }
}

// The moved-from set is left empty with inline storage, so its destructor releases nothing.
AddressSet::AddressSet(AddressSet&& other) noexcept : size_(other.size_), heap_(other.heap_) {
  if (heap_) {
    block_ = other.block_;
    other.heap_ = false;
    other.one_ = Address();
  } else {
    one_ = other.one_;
  }
  other.size_ = 0;
}

AddressSet& AddressSet::operator=(const AddressSet& other) noexcept {
  if (this == &other) return *this;
  // Counting first keeps the block alive when both sets already share it.
  if (other.heap_) ++other.block_->refs;
  release();
  size_ = other.size_;
  heap_ = other.heap_;
  if (heap_)
    block_ = other.block_;
  else
    one_ = other.one_;
  return *this;
}

AddressSet& AddressSet::operator=(AddressSet&& other) noexcept {
  if (this == &other) return *this;
  release();
  size_ = other.size_;
  heap_ = other.heap_;
  if (heap_) {
    block_ = other.block_;
    other.heap_ = false;
    other.one_ = Address();
  } else {
    one_ = other.one_;
  }
  other.size_ = 0;
  return *this;
}

AddressSet::~AddressSet() { release(); }

// Drops this set's share and returns to inline storage. size_ is left for the caller to set.
void AddressSet::release() noexcept {
  if (heap_) {
    if (--block_->refs == 0) Block::destroy(block_);
    heap_ = false;
    one_ = Address();
  }
}

const Address* AddressSet::data() const noexcept { return heap_ ? block_->data() : &one_; }

// An unshared array able to hold min_capacity addresses, holding the current contents.
Address* AddressSet::mutable_data(size_t min_capacity) {
  // Copy-on-write: only an unshared block that is big enough is reused in place.
  if (heap_ && block_->refs == 1 && block_->capacity >= min_capacity) return block_->data();
  if (!heap_ && min_capacity <= 1) return &one_;
  size_t cap = heap_ ? block_->capacity : 1;
  // Growth at least doubles, with a minimum of 4. From one inline address, a second insert gets
  // capacity 4, then 8, then 16.
  if (cap < min_capacity) cap = std::max<size_t>({min_capacity, cap * 2, 4});
  Block* b = Block::create(static_cast<uint32_t>(cap));
  // Copies before release, because data() still points at the old storage.
  if (size_) std::memcpy(static_cast<void*>(b->data()), data(), size_ * sizeof(Address));
  uint32_t n = size_;
  release();
  size_ = n;
  heap_ = true;
  block_ = b;
  return b->data();
}

bool AddressSet::contains(const Address& a) const noexcept {
  const Address* first = begin();
  const Address* last = end();
  // Small sets are scanned; larger ones use binary search, which relies on the array being sorted.
  if (size_ <= 8) {
    for (const Address* p = first; p != last; ++p)
      if (*p == a) return true;
    return false;
  }
  const Address* it = std::lower_bound(first, last, a, [](const Address& x, const Address& y) { return x < y; });
  return it != last && *it == a;
}

// Keeps the array sorted and free of duplicates. It answers false when an equal address is already
// present, such as file(0x10) when absolute(0x10) is in the set.
bool AddressSet::insert(const Address& a) {
  if (size_ == 0) {
    *mutable_data(1) = a;
    size_ = 1;
    return true;
  }
  // Fast path: appending in ascending order.
  if (back() < a) {
    Address* d = mutable_data(size_ + 1);
    d[size_++] = a;
    return true;
  }
  const Address* first = begin();
  const Address* it = std::lower_bound(first, end(), a, [](const Address& x, const Address& y) { return x < y; });
  if (it != end() && *it == a) return false;
  // pos is taken before mutable_data, which may move the contents to a new block and invalidate
  // it.
  size_t pos = static_cast<size_t>(it - first);
  Address* d = mutable_data(size_ + 1);
  // Shifts the tail right by one to open the slot.
  std::memmove(static_cast<void*>(d + pos + 1), d + pos, (size_ - pos) * sizeof(Address));
  d[pos] = a;
  ++size_;
  return true;
}

void AddressSet::merge(const AddressSet& other) {
  // Merging a set with itself changes nothing.
  if (other.size_ == 0 || this == &other) return;
  if (size_ == 0) {
    *this = other;
    return;
  }
  if (other.size_ == 1) {
    insert(other.front());
    return;
  }
  // When all of other sorts after this set, its addresses are appended in one copy.
  if (back() < other.front()) {
    Address* d = mutable_data(size_ + other.size_);
    std::memcpy(static_cast<void*>(d + size_), other.data(), other.size_ * sizeof(Address));
    size_ += other.size_;
    return;
  }
  // General case: merge the two sorted arrays into a new one.
  size_t cap = size_ + other.size_;
  Block* b = Block::create(static_cast<uint32_t>(std::max<size_t>(cap, 4)));
  Address* out = b->data();
  const Address *p = begin(), *pe = end(), *q = other.begin(), *qe = other.end();
  size_t n = 0;
  while (p != pe && q != qe) {
    if (*p < *q) {
      out[n++] = *p++;
    } else if (*q < *p) {
      out[n++] = *q++;
    } else {
      // Equal addresses are kept once, taken from this set.
      out[n++] = *p++;
      ++q;
    }
  }
  while (p != pe) out[n++] = *p++;
  while (q != qe) out[n++] = *q++;
  release();
  heap_ = true;
  block_ = b;
  size_ = static_cast<uint32_t>(n);
}

void AddressSet::clear() noexcept {
  release();
  size_ = 0;
}

void AddressSet::reserve(size_t n) {
  // One address fits inline, so only requests for more than one allocate.
  if (n > 1) mutable_data(n);
}

bool operator==(const AddressSet& a, const AddressSet& b) noexcept {
  if (a.size_ != b.size_) return false;
  // Sets sharing a block are equal without comparing their elements.
  if (a.heap_ && b.heap_ && a.block_ == b.block_) return true;
  return std::equal(a.begin(), a.end(), b.begin());
}

std::ostream& operator<<(std::ostream& os, const AddressSet& s) {
  os << "{";
  bool first = true;
  for (const auto& a : s) {
    if (!first) os << ", ";
    first = false;
    os << a.str();
  }
  return os << "}";
}

}  // namespace velk
