// A read-only view of a whole file. Regular files are mapped into memory (no copy, pages
// read on demand), so probing a large sample for its format costs only the pages touched;
// anything that cannot be mapped (pipes, empty files, special files) is read into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace velk::util {

class MappedFile {
 public:
  // Throws IOError naming the path when the file cannot be opened or read.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }

 private:
  void release() noexcept;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  std::vector<uint8_t> copy_;
};

}  // namespace velk::util
