// Addresses: text forms, identity across integer kinds, ordering, address sets, and the
// frozen form with its JSON and total order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/address.h"
#include "velk/features/freeze/address.h"

namespace velk {
namespace {

// Shared fixtures that nest: process 1234 whose parent is 4, thread 5 inside it, and call 7 inside
// that thread. The text, JSON and accessor cases below check that each outer address carries its
// parents' parts.
const Address P = ProcessAddress(1234, 4);
const Address T = ThreadAddress(P, 5);
const Address C = DynamicCallAddress(T, 7);

// One row of the text table: a label for SCOPED_TRACE, the address, and the exact string it must
// render to.
struct TextCase {
  const char* name;
  Address address;
  std::string text;
};

TEST(AddressText, Forms) {
  // A process built without a parent drops the ppid part. A negative relative address keeps its
  // sign after the prefix, so -16 renders as "0x-10".
  const std::vector<TextCase> cases = {
      {"absolute", AbsoluteVirtualAddress(0x401000), "absolute(0x401000)"},
      {"absolute_zero", AbsoluteVirtualAddress(0), "absolute(0x0)"},
      {"relative", RelativeVirtualAddress(0x1A), "relative(0x1a)"},
      {"relative_negative", RelativeVirtualAddress(-16), "relative(0x-10)"},
      {"file", FileOffsetAddress(0xABC), "file(0xabc)"},
      {"token", DNTokenAddress(0x6000001), "token(0x6000001)"},
      {"token_offset", DNTokenOffsetAddress(0x100, 0x1a), "token(0x100)+(0x1a)"},
      {"process_no_parent", ProcessAddress(1234), "process(pid: 1234)"},
      {"process", P, "process(ppid: 4, pid: 1234)"},
      {"thread", T, "process(ppid: 4, pid: 1234), thread(tid: 5)"},
      {"call", C, "process(ppid: 4, pid: 1234), thread(tid: 5), call(id: 7)"},
      {"no_address", NO_ADDRESS, "no address"},
  };
  // Each row is rendered through str() and through fmt::format, so the fmt formatter must produce
  // the same text as str().
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.address.str(), c.text);
    EXPECT_EQ(fmt::format("{}", c.address), c.text);
  }
}

// value() folds a token-offset pair into one integer, giving 0x11a for token 0x100 and offset
// 0x1a. The call accessors return the thread and process the call was built from.
TEST(AddressValue, IntegerViews) {
  EXPECT_EQ(DNTokenOffsetAddress(0x100, 0x1a).value(), 0x11au);
  EXPECT_EQ(fmt::format("0x{:x}", DNTokenOffsetAddress(0x100, 0x1a).value()), "0x11a");
  EXPECT_EQ(RelativeVirtualAddress(-16).signed_value(), -16);
  EXPECT_TRUE(RelativeVirtualAddress(-16).is_negative());
  EXPECT_EQ(C.process(), P);
  EXPECT_EQ(C.thread(), T);
  EXPECT_EQ(C.id(), 7u);
  EXPECT_EQ(T.tid(), 5u);
}

// One equality row: two addresses and whether they must compare equal.
struct EqualityCase {
  const char* name;
  Address a, b;
  bool equal;
};

