// The frozen address: the serialisable form of an Address used in frozen feature files and
// in the result document. A record of a type text and a value (null, one integer, or a list
// of integers):
//
//   absolute, relative, file, dn token   one integer
//   dn token offset                      [token, offset]
//   process                              [ppid, pid]
//   thread                               [ppid, pid, tid]
//   call                                 [ppid, pid, tid, id]
//   no address                           null
//
// Unlike the core integer kinds, the kind counts for equality: absolute(0x10) and
// file(0x10) are different frozen addresses. Frozen addresses have a total order across
// kinds: by type text, then by value (integers numerically, lists element by element).
#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "velk/features/address.h"

namespace velk::freeze {

class Address {
 public:
  // "no address".
  Address() noexcept = default;

  // The type text: "absolute", "relative", "file", "dn token", "dn token offset",
  // "process", "thread", "call" or "no address".
  std::string_view type() const noexcept;
  AddressKind kind() const noexcept { return address_.kind(); }
  // The integers of the value in order: none for "no address", one for the integer kinds,
  // two to four for the list kinds.
  size_t value_size() const noexcept;
  // The i-th integer of the value; a negative relative address is answered as its
  // two's complement, see value_is_negative().
  uint64_t value_at(size_t i) const noexcept;
  bool value_is_negative() const noexcept { return address_.is_negative(); }
  // Whether the value is written as a JSON list.
  bool value_is_list() const noexcept;

  // The core address this record stands for.
  const velk::Address& core() const noexcept { return address_; }

  // {"type": ..., "value": ...}; with omit_null_value the "value" of "no address" is left
  // out (the result document's writer leaves out null members).
  nlohmann::ordered_json to_json(bool omit_null_value = false) const;
  // Accepts a missing "value" for "no address". Throws velk::ValueError for a missing or
  // unknown type, a value of the wrong shape for its type (an integer where a list is
  // needed or the reverse, a list of the wrong length, a non-integer), or integers that
  // the kind cannot hold (a negative pid, an absolute address below zero).
  static Address from_json(const nlohmann::json& j);
  static Address from_json(const nlohmann::ordered_json& j);

  size_t hash() const noexcept;
  friend bool operator==(const Address& a, const Address& b) noexcept;
  friend std::strong_ordering operator<=>(const Address& a, const Address& b) noexcept;

  // Use from_velk; public so that the conversion functions need no friendship.
  explicit Address(const velk::Address& core) noexcept : address_(core) {}

 private:
  velk::Address address_;
};

// Core address to frozen address and back ("no address" converts back to NO_ADDRESS).
Address from_velk(const velk::Address& address) noexcept;
velk::Address to_velk(const Address& address) noexcept;

// nlohmann::json conversions, so that records holding frozen addresses can use get<>().
void to_json(nlohmann::json& j, const Address& a);
void to_json(nlohmann::ordered_json& j, const Address& a);
void from_json(const nlohmann::json& j, Address& a);
void from_json(const nlohmann::ordered_json& j, Address& a);

}  // namespace velk::freeze

template <>
struct std::hash<velk::freeze::Address> {
  size_t operator()(const velk::freeze::Address& a) const noexcept { return a.hash(); }
};
