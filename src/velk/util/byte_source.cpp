// Byte sources: a file (pipes included), a gzip stream over another source, or any istream,
// read in chunks; and whole reads with a cap on what gzip data may decompress to.
#include "velk/util/byte_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "velk/exceptions.h"
#include "velk/util/inflate.h"
#include "velk/util/mapped_file.h"

namespace velk::util {

namespace {
// Step size for reading: the gzip input buffer, the LineReader buffer and each growth step of
// read_all use it.
constexpr size_t CHUNK_SIZE = 64 * 1024;
}  // namespace


namespace {

// Reads a file through stdio; bytes that peek pulls in are kept in pending_ and handed out by read
// before anything more is read from the file.
class FileSource : public ByteSource {
 public:
  // The comma operator runs notify_file_open before fopen, inside the initializer of file_; a
  // failed open throws with errno's message and the path.
  explicit FileSource(const fs::path& path) : path_(path), file_((notify_file_open(path), std::fopen(path.c_str(), "rb"))) {
    if (!file_) throw IOError(fmt::format("{}: '{}'", std::strerror(errno), path.string()));
  }
  // Only reached for a constructed object, whose file_ is never null.
  ~FileSource() override { std::fclose(file_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Pending bytes are returned on their own, even when fewer than n, so one call never joins
  // pending and fresh bytes; a return of 0 without a stream error means end of file.
  size_t read(char* buf, size_t n) override {
    size_t from_pending = std::min(n, pending_.size() - pending_pos_);
    if (from_pending > 0) {
      std::memcpy(buf, pending_.data() + pending_pos_, from_pending);
      pending_pos_ += from_pending;
      return from_pending;
    }
    size_t got = std::fread(buf, 1, n, file_);
    if (got == 0 && std::ferror(file_))
      throw IOError(fmt::format("{}: '{}'", std::strerror(errno), path_.string()));
    return got;
  }

  // The first bytes, which later reads still return (works on pipes, unlike seeking).
  std::string_view peek(size_t n) {
    // Reads in pieces of at most 16 bytes and stops at end of file, so a short file gives fewer
    // than n bytes: peek(2) on a one-byte file returns one byte.
    while (pending_.size() < n) {
      char buf[16];
      size_t got = std::fread(buf, 1, std::min(sizeof buf, n - pending_.size()), file_);
      if (got == 0) break;
      pending_.append(buf, got);
    }
    return std::string_view(pending_).substr(0, std::min(n, pending_.size()));
  }

 private:
  fs::path path_;
  std::FILE* file_;
  std::string pending_;
  size_t pending_pos_ = 0;
};

// Decompresses gzip from another source, handing the inflater a new chunk of compressed input only
// when it has used up the last one.
class GzipSource : public ByteSource {
 public:
  explicit GzipSource(std::unique_ptr<ByteSource> compressed, std::string name)
      : in_(std::move(compressed)), name_(std::move(name)), buffer_(CHUNK_SIZE), inflater_(InflateFormat::GZIP) {}

  // Loops until the inflater writes at least one byte or the stream is finished, so 0 is returned
  // only at the end.
  size_t read(char* buf, size_t n) override {
    if (n == 0) return 0;
    const std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf), n);
    while (!finished_) {
      refill();
      Inflater::Step s;
      try {
        s = inflater_.step(out);
      } catch (const InflateError& e) {
        throw ValueError(fmt::format("invalid gzip data in {}: {}", name_, e.detail().empty() ? "error" : e.detail()));
      }
      if (s.status == Inflater::Status::END) {
        // Concatenated members form one stream; anything else after a member is ignored.
        refill();
        // 0x1F is the first gzip magic byte, taken as the start of another member, for which the
        // inflater is reset.
        if (inflater_.peek_input() == 0x1F) inflater_.reset();
        else finished_ = true;
      } else if (s.status == Inflater::Status::NEED_INPUT && input_end_) {
        throw ValueError(fmt::format("gzip data of {} ends early", name_));
      }
      if (s.written > 0) return s.written;
    }
    return 0;
  }

 private:
  // At end of input an empty span is passed, and input_end_ keeps the source from being read
  // again.
  void refill() {
    if (inflater_.pending_input() > 0 || input_end_) return;
    size_t got = in_->read(reinterpret_cast<char*>(buffer_.data()), buffer_.size());
    if (got == 0) input_end_ = true;
    inflater_.input(std::span(buffer_.data(), got));
  }