TEST(AddressIdentity, EqualityAndHash) {
  // Identity of the single-integer kinds goes by number alone, so absolute 0x10 equals file offset
  // 0x10. Relative -1 still differs from 2^64-1, and a token-offset pair never equals a bare
  // token.
  const std::vector<EqualityCase> cases = {
      {"absolute_vs_file", AbsoluteVirtualAddress(0x10), FileOffsetAddress(0x10), true},
      {"relative_vs_token", RelativeVirtualAddress(0x10), DNTokenAddress(0x10), true},
      {"different_numbers", AbsoluteVirtualAddress(0x10), AbsoluteVirtualAddress(0x11), false},
      {"negative_vs_huge", RelativeVirtualAddress(-1), AbsoluteVirtualAddress(~uint64_t{0}), false},
      {"token_offset_vs_integer", DNTokenOffsetAddress(0x10, 0), DNTokenAddress(0x10), false},
      {"token_offset_pair", DNTokenOffsetAddress(1, 2), DNTokenOffsetAddress(1, 2), true},
      {"process_parent_counts", ProcessAddress(5, 1), ProcessAddress(5, 2), false},
      {"process_vs_thread", P, T, false},
      {"call_same", C, DynamicCallAddress(ThreadAddress(ProcessAddress(1234, 4), 5), 7), true},
      {"no_address_self", NO_ADDRESS, Address(), true},
      {"no_address_vs_zero", NO_ADDRESS, AbsoluteVirtualAddress(0), false},
  };
  // The test compares in both directions to catch an asymmetric operator==. Equal pairs must also
  // hash alike and be equivalent under <=>; unequal pairs must not be equivalent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    if (c.equal) {
      EXPECT_EQ(c.a.hash(), c.b.hash());
      EXPECT_TRUE(std::is_eq(c.a <=> c.b));
    } else {
      EXPECT_FALSE(std::is_eq(c.a <=> c.b));
    }
  }
}

// The expected order runs: negative relatives, then single-integer kinds by value whatever their
// kind, then token-offset pairs, then processes ordered by parent before pid ((100,0) precedes
// (5,1)), then threads, then calls, and NO_ADDRESS last.
TEST(AddressOrder, StrictTotalOrderOverMixedKinds) {
  // Expected ascending order.
  const std::vector<Address> sorted = {
      RelativeVirtualAddress(-0x20),
      RelativeVirtualAddress(-1),
      FileOffsetAddress(0),
      AbsoluteVirtualAddress(0x10),
      DNTokenAddress(0x20),
      AbsoluteVirtualAddress(~uint64_t{0}),
      DNTokenOffsetAddress(1, 9),
      DNTokenOffsetAddress(2, 0),
      ProcessAddress(100, 0),
      ProcessAddress(5, 1),
      ProcessAddress(7, 1),
      ThreadAddress(ProcessAddress(7, 1), 0),
      ThreadAddress(ProcessAddress(7, 1), 3),
      DynamicCallAddress(ThreadAddress(ProcessAddress(7, 1), 3), 0),
      NO_ADDRESS,
  };
  // A reversed copy with two elements swapped gives std::sort an unsorted start.
  std::vector<Address> shuffled(sorted.rbegin(), sorted.rend());
  std::swap(shuffled[2], shuffled[9]);
  std::sort(shuffled.begin(), shuffled.end());
  // Comparing str() rather than the addresses also checks kind and parts, since == would accept a
  // different kind carrying the same number.
  for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(shuffled[i].str(), sorted[i].str()) << i;
  // NO_ADDRESS is the maximum and the order is irreflexive: it is not below any address, itself
  // included.
  for (const auto& a : sorted) EXPECT_FALSE(NO_ADDRESS < a) << a.str();
}

TEST(AddressSet, SetSemantics) {
  AddressSet s;
  EXPECT_TRUE(s.empty());
  // insert reports whether the address was added.
  EXPECT_TRUE(s.insert(AbsoluteVirtualAddress(0x10)));
  // A file offset with the same number is the same address: the first one stays.
  EXPECT_FALSE(s.insert(FileOffsetAddress(0x10)));
  EXPECT_EQ(s.size(), 1u);
  // The rejected file offset leaves the stored element as the first one inserted, still of kind
  // ABSOLUTE.
  EXPECT_EQ(s.front().kind(), AddressKind::ABSOLUTE);
  EXPECT_TRUE(s.contains(FileOffsetAddress(0x10)));

  // The std::hash specialization for Address agrees with AddressSet: an unordered_set also
  // collapses the two kinds to one entry.
  std::unordered_set<Address> hashed = {AbsoluteVirtualAddress(0x10), FileOffsetAddress(0x10)};
  EXPECT_EQ(hashed.size(), 1u);
}

