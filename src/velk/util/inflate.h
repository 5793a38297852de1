// Inflating deflate data (zlib, raw deflate or gzip) with a cap on what it may decompress
// to. Every reader of compressed bytes goes through here: Inflater drives zlib step by step
// for streaming readers, inflate_bounded inflates a whole stream held in memory into a
// buffer that grows as needed, never past the cap. Failures raise InflateError, whose kind
// lets each caller word its own message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "velk/exceptions.h"

namespace velk::util {

enum class InflateFormat {
  ZLIB,  // RFC 1950: a two-byte header, deflate data, an Adler-32 trailer
  RAW,   // RFC 1951: deflate data alone
  GZIP,  // RFC 1952: gzip members
};

class InflateError : public ValueError {
 public:
  enum class Kind {
    TOO_LARGE,      // the output would exceed the cap
    CORRUPT,        // the data is not valid (detail: zlib's description, when it has one)
    DICTIONARY,     // the stream needs a preset dictionary, which no reader of ours has
    TRUNCATED,      // the input ends before the stream does
    TRAILING_DATA,  // bytes follow the end of the stream where none may
  };
  InflateError(Kind kind, std::string detail, size_t cap = 0);
  Kind kind() const noexcept { return kind_; }
  // zlib's description of a CORRUPT stream; empty when it gave none.
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

// One stream being inflated step by step. The input given to input() must stay valid until
// it is consumed (pending_input() == 0).
class Inflater {
 public:
  // RuntimeError when zlib cannot be set up.
  explicit Inflater(InflateFormat format);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Replaces the pending input (of any size).
  void input(std::span<const uint8_t> in);
  size_t pending_input() const noexcept;
  // The next pending input byte, or -1 when none is pending.
  int peek_input() const noexcept;

  enum class Status {
    PROGRESS,    // more output may follow
    END,         // the stream ended; what follows it stays pending
    NEED_INPUT,  // no progress is possible without more input
  };
  struct Step {
    size_t written = 0;
    Status status = Status::PROGRESS;
  };
  // Inflates into `out` (not empty). Throws InflateError (CORRUPT, DICTIONARY) for invalid
  // data and std::bad_alloc when zlib runs out of memory.
  Step step(std::span<uint8_t> out);
  // Starts a new stream of the same format (the next gzip member) on the pending input.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where inflate_bounded writes: a buffer grown on request.
class InflateOutput {
 public:
  virtual ~InflateOutput() = default;
  // Room for at least `size` bytes with the bytes written so far kept; answers its start.
  virtual uint8_t* grow(size_t size) = 0;
};

enum class InflateTrailing {
  REJECT,   // bytes after the end of the stream are an error (TRAILING_DATA)
  IGNORE,   // bytes after the end of the stream are not read
  MEMBERS,  // gzip: each further byte starts another member, inflated after the first
};

struct InflateOptions {
  InflateFormat format = InflateFormat::ZLIB;
  InflateTrailing trailing = InflateTrailing::REJECT;
  // The expected ratio of output to input, which sizes the buffer first (it grows by
  // doubling from there, never beyond the cap plus one byte).
  size_t expected_ratio = 4;
};

// Inflates the whole stream `in` into `out`, at most `max_size` bytes; answers the size.
// InflateError when the output would exceed max_size (TOO_LARGE), the data is invalid, the
// stream is cut short or (with REJECT) followed by other bytes.
size_t inflate_bounded(std::span<const uint8_t> in, size_t max_size, InflateOutput& out,
                       const InflateOptions& options = {});
// Same, into a string.
std::string inflate_bounded(std::span<const uint8_t> in, size_t max_size, const InflateOptions& options = {});

}  // namespace velk::util
