/*
 * Converts frozen addresses between core addresses and JSON records of a type text and a value. A
 * table indexed by the kind's integer gives each kind its type text, how many integers its value
 * holds and whether they form a list. type(), value_size(), value_is_list() and the reader all
 * consult that table. read() checks a JSON object against it and builds the core address, while
 * to_json() writes the same shape back from value_at(). Equality, hashing and ordering all include
 * the kind.
 */
#include "velk/features/freeze/address.h"

#include <array>
#include <limits>

#include "velk/exceptions.h"

namespace velk::freeze {

namespace {

struct TypeInfo {
  AddressKind kind;
  std::string_view name;
  size_t value_size;  // integers in the value
  bool list;
};

// info() indexes this array by the numeric value of AddressKind, so each entry must sit at the
// index of its own kind.
constexpr std::array<TypeInfo, 9> TYPES = {{
    {AddressKind::ABSOLUTE, "absolute", 1, false},
    {AddressKind::RELATIVE, "relative", 1, false},
    {AddressKind::FILE_OFFSET, "file", 1, false},
    {AddressKind::DN_TOKEN, "dn token", 1, false},
    {AddressKind::DN_TOKEN_OFFSET, "dn token offset", 2, true},
    {AddressKind::PROCESS, "process", 2, true},
    {AddressKind::THREAD, "thread", 3, true},
    {AddressKind::CALL, "call", 4, true},
    {AddressKind::NO_ADDRESS, "no address", 0, false},
}};

// Any kind whose numeric value is outside the table would read past its end.
const TypeInfo& info(AddressKind k) noexcept { return TYPES[static_cast<size_t>(k)]; }

[[noreturn]] void fail(std::string_view what) {
  throw ValueError(fmt::format("invalid frozen address: {}", what));
}

// One integer of a value: a JSON integer; negative only where the kind allows it.
template <typename Json>
uint64_t read_uint(const Json& v, std::string_view type) {
  // Only a non-negative JSON integer passes; every other shape fails, naming the JSON type it
  // found.
  if (v.is_number_unsigned()) return v.template get<uint64_t>();
  if (v.is_number_integer()) fail(fmt::format("negative integer {} in a \"{}\" value", v.template get<int64_t>(), type));
  fail(fmt::format("\"{}\" value holds {} where an integer is required", type, v.type_name()));
}

template <typename Json>
Address read(const Json& j) {
  if (!j.is_object()) fail(fmt::format("expected an object, got {}", j.type_name()));
  auto t = j.find("type");
  if (t == j.end()) fail("missing \"type\"");
  if (!t->is_string()) fail("\"type\" is not a string");
  const auto& type = t->template get_ref<const std::string&>();
  const TypeInfo* ti = nullptr;
  // This is a linear search over nine entries; the names are distinct, so at most one entry
  // matches.
  for (const auto& candidate : TYPES)
    if (candidate.name == type) ti = &candidate;
  if (!ti) fail(fmt::format("unknown type \"{}\"", type));

  auto v = j.find("value");
  // "no address" accepts a value that is missing or null and yields the default Address.
  if (ti->kind == AddressKind::NO_ADDRESS) {
    if (v != j.end() && !v->is_null()) fail("\"no address\" must have a null value");
    return Address();
  }
  if (v == j.end()) fail(fmt::format("missing \"value\" for type \"{}\"", type));

  if (!ti->list) {
    if (!v->is_number_integer())
      fail(fmt::format("\"{}\" value must be an integer, got {}", type, v->type_name()));
    // Relative is the only integer kind that may be negative. An unsigned value above the int64
    // maximum is refused: 9223372036854775808 fails, while 9223372036854775807 passes.
    if (ti->kind == AddressKind::RELATIVE) {
      if (v->is_number_unsigned()) {
        uint64_t u = v->template get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          fail(fmt::format("\"relative\" value {} out of range", u));
        return from_velk(RelativeVirtualAddress(static_cast<int64_t>(u)));
      }
      return from_velk(RelativeVirtualAddress(v->template get<int64_t>()));
    }
    uint64_t n = read_uint(*v, type);
    switch (ti->kind) {
      case AddressKind::ABSOLUTE:
        return from_velk(AbsoluteVirtualAddress(n));
      case AddressKind::FILE_OFFSET:
        return from_velk(FileOffsetAddress(n));
      // Absolute, file and relative are handled above and "no address" returned earlier, so only
      // DN_TOKEN reaches here.
      default:
        return from_velk(DNTokenAddress(n));
    }
  }

  if (!v->is_array())
    fail(fmt::format("\"{}\" value must be a list of {} integers, got {}", type, ti->value_size, v->type_name()));
  if (v->size() != ti->value_size)
    fail(fmt::format("\"{}\" value must be a list of {} integers, got {}", type, ti->value_size, v->size()));
  // Four slots are enough because "call", the longest list, holds four integers.
  std::array<uint64_t, 4> n{};
  for (size_t i = 0; i < ti->value_size; ++i) n[i] = read_uint((*v)[i], type);
  switch (ti->kind) {
    case AddressKind::DN_TOKEN_OFFSET:
      return from_velk(DNTokenOffsetAddress(n[0], n[1]));
    case AddressKind::PROCESS:
      // The list is ordered [ppid, pid], while ProcessAddress takes the pid first, hence n[1]
      // before n[0]; a pid of 0 is refused.
      if (n[1] == 0) fail("process id 0");
      return from_velk(ProcessAddress(n[1], n[0]));
    case AddressKind::THREAD:
      if (n[1] == 0) fail("process id 0");
      return from_velk(ThreadAddress(ProcessAddress(n[1], n[0]), n[2]));
    // Only CALL remains, with the list [ppid, pid, tid, id].
    default:
      if (n[1] == 0) fail("process id 0");
      return from_velk(DynamicCallAddress(ThreadAddress(ProcessAddress(n[1], n[0]), n[2]), n[3]));
  }
}

}  // namespace

std::string_view Address::type() const noexcept { return info(kind()).name; }

size_t Address::value_size() const noexcept { return info(kind()).value_size; }

bool Address::value_is_list() const noexcept { return info(kind()).list; }

// Indices past the kind's integers answer 0 rather than failing.
uint64_t Address::value_at(size_t i) const noexcept {
  const auto& a = address_;
  switch (kind()) {
    case AddressKind::ABSOLUTE:
    case AddressKind::RELATIVE:
    case AddressKind::FILE_OFFSET:
    case AddressKind::DN_TOKEN:
      return i == 0 ? a.value() : 0;
    case AddressKind::DN_TOKEN_OFFSET:
      return i == 0 ? a.token() : (i == 1 ? a.offset() : 0);
    case AddressKind::PROCESS:
    case AddressKind::THREAD:
    case AddressKind::CALL: {
      const uint64_t fields[4] = {a.ppid(), a.pid(), a.tid(), a.id()};
      return i < 4 ? fields[i] : 0;
    }
    case AddressKind::NO_ADDRESS:
      return 0;
  }
  return 0;
}

nlohmann::ordered_json Address::to_json(bool omit_null_value) const {
  nlohmann::ordered_json j;
  j["type"] = type();
  if (kind() == AddressKind::NO_ADDRESS) {
    if (!omit_null_value) j["value"] = nullptr;
  } else if (!value_is_list()) {
    // A negative relative address is written as its signed number rather than the two's complement
    // that value_at() gives.
    if (address_.is_negative())
      j["value"] = address_.signed_value();
    else
      j["value"] = address_.value();
  } else {
    auto list = nlohmann::ordered_json::array();
    for (size_t i = 0; i < value_size(); ++i) list.push_back(value_at(i));
    j["value"] = std::move(list);
  }
  return j;
}

Address Address::from_json(const nlohmann::json& j) { return read(j); }
Address Address::from_json(const nlohmann::ordered_json& j) { return read(j); }

size_t Address::hash() const noexcept {
  // The kind is multiplied by an odd constant before mixing, so addresses of different kinds with
  // the same core hash usually hash differently.
  return address_.hash() ^ (static_cast<size_t>(kind()) * 0x9e3779b97f4a7c15ULL);
}

bool operator==(const Address& a, const Address& b) noexcept {
  return a.kind() == b.kind() && a.address_ == b.address_;
}

std::strong_ordering operator<=>(const Address& a, const Address& b) noexcept {
  // Different kinds compare by type text, so every "absolute" sorts before every "file".
  if (a.kind() != b.kind()) return a.type() <=> b.type();
  if (a.kind() == AddressKind::NO_ADDRESS) return std::strong_ordering::equal;
  if (!a.value_is_list()) {
    // Negative values sort before non-negative ones; of the integer kinds, only relative can be
    // negative.
    if (a.value_is_negative() != b.value_is_negative())
      return a.value_is_negative() ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.value_is_negative()) return a.address_.signed_value() <=> b.address_.signed_value();
    return a.address_.value() <=> b.address_.value();
  }
  // Lists of one type have the same length.
  for (size_t i = 0; i < a.value_size(); ++i)
    if (auto c = a.value_at(i) <=> b.value_at(i); c != 0) return c;
  return std::strong_ordering::equal;
}

Address from_velk(const velk::Address& address) noexcept { return Address(address); }

velk::Address to_velk(const Address& address) noexcept {
  // A frozen "no address" maps to the NO_ADDRESS constant rather than to the stored core value.
  if (address.kind() == AddressKind::NO_ADDRESS) return NO_ADDRESS;
  return address.core();
}

// These hooks let nlohmann get<>() and assignment use frozen addresses; they always write the null
// value of "no address".
void to_json(nlohmann::json& j, const Address& a) { j = a.to_json(); }
void to_json(nlohmann::ordered_json& j, const Address& a) { j = a.to_json(); }
void from_json(const nlohmann::json& j, Address& a) { a = Address::from_json(j); }
void from_json(const nlohmann::ordered_json& j, Address& a) { a = Address::from_json(j); }

}  // namespace velk::freeze