TEST(AddressSet, InsertKeepsAscendingOrderWhateverTheInsertionOrder) {
  struct Case {
    const char* name;
    std::vector<uint64_t> inserted;
    std::vector<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"ascending", {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {"descending", {6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6}},
      {"duplicates", {3, 1, 3, 2, 1, 3}, {1, 2, 3}},
      {"middle", {1, 10, 5, 7, 6, 2, 9}, {1, 2, 5, 6, 7, 9, 10}},
  };
  // Whatever the insertion order, iteration gives ascending values and duplicates collapse, e.g.
  // {3,1,3,2,1,3} yields {1,2,3}. The value 1000 is never inserted, so it checks contains on a
  // missing address.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressSet s;
    for (auto v : c.inserted) s.insert(AbsoluteVirtualAddress(v));
    std::vector<uint64_t> got;
    for (const auto& a : s) got.push_back(a.value());
    EXPECT_EQ(got, c.expected);
    for (auto v : c.expected) EXPECT_TRUE(s.contains(AbsoluteVirtualAddress(v)));
    EXPECT_FALSE(s.contains(AbsoluteVirtualAddress(1000)));
  }
}

// Builds absolute addresses from first to last inclusive in steps of step; for example (0, 20, 2)
// gives the 11 even values 0 through 20.
AddressSet range_set(uint64_t first, uint64_t last, uint64_t step = 1) {
  AddressSet s;
  for (uint64_t v = first; v <= last; v += step) s.insert(AbsoluteVirtualAddress(v));
  return s;
}