  std::unique_ptr<ByteSource> in_;
  std::string name_;
  std::vector<uint8_t> buffer_;
  Inflater inflater_;
  bool input_end_ = false;
  bool finished_ = false;
};

// Views the caller's bytes without owning them; they must outlive the source.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  size_t read(char* buf, size_t n) override {
    n = std::min(n, bytes_.size());
    std::memcpy(buf, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

// gcount gives a short count at end of stream, and 0 once nothing is left.
class IstreamSource : public ByteSource {
 public:
  explicit IstreamSource(std::istream& in) : in_(in) {}
  size_t read(char* buf, size_t n) override {
    in_.read(buf, static_cast<std::streamsize>(n));
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::istream& in_;
};

}  // namespace

std::unique_ptr<ByteSource> file_source(const fs::path& path) { return std::make_unique<FileSource>(path); }

std::unique_ptr<ByteSource> istream_source(std::istream& in) { return std::make_unique<IstreamSource>(in); }

// Input shorter than two bytes is never gzip.
bool is_gzip_magic(std::string_view head) { return head.size() >= 2 && head[0] == '\x1f' && head[1] == '\x8b'; }

// peek keeps the two magic bytes in the file's pending buffer, so the GzipSource still reads them.
OpenedSource open_maybe_gzip(const fs::path& path) {
  auto file = std::make_unique<FileSource>(path);
  bool gzip = is_gzip_magic(file->peek(2));
  if (gzip) return {std::make_unique<GzipSource>(std::move(file), path.string()), true};
  return {std::move(file), false};
}

OpenedSource open_maybe_gzip(std::string_view bytes, std::string name) {
  auto memory = std::make_unique<MemorySource>(bytes);
  if (is_gzip_magic(bytes)) return {std::make_unique<GzipSource>(std::move(memory), std::move(name)), true};
  return {std::move(memory), false};
}

// Copies one line without its newline; past max_line_ characters the rest is consumed but dropped
// and too_long is set. With max_line_ 4, "abcdefg\n" gives "abcd" and too_long. A last line
// without newline is still returned; false only when nothing is left.
bool LineReader::next(std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  while (true) {
    if (pos_ == end_) {
      if (eof_) return !line.empty() || too_long;
      // Allocated on first use, with padding_ spare bytes after the area that reads fill.
      if (buffer_.empty()) buffer_.resize(CHUNK_SIZE + padding_);
      end_ = source_.read(buffer_.data(), buffer_.size() - padding_);
      pos_ = 0;
      if (end_ == 0) {
        eof_ = true;
        return !line.empty() || too_long;
      }
    }
    const char* start = buffer_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end_ - pos_;
    if (!too_long) {
      size_t room = max_line_ - line.size();
      if (take > room) {
        line.append(start, room);
        too_long = true;
      } else {
        line.append(start, take);
      }
    }
    pos_ += take;
    if (nl) {
      ++pos_;
      return true;
    }
  }
}

// A line that ends inside the buffered data and fits is returned as a view into the buffer;
// otherwise next builds it in spill_. Either view lasts only until the next call.
bool LineReader::next_view(std::string_view& line, bool& too_long, size_t padding) {
  if (padding_ != padding) {
    padding_ = padding;
    // Keeps padding bytes available past the filled end of the buffer.
    if (!buffer_.empty()) buffer_.resize(std::max(buffer_.size(), end_ + padding));
  }
  if (pos_ < end_) {
    const char* start = buffer_.data() + pos_;
    if (const void* nl = std::memchr(start, '\n', end_ - pos_)) {
      const size_t take = static_cast<size_t>(static_cast<const char*>(nl) - start);
      if (take <= max_line_) {
        too_long = false;
        pos_ += take + 1;
        line = std::string_view(start, take);
        return true;
      }
    }
  }
  // The line goes on past what was read (or is too long): it is put together in spill_.
  if (!next(spill_, too_long)) return false;
  spill_.reserve(spill_.size() + padding);
  line = spill_;
  return true;
}

std::string read_all(ByteSource& source, size_t cap, const fs::path& path, size_t padding) {
  std::string out;
  size_t size = 0;
  // Room for one chunk past the cap, so the cap is noticed without allocating far beyond it.
  size_t limit = cap > std::numeric_limits<size_t>::max() - CHUNK_SIZE ? cap : cap + CHUNK_SIZE;
  while (true) {
    if (out.size() < size + CHUNK_SIZE)
      out.resize(std::min(std::max(size + CHUNK_SIZE, out.size() * 2), limit));
    size_t got = source.read(out.data() + size, out.size() - size);
    if (got == 0) break;
    size += got;
    // Stops as soon as more than cap bytes have arrived, rather than after reading everything.
    if (size > cap)
      throw ValueError(fmt::format("{} decompresses to more than {} bytes", path.string(), cap));
  }
  out.resize(size);
  out.reserve(size + padding);
  return out;
}

// Only gzip data is capped; a plain file is read whole.
std::string read_maybe_gzip(const fs::path& path, size_t padding, size_t max_decompressed) {
  auto [source, gzip] = open_maybe_gzip(path);
  return read_all(*source, gzip ? max_decompressed : std::numeric_limits<size_t>::max(), path, padding);
}

}  // namespace velk::util
