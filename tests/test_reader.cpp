// The bounded reader: LEB128 integers (the one- and two-byte fast path, also at the very end
// of the data, longer values, the 64-bit limit, values cut short), integers in a byte order
// chosen at run time, and copies that run past the end of the data.
#include <gtest/gtest.h>

#include <bit>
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

TEST(Reader, IntegersInEitherByteOrder) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  const BasicReader<ParseError> r{std::span<const uint8_t>(bytes)};
  struct Case {
    size_t offset, width;
    std::endian order;
    std::optional<uint64_t> value;  // nullopt: throws
  };
  const Case cases[] = {
      {0, 1, std::endian::big, 0x01},
      {0, 2, std::endian::little, 0x0201},
      {0, 2, std::endian::big, 0x0102},
      {5, 4, std::endian::little, 0x09080706},
      {5, 4, std::endian::big, 0x06070809},
      {1, 8, std::endian::little, 0x0908070605040302},
      {1, 8, std::endian::big, 0x0203040506070809},
      {2, 8, std::endian::big, std::nullopt},            // one byte past the end
      {SIZE_MAX, 2, std::endian::little, std::nullopt},  // offset + width overflows
      {0, 3, std::endian::little, std::nullopt},         // no such width
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", width " << c.width);
    if (c.value) EXPECT_EQ(r.uint_at(c.offset, c.width, c.order), *c.value);
    else EXPECT_THROW(r.uint_at(c.offset, c.width, c.order), ParseError);
  }
}

TEST(Reader, CopyPadsWithZerosPastTheEnd) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4};
  const Reader r{std::span<const uint8_t>(bytes)};
  struct Case {
    size_t offset;
    size_t copied;
    std::vector<uint8_t> out;
  };
  const Case cases[] = {
      {0, 3, {1, 2, 3}},
      {2, 2, {3, 4, 0}},
      {4, 0, {0, 0, 0}},
      {SIZE_MAX, 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> out(3, 0xEE);
    EXPECT_EQ(r.copy_at(c.offset, out), c.copied);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace velk::util
