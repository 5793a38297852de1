// The one driver of zlib's inflate: a stepwise stream and a whole-buffer inflate with a cap.
#include "velk/util/inflate.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

namespace velk::util {

namespace {

std::string describe(InflateError::Kind kind, const std::string& detail, size_t cap) {
  switch (kind) {
    case InflateError::Kind::TOO_LARGE:
      return fmt::format("decompressed data larger than {} bytes", cap);
    case InflateError::Kind::CORRUPT:
      return detail.empty() ? std::string("corrupt compressed data") : "corrupt compressed data (" + detail + ")";
    case InflateError::Kind::DICTIONARY:
      return "compressed data needs a preset dictionary";
    case InflateError::Kind::TRUNCATED:
      return "compressed data ends early";
    case InflateError::Kind::TRAILING_DATA:
      return "data after the end of the compressed stream";
  }
  return "invalid compressed data";
}

int window_bits(InflateFormat format) {
  switch (format) {
    case InflateFormat::ZLIB:
      return MAX_WBITS;
    case InflateFormat::RAW:
      return -MAX_WBITS;
    case InflateFormat::GZIP:
      return 16 + MAX_WBITS;
  }
  return MAX_WBITS;
}

// zlib counts input and output in 32-bit units.
constexpr size_t ZLIB_CHUNK = std::numeric_limits<uInt>::max();

}  // namespace

InflateError::InflateError(Kind kind, std::string detail, size_t cap)
    : ValueError(describe(kind, detail, cap)), kind_(kind), detail_(std::move(detail)) {}

struct Inflater::State {
  z_stream zs{};
  std::span<const uint8_t> rest;  // input not yet handed to zlib
};

Inflater::Inflater(InflateFormat format) : state_(std::make_unique<State>()) {
  if (inflateInit2(&state_->zs, window_bits(format)) != Z_OK) throw RuntimeError("cannot initialise zlib");
}

Inflater::~Inflater() { inflateEnd(&state_->zs); }

void Inflater::input(std::span<const uint8_t> in) {
  state_->zs.avail_in = 0;
  state_->rest = in;
}

size_t Inflater::pending_input() const noexcept { return state_->zs.avail_in + state_->rest.size(); }

int Inflater::peek_input() const noexcept {
  if (state_->zs.avail_in > 0) return state_->zs.next_in[0];
  if (!state_->rest.empty()) return state_->rest[0];
  return -1;
}

Inflater::Step Inflater::step(std::span<uint8_t> out) {
  z_stream& zs = state_->zs;
  if (zs.avail_in == 0 && !state_->rest.empty()) {
    const size_t n = std::min(ZLIB_CHUNK, state_->rest.size());
    zs.next_in = const_cast<Bytef*>(state_->rest.data());
    zs.avail_in = static_cast<uInt>(n);
    state_->rest = state_->rest.subspan(n);
  }
  const size_t room = std::min(ZLIB_CHUNK, out.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(room);
  const int rc = inflate(&zs, Z_NO_FLUSH);
  Step s;
  s.written = room - zs.avail_out;
  switch (rc) {
    case Z_OK:
      s.status = Status::PROGRESS;
      return s;
    case Z_STREAM_END:
      s.status = Status::END;
      return s;
    case Z_BUF_ERROR:
      // No progress was possible: the output had room, so the input ran out (unless more
      // is still waiting to be handed over).
      s.status = state_->rest.empty() ? Status::NEED_INPUT : Status::PROGRESS;
      return s;
    case Z_NEED_DICT:
      throw InflateError(InflateError::Kind::DICTIONARY, "");
    case Z_MEM_ERROR:
      throw std::bad_alloc();
    default:
      throw InflateError(InflateError::Kind::CORRUPT, zs.msg ? zs.msg : "");
  }
}

void Inflater::reset() { inflateReset(&state_->zs); }

size_t inflate_bounded(std::span<const uint8_t> in, size_t max_size, InflateOutput& out,
                       const InflateOptions& options) {
  Inflater inflater(options.format);
  inflater.input(in);
  // One byte beyond the cap tells output of exactly max_size bytes from more. (A cap beyond
  // a quarter of the address space is no cap; staying below it leaves room for doubling.)
  const size_t limit = std::min(max_size, std::numeric_limits<size_t>::max() / 4) + 1;
  constexpr size_t FIRST_ROOM = size_t{64} << 10;
  const size_t ratio = std::max<size_t>(options.expected_ratio, 1);
  // The pages of a generous first guess that are not needed are never touched.
  size_t room = in.size() > limit / ratio ? limit : std::min(limit, std::max(FIRST_ROOM, in.size() * ratio));
  uint8_t* buffer = out.grow(room);
  size_t produced = 0;
  for (;;) {
    if (produced == room) {
      if (room >= limit) throw InflateError(InflateError::Kind::TOO_LARGE, "", max_size);
      room = room > limit / 2 ? limit : room * 2;
      buffer = out.grow(room);
    }
    const Inflater::Step s = inflater.step(std::span(buffer + produced, room - produced));
    produced += s.written;
    if (s.status == Inflater::Status::NEED_INPUT) throw InflateError(InflateError::Kind::TRUNCATED, "");
    if (s.status != Inflater::Status::END) continue;
    if (inflater.pending_input() == 0 || options.trailing == InflateTrailing::IGNORE) break;
    if (options.trailing == InflateTrailing::REJECT) throw InflateError(InflateError::Kind::TRAILING_DATA, "");
    inflater.reset();
  }
  if (produced > max_size) throw InflateError(InflateError::Kind::TOO_LARGE, "", max_size);
  return produced;
}

std::string inflate_bounded(std::span<const uint8_t> in, size_t max_size, const InflateOptions& options) {
  struct StringOutput : InflateOutput {
    std::string text;
    uint8_t* grow(size_t size) override {
      text.resize(size);
      return reinterpret_cast<uint8_t*>(text.data());
    }
  } out;
  out.text.resize(inflate_bounded(in, max_size, out, options));
  return std::move(out.text);
}

}  // namespace velk::util
