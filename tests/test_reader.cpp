// LEB128 integers through the bounded reader: the one- and two-byte fast path (also at the
// very end of the data), longer values, the 64-bit limit, and values cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "velk/exceptions.h"
#include "velk/util/reader.h"

namespace velk::util {
namespace {

TEST(Reader, Uleb128) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> value;  // nullopt: throws
    size_t consumed = 0;
  };
  const std::vector<uint8_t> max = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  std::vector<uint8_t> too_big = max;
  too_big.back() = 0x02;
  std::vector<uint8_t> too_long(10, 0x80);
  too_long.push_back(0x00);
  const Case cases[] = {
      {"zero, last byte", {0x00}, 0, 1},
      {"one byte, more follow", {0x7F, 0x05}, 127, 1},
      {"two bytes", {0x80, 0x01}, 128, 2},
      {"two bytes, more follow", {0xFF, 0x7F, 0x00}, 16383, 2},
      {"three bytes", {0x80, 0x80, 0x01}, 16384, 3},
      {"redundant zero group", {0x81, 0x00}, 1, 2},
      {"largest", max, UINT64_MAX, 10},
      {"beyond 64 bits", too_big, std::nullopt},
      {"more than ten bytes", too_long, std::nullopt},
      {"cut short", {0x80}, std::nullopt},
      {"cut short after two", {0x80, 0x80}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BasicReader<ParseError> r(std::span<const uint8_t>(c.bytes));
    if (c.value) {
      EXPECT_EQ(r.uleb128(), *c.value);
      EXPECT_EQ(r.offset(), c.consumed);
    } else {
      EXPECT_THROW(r.uleb128(), ParseError);
    }
  }
}

}  // namespace
}  // namespace velk::util