TEST(AddressSet, MergeIsAUnion) {
  struct Case {
    const char* name;
    AddressSet a, b;
    size_t size;
  };
  // Expected sizes count each address once: interleaved is 11 evens plus 11 odds = 22, overlapping
  // 1..100 with 50..150 gives 150, and {1,3,5} plus 2 gives 4.
  const std::vector<Case> cases = {
      {"into_empty", {}, range_set(1, 5), 5},
      {"empty_other", range_set(1, 5), {}, 5},
      {"disjoint_after", range_set(1, 5), range_set(6, 10), 10},
      {"disjoint_before", range_set(6, 10), range_set(1, 5), 10},
      {"interleaved", range_set(0, 20, 2), range_set(1, 21, 2), 22},
      {"overlapping", range_set(1, 100), range_set(50, 150), 150},
      {"single", range_set(1, 5, 2), AddressSet(AbsoluteVirtualAddress(2)), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The union is built in a copy so that c.a stays intact for the containment checks below.
    AddressSet u = c.a;
    u |= c.b;
    EXPECT_EQ(u.size(), c.size);
    // The union must stay sorted, and adjacent_find finding no equal neighbours shows no
    // duplicates survived.
    EXPECT_TRUE(std::is_sorted(u.begin(), u.end()));
    EXPECT_TRUE(std::adjacent_find(u.begin(), u.end()) == u.end());
    for (const auto& x : c.a) EXPECT_TRUE(u.contains(x));
    for (const auto& x : c.b) EXPECT_TRUE(u.contains(x));
  }
}

TEST(AddressSet, CopiesAreIndependent) {
  // Copies own their elements: inserting 1000 into b and 0 into a leaves each at 101 entries
  // without the other's addition.
  AddressSet a = range_set(1, 100);
  AddressSet b = a;
  EXPECT_EQ(a, b);
  b.insert(AbsoluteVirtualAddress(1000));
  a.insert(AbsoluteVirtualAddress(0));
  EXPECT_EQ(a.size(), 101u);
  EXPECT_EQ(b.size(), 101u);
  EXPECT_FALSE(a.contains(AbsoluteVirtualAddress(1000)));
  EXPECT_FALSE(b.contains(AbsoluteVirtualAddress(0)));

  AddressSet c = b;
  // Merging into c leaves b untouched. The moved-to set holds 101 + 101 (200..300) = 202.
  c.merge(range_set(200, 300));
  EXPECT_EQ(b.size(), 101u);
  AddressSet moved = std::move(c);
  EXPECT_EQ(moved.size(), 202u);

  // reserve changes no contents, and inserting 3 then 1 still leaves 1 at the front. After clear
  // the set is empty and can be filled again.
  AddressSet reserved;
  reserved.reserve(10);
  EXPECT_TRUE(reserved.insert(AbsoluteVirtualAddress(3)));
  EXPECT_TRUE(reserved.insert(AbsoluteVirtualAddress(1)));
  EXPECT_EQ(reserved.front().value(), 1u);
  reserved.clear();
  EXPECT_TRUE(reserved.empty());
  EXPECT_TRUE(reserved.insert(AbsoluteVirtualAddress(9)));
}

// ---------------------------------------------------------------------------------------
// Frozen addresses

struct FrozenCase {
  // One frozen row: the address and the exact JSON dump its frozen form must produce.
  const char* name;
  Address address;
  std::string json;
};

// A static local, built on the first call and reused by the two tests below. Values are written in
// decimal and tuples as arrays ordered ppid, pid, tid, id; a token-offset pair is written as
// [token, offset], and no address has a null value.
const std::vector<FrozenCase>& frozen_cases() {
  static const std::vector<FrozenCase> cases = {
      {"absolute", AbsoluteVirtualAddress(0x401000), R"({"type":"absolute","value":4198400})"},
      {"absolute_max", AbsoluteVirtualAddress(~uint64_t{0}), R"({"type":"absolute","value":18446744073709551615})"},
      {"relative", RelativeVirtualAddress(0x10), R"({"type":"relative","value":16})"},
      {"relative_negative", RelativeVirtualAddress(-16), R"({"type":"relative","value":-16})"},
      {"file", FileOffsetAddress(0x200), R"({"type":"file","value":512})"},
      {"dn_token", DNTokenAddress(0x6000001), R"({"type":"dn token","value":100663297})"},
      {"dn_token_offset", DNTokenOffsetAddress(0x100, 0x1a), R"({"type":"dn token offset","value":[256,26]})"},
      {"process", P, R"({"type":"process","value":[4,1234]})"},
      {"thread", T, R"({"type":"thread","value":[4,1234,5]})"},
      {"call", C, R"({"type":"call","value":[4,1234,5,7]})"},
      {"no_address", NO_ADDRESS, R"({"type":"no address","value":null})"},
  };
  return cases;
}

TEST(FrozenAddress, ConvertsBothWaysAndWritesJson) {
  for (const auto& c : frozen_cases()) {
    SCOPED_TRACE(c.name);
    // The round trip must restore kind and text as well as equality, because == alone ignores kind
    // for single-integer addresses.
    freeze::Address f = freeze::from_velk(c.address);
    Address back = freeze::to_velk(f);
    EXPECT_EQ(back, c.address);
    EXPECT_EQ(back.kind(), c.address.kind());
    EXPECT_EQ(back.str(), c.address.str());
    EXPECT_EQ(f.to_json().dump(), c.json);
    // Reading back through from_json and through nlohmann's get<> must give the same frozen
    // address.
    freeze::Address read = freeze::Address::from_json(nlohmann::json::parse(c.json));
    EXPECT_EQ(read, f);
    EXPECT_EQ(nlohmann::json::parse(c.json).get<freeze::Address>(), f);
  }
}

TEST(FrozenAddress, NoAddressWithoutValue) {
  // from_json accepts "no address" with the value field absent, and to_json(true) leaves the null
  // value out again.
  auto f = freeze::Address::from_json(nlohmann::json::parse(R"({"type":"no address"})"));
  EXPECT_EQ(freeze::to_velk(f), NO_ADDRESS);
  EXPECT_EQ(f.to_json(/*omit_null_value=*/true).dump(), R"({"type":"no address"})");
}

TEST(FrozenAddress, KindCountsForEquality) {
  // Frozen addresses count the kind in equality and hash, unlike live addresses: absolute 0x10 and
  // file 0x10 are equal as Address but differ once frozen.
  auto a = freeze::from_velk(AbsoluteVirtualAddress(0x10));
  auto f = freeze::from_velk(FileOffsetAddress(0x10));
  EXPECT_EQ(AbsoluteVirtualAddress(0x10), FileOffsetAddress(0x10));
  EXPECT_NE(a, f);
  EXPECT_NE(a.hash(), f.hash());
  EXPECT_EQ(a, freeze::from_velk(AbsoluteVirtualAddress(0x10)));
}

TEST(FrozenAddress, TotalOrderByTypeThenValue) {
  std::vector<freeze::Address> addresses;
  for (const auto& c : frozen_cases()) addresses.push_back(freeze::from_velk(c.address));
  addresses.push_back(freeze::from_velk(AbsoluteVirtualAddress(1)));
  addresses.push_back(freeze::from_velk(FileOffsetAddress(0)));
  addresses.push_back(freeze::from_velk(ProcessAddress(99999, 99)));
  addresses.push_back(freeze::from_velk(ThreadAddress(ProcessAddress(1), 0)));
  addresses.push_back(freeze::from_velk(RelativeVirtualAddress(-100)));
  // Sorting orders by the type string, so "absolute" comes first and "thread" last, and then by
  // value within a type.
  std::sort(addresses.begin(), addresses.end());

  std::vector<std::string> types;
  for (const auto& a : addresses) types.emplace_back(a.type());
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  EXPECT_EQ(types.front(), "absolute");
  EXPECT_EQ(types.back(), "thread");
  // Values within a type: numerically, lists element by element.
  auto values = [&](std::string_view type) {
    std::vector<std::string> out;
    for (const auto& a : addresses)
      if (a.type() == type) out.push_back(a.to_json()["value"].dump());
    return out;
  };
  EXPECT_EQ(values("absolute"), (std::vector<std::string>{"1", "4198400", "18446744073709551615"}));
  // Relative values sort as signed numbers, -100 before -16 before 16.
  EXPECT_EQ(values("relative"), (std::vector<std::string>{"-100", "-16", "16"}));
  // Lists compare element by element from the ppid, so [4,1234] precedes [99,99999]. The thread
  // from ProcessAddress(1) without a parent freezes as [0,1,0].
  EXPECT_EQ(values("process"), (std::vector<std::string>{"[4,1234]", "[99,99999]"}));
  EXPECT_EQ(values("thread"), (std::vector<std::string>{"[0,1,0]", "[4,1234,5]"}));
  // A default-constructed frozen address is the frozen form of NO_ADDRESS.
  EXPECT_TRUE(std::is_eq(freeze::Address() <=> freeze::from_velk(NO_ADDRESS)));
}

TEST(FrozenAddress, RejectsMalformedValues) {
  // The rejected inputs include wrong shapes and list lengths, non-integer values, and
  // out-of-range numbers: negative absolute, relative above the signed 64-bit range, a zero or
  // negative pid, and a value given for no address.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not_object", R"([1,2])"},
      {"missing_type", R"({"value":1})"},
      {"unknown_type", R"({"type":"virtual","value":1})"},
      {"missing_value", R"({"type":"absolute"})"},
      {"list_for_integer", R"({"type":"absolute","value":[1]})"},
      {"integer_for_list", R"({"type":"process","value":1234})"},
      {"short_list", R"({"type":"thread","value":[1,2]})"},
      {"long_list", R"({"type":"process","value":[1,2,3]})"},
      {"string_value", R"({"type":"file","value":"0x10"})"},
      {"float_value", R"({"type":"file","value":1.5})"},
      {"string_in_list", R"({"type":"call","value":[1,2,"3",4]})"},
      {"negative_absolute", R"({"type":"absolute","value":-1})"},
      {"relative_too_large", R"({"type":"relative","value":18446744073709551615})"},
      {"negative_pid", R"({"type":"process","value":[0,-5]})"},
      {"zero_pid", R"({"type":"process","value":[0,0]})"},
      {"value_for_no_address", R"({"type":"no address","value":5})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Every malformed input must throw ValueError with the common prefix. Acceptance fails the
    // test through ADD_FAILURE, and any other exception type escapes to gtest as a failure.
    try {
      freeze::Address::from_json(nlohmann::json::parse(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("invalid frozen address: ")) << e.what();
    }
  }
}

}  // namespace
}  // namespace velk
