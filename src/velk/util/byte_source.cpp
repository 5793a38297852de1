// Byte sources: a file (pipes included), a gzip stream over another source, or any istream,
// read in chunks; and whole reads with a cap on what gzip data may decompress to.
#include "velk/util/byte_source.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "velk/exceptions.h"
#include "velk/util/mapped_file.h"

namespace velk::util {

namespace {
constexpr size_t CHUNK_SIZE = 64 * 1024;
}  // namespace


namespace {

class FileSource : public ByteSource {
 public:
  explicit FileSource(const fs::path& path) : path_(path), file_((notify_file_open(path), std::fopen(path.c_str(), "rb"))) {
    if (!file_) throw IOError(fmt::format("{}: '{}'", std::strerror(errno), path.string()));
  }
  ~FileSource() override { std::fclose(file_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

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

class GzipSource : public ByteSource {
 public:
  explicit GzipSource(std::unique_ptr<ByteSource> compressed, std::string name)
      : in_(std::move(compressed)), name_(std::move(name)), buffer_(CHUNK_SIZE, '\0') {
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) throw RuntimeError("cannot initialise zlib");
  }
  ~GzipSource() override { inflateEnd(&zs_); }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  size_t read(char* buf, size_t n) override {
    if (n > std::numeric_limits<uInt>::max()) n = std::numeric_limits<uInt>::max();
    while (!finished_) {
      refill();
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = static_cast<uInt>(n);
      int r = inflate(&zs_, Z_NO_FLUSH);
      size_t produced = n - zs_.avail_out;
      if (r == Z_STREAM_END) {
        // Concatenated members form one stream; anything else after a member is ignored.
        refill();
        if (zs_.avail_in > 0 && zs_.next_in[0] == 0x1F) inflateReset(&zs_);
        else finished_ = true;
      } else if (r == Z_BUF_ERROR) {
        if (input_end_ && zs_.avail_in == 0)
          throw ValueError(fmt::format("gzip data of {} ends early", name_));
      } else if (r != Z_OK) {
        throw ValueError(fmt::format("invalid gzip data in {}: {}", name_, zs_.msg ? zs_.msg : "error"));
      }
      if (produced > 0) return produced;
    }
    return 0;
  }

 private:
  void refill() {
    if (zs_.avail_in > 0 || input_end_) return;
    size_t got = in_->read(buffer_.data(), buffer_.size());
    if (got == 0) input_end_ = true;
    zs_.next_in = reinterpret_cast<Bytef*>(buffer_.data());
    zs_.avail_in = static_cast<uInt>(got);
  }

  std::unique_ptr<ByteSource> in_;
  std::string name_;
  std::string buffer_;
  z_stream zs_{};
  bool input_end_ = false;
  bool finished_ = false;
};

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

bool is_gzip_magic(std::string_view head) { return head.size() >= 2 && head[0] == '\x1f' && head[1] == '\x8b'; }

OpenedSource open_maybe_gzip(const fs::path& path) {
  auto file = std::make_unique<FileSource>(path);
  bool gzip = is_gzip_magic(file->peek(2));
  if (gzip) return {std::make_unique<GzipSource>(std::move(file), path.string()), true};
  return {std::move(file), false};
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
    if (size > cap)
      throw ValueError(fmt::format("{} decompresses to more than {} bytes", path.string(), cap));
  }
  out.resize(size);
  out.reserve(size + padding);
  return out;
}

std::string read_maybe_gzip(const fs::path& path, size_t padding, size_t max_decompressed) {
  auto [source, gzip] = open_maybe_gzip(path);
  return read_all(*source, gzip ? max_decompressed : std::numeric_limits<size_t>::max(), path, padding);
}

}  // namespace velk::util
