// Reading bytes in chunks from a file (pipes and special files included), from gzip data
// over another source, or from any istream, and reading a whole plain-or-gzip file with a
// cap on what the gzip data may decompress to.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace velk::util {

namespace fs = std::filesystem;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes; 0 only at the end.
  virtual size_t read(char* buf, size_t n) = 0;
};

// A source over a file (IOError when it cannot be opened).
std::unique_ptr<ByteSource> file_source(const fs::path& path);
// A source over an istream, which must outlive it.
std::unique_ptr<ByteSource> istream_source(std::istream& in);

bool is_gzip_magic(std::string_view head);

struct OpenedSource {
  std::unique_ptr<ByteSource> source;
  bool gzip;
};
// The file, decompressed when it starts with the gzip magic. IOError when it cannot be
// opened or read; ValueError for invalid or truncated gzip data.
OpenedSource open_maybe_gzip(const fs::path& path);

// The bytes in memory (which must outlive the source), decompressed when they start with
// the gzip magic; `name` names them in errors.
OpenedSource open_maybe_gzip(std::string_view bytes, std::string name);

// Splits a byte source into lines (without their "\n"). A line longer than `max_line` is
// returned cut to that length with `too_long` set, and the rest of it is skipped, so a file
// without line ends never fills memory.
class LineReader {
 public:
  LineReader(ByteSource& source, size_t max_line) : source_(source), max_line_(max_line) {}
  // False at the end.
  bool next(std::string& line, bool& too_long);
  // The same without a copy for a line that lies whole in the read buffer: a view that
  // stays valid until the next call, followed by at least `padding` readable bytes (of
  // unspecified contents), for parsers that read past the end. The padding must be the
  // same at every call.
  bool next_view(std::string_view& line, bool& too_long, size_t padding);

 private:
  ByteSource& source_;
  size_t max_line_;
  std::string buffer_;
  size_t padding_ = 0;  // bytes kept free after the data read into buffer_
  std::string spill_;   // a line that spans reads
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// Everything the source gives, up to `cap` bytes (ValueError naming `path` beyond it), with
// `padding` spare bytes reserved after the data (for parsers that read ahead).
std::string read_all(ByteSource& source, size_t cap, const fs::path& path, size_t padding = 0);

// A gzip-compressed file may decode to at most this much by default. Real sandbox reports
// stay well below it; a few kilobytes of crafted gzip can otherwise claim any amount.
inline constexpr size_t MAX_DECOMPRESSED_SIZE = size_t{1} << 30;

// The whole file, decompressed when it is gzip data (at most `max_decompressed` bytes).
std::string read_maybe_gzip(const fs::path& path, size_t padding = 0,
                            size_t max_decompressed = MAX_DECOMPRESSED_SIZE);

}  // namespace velk::util
