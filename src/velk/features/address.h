// Addresses: where a feature was seen or a rule matched. An Address is a small value
// (a kind and up to four integers), cheap to copy, compare and hash; AddressSet is the set
// of addresses kept for each feature of a feature set and for each match result.
//
// Kinds and their identity:
// - the integer kinds (absolute, relative, file offset, .NET token) compare, order and hash
//   by their integer alone, across kinds: absolute(0x10) == file(0x10);
// - a .NET token plus offset compares by (token, offset);
// - process, thread and call compare by (ppid, pid), then tid, then call id;
// - NO_ADDRESS equals only itself.
// Ordering across different kinds is not meaningful for the program, but containers need a
// strict total order, so kinds are grouped in this order: integer kinds (by number, negative
// relative addresses first), token-offset, process, thread, call, and NO_ADDRESS last (so
// NO_ADDRESS is never less than any address).
//
// Not thread-safe (AddressSet shares its storage between copies without atomics); the
// program is single-threaded.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <string>

namespace velk {

enum class AddressKind : uint8_t {
  ABSOLUTE,         // AbsoluteVirtualAddress
  RELATIVE,         // RelativeVirtualAddress
  FILE_OFFSET,      // FileOffsetAddress
  DN_TOKEN,         // DNTokenAddress
  DN_TOKEN_OFFSET,  // DNTokenOffsetAddress
  PROCESS,          // ProcessAddress
  THREAD,           // ThreadAddress
  CALL,             // DynamicCallAddress
  NO_ADDRESS,       // the single value NO_ADDRESS
};

class Address {
 public:
  // NO_ADDRESS.
  constexpr Address() noexcept = default;

  constexpr AddressKind kind() const noexcept { return kind_; }
  // Absolute, relative, file offset and .NET token addresses.
  constexpr bool is_integer() const noexcept { return kind_ <= AddressKind::DN_TOKEN; }
  constexpr bool is_no_address() const noexcept { return kind_ == AddressKind::NO_ADDRESS; }
  constexpr bool is_dynamic() const noexcept {
    return kind_ >= AddressKind::PROCESS && kind_ <= AddressKind::CALL;
  }

  // The integer of an integer kind, in two's complement for a negative relative address;
  // for a token-offset address token + offset (its integer in log messages). 0 otherwise.
  constexpr uint64_t value() const noexcept {
    return kind_ == AddressKind::DN_TOKEN_OFFSET ? a_ + b_ : (is_integer() ? a_ : 0);
  }
  constexpr int64_t signed_value() const noexcept { return static_cast<int64_t>(value()); }
  // Only a relative address (or a .NET token built from a negative number) can be negative.
  constexpr bool is_negative() const noexcept { return neg_; }

  // DN_TOKEN_OFFSET fields (token() is also the integer of a DN_TOKEN address).
  constexpr uint64_t token() const noexcept { return a_; }
  constexpr uint64_t offset() const noexcept { return b_; }
  // PROCESS, THREAD and CALL fields.
  constexpr uint64_t ppid() const noexcept { return a_; }
  constexpr uint64_t pid() const noexcept { return b_; }
  constexpr uint64_t tid() const noexcept { return c_; }
  constexpr uint64_t id() const noexcept { return d_; }
  // The enclosing process of a thread or call, the enclosing thread of a call.
  Address process() const noexcept;
  Address thread() const noexcept;

  // Text form: "absolute(0x401000)", "token(0x6000001)+(0x1a)",
  // "process(ppid: 4, pid: 1234), thread(tid: 5), call(id: 7)", "no address", ...
  std::string str() const;

  size_t hash() const noexcept;

  friend bool operator==(const Address& a, const Address& b) noexcept;
  // A weak order: integer addresses of different kinds but the same number are equivalent
  // (and equal).
  friend std::weak_ordering operator<=>(const Address& a, const Address& b) noexcept;

  // Raw construction; prefer the named constructor functions below.
  constexpr Address(AddressKind kind, bool neg, uint64_t a, uint64_t b = 0, uint64_t c = 0,
                    uint64_t d = 0) noexcept
      : kind_(kind), neg_(neg), a_(a), b_(b), c_(c), d_(d) {}

 private:
  AddressKind kind_ = AddressKind::NO_ADDRESS;
  bool neg_ = false;
  uint64_t a_ = 0, b_ = 0, c_ = 0, d_ = 0;
};

inline constexpr Address NO_ADDRESS{};

// Constructor functions. Constraints (pid > 0) are asserted: violating them is a bug of the
// caller, which must validate untrusted values first.
Address AbsoluteVirtualAddress(uint64_t va);
Address RelativeVirtualAddress(int64_t rva);
Address FileOffsetAddress(uint64_t offset);
Address DNTokenAddress(uint64_t token);
Address DNTokenOffsetAddress(uint64_t token, uint64_t offset);
Address ProcessAddress(uint64_t pid, uint64_t ppid = 0);
Address ThreadAddress(const Address& process, uint64_t tid);
Address DynamicCallAddress(const Address& thread, uint64_t id);

std::string to_string(const Address& a);
std::ostream& operator<<(std::ostream& os, const Address& a);

// A set of addresses with set semantics under Address equality, iterated in ascending
// order. Storage: one address inline (most sets hold one), else a sorted array shared
// between copies until one of them is changed (copy-on-write), so copying a result's or a
// feature set's locations is cheap. Inserting in ascending order appends.
class AddressSet {
 public:
  using value_type = Address;
  using const_iterator = const Address*;
  using iterator = const Address*;

  AddressSet() noexcept {}
  explicit AddressSet(const Address& a) noexcept : size_(1), one_(a) {}
  AddressSet(std::initializer_list<Address> addresses);
  AddressSet(const AddressSet& other) noexcept;
  AddressSet(AddressSet&& other) noexcept;
  AddressSet& operator=(const AddressSet& other) noexcept;
  AddressSet& operator=(AddressSet&& other) noexcept;
  ~AddressSet();

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Address* begin() const noexcept { return data(); }
  const Address* end() const noexcept { return data() + size_; }
  const Address& front() const noexcept { return data()[0]; }
  const Address& back() const noexcept { return data()[size_ - 1]; }
  const Address& operator[](size_t i) const noexcept { return data()[i]; }

  bool contains(const Address& a) const noexcept;
  // Adds the address unless an equal one is present; answers whether it was added.
  bool insert(const Address& a);
  // Union with another set.
  void merge(const AddressSet& other);
  AddressSet& operator|=(const AddressSet& other) {
    merge(other);
    return *this;
  }
  void clear() noexcept;
  void reserve(size_t n);

  friend bool operator==(const AddressSet& a, const AddressSet& b) noexcept;

 private:
  struct Block;
  const Address* data() const noexcept;
  Address* mutable_data(size_t min_capacity);
  void release() noexcept;

  uint32_t size_ = 0;
  bool heap_ = false;
  union {
    Address one_{};
    Block* block_;
  };
};

std::ostream& operator<<(std::ostream& os, const AddressSet& s);

}  // namespace velk

template <>
struct std::hash<velk::Address> {
  size_t operator()(const velk::Address& a) const noexcept { return a.hash(); }
};

template <>
struct fmt::formatter<velk::Address> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const velk::Address& a, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(a.str(), ctx);
  }
};
