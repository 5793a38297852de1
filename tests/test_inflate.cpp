// The bounded inflate: valid streams of each format, the cap (exactly reached, exceeded, and
// a small input that claims far more than the cap without the buffer growing past it),
// damaged and truncated streams, preset dictionaries and what may follow a stream.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/util/inflate.h"

namespace velk::util {
namespace {

using Bytes = std::vector<uint8_t>;

// `text` deflated with the given window bits (15: zlib, -15: raw, 31: gzip), optionally
// with a preset dictionary.
Bytes deflate_with(const std::string& text, int bits, const std::string& dictionary = "") {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (!dictionary.empty())
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size()));
  Bytes out(deflateBound(&zs, text.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Inflate, CasesOfEachFormat) {
  const std::string text = "the quick brown fox jumps over the lazy dog, again and again and again";
  const Bytes zlib = deflate_with(text, 15);
  Bytes bad_header = zlib;
  bad_header[1] ^= 0x01;
  Bytes bad_check = zlib;
  bad_check.back() ^= 0xFF;
  const Bytes cut(zlib.begin(), zlib.end() - 6);
  const Bytes gzip = deflate_with(text, 31);
  using Kind = InflateError::Kind;
  struct Case {
    const char* name;
    Bytes in;
    InflateOptions options;
    size_t cap;
    std::optional<std::string> out;  // nullopt: throws `kind`
    Kind kind = Kind::CORRUPT;
    std::string detail = "";
  };
  const Case cases[] = {
      {"zlib, exactly the cap", zlib, {}, text.size(), text},
      {"zlib, one byte over the cap", zlib, {}, text.size() - 1, std::nullopt, Kind::TOO_LARGE},
      {"raw deflate", deflate_with(text, -15), {InflateFormat::RAW}, text.size(), text},
      {"empty input", {}, {}, 100, std::nullopt, Kind::TRUNCATED},
      {"cut short", cut, {}, 100, std::nullopt, Kind::TRUNCATED},
      {"damaged header", bad_header, {}, 100, std::nullopt, Kind::CORRUPT, "incorrect header check"},
      {"damaged checksum", bad_check, {}, 100, std::nullopt, Kind::CORRUPT, "incorrect data check"},
      {"preset dictionary", deflate_with(text, 15, "fox dog"), {}, 100, std::nullopt, Kind::DICTIONARY},
      {"trailing byte rejected", zlib + Bytes{0}, {}, 100, std::nullopt, Kind::TRAILING_DATA},
      {"trailing byte ignored", zlib + Bytes{0}, {.trailing = InflateTrailing::IGNORE}, 100, text},
      {"gzip members", gzip + gzip, {InflateFormat::GZIP, InflateTrailing::MEMBERS}, 1000, text + text},
      {"gzip members, cap over both", gzip + gzip, {InflateFormat::GZIP, InflateTrailing::MEMBERS},
       2 * text.size() - 1, std::nullopt, Kind::TOO_LARGE},
      {"gzip member and garbage", gzip + Bytes{'x', 'y'}, {InflateFormat::GZIP, InflateTrailing::MEMBERS}, 1000,
       std::nullopt, Kind::CORRUPT, "incorrect header check"},
      {"gzip, second member ignored", gzip + gzip, {InflateFormat::GZIP, InflateTrailing::IGNORE}, 1000, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.out) {
      EXPECT_EQ(inflate_bounded(c.in, c.cap, c.options), *c.out);
      continue;
    }
    try {
      inflate_bounded(c.in, c.cap, c.options);
      ADD_FAILURE() << "no error";
    } catch (const InflateError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_EQ(e.detail(), c.detail);
      if (c.kind == Kind::TOO_LARGE) EXPECT_NE(std::string(e.what()).find(std::to_string(c.cap)), std::string::npos);
    }
  }
}

// A buffer that records the sizes asked of it and checks that written bytes survive growth.
struct RecordingOutput : InflateOutput {
  std::vector<uint8_t> bytes;
  size_t largest = 0;
  uint8_t* grow(size_t size) override {
    largest = std::max(largest, size);
    bytes.resize(size);
    return bytes.data();
  }
};

TEST(Inflate, BufferGrowsKeepingItsBytesAndNeverPastTheCap) {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i * 7919) + ",";
  const Bytes zlib = deflate_with(text, 15);
  {
    RecordingOutput out;
    const size_t n = inflate_bounded(zlib, text.size(), out, {.expected_ratio = 1});
    ASSERT_EQ(n, text.size());
    EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.begin() + n), text);
    EXPECT_LE(out.largest, text.size() + 1);
  }
  // A few kilobytes that would inflate to 64 MiB: the buffer stops one byte past the cap.
  const Bytes bomb = deflate_with(std::string(64u << 20, '\0'), 15);
  ASSERT_LT(bomb.size(), 100000u);
  RecordingOutput out;
  const size_t cap = 1u << 20;
  EXPECT_THROW(inflate_bounded(bomb, cap, out, {.expected_ratio = 1000}), InflateError);
  EXPECT_EQ(out.largest, cap + 1);
}

}  // namespace
}  // namespace velk::util
