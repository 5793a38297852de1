// A read-only view of a whole file. Regular files are mapped into memory (no copy, pages
// read on demand), so probing a large sample for its format costs only the pages touched;
// anything that cannot be mapped (pipes, empty files, special files) is read into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace velk::util {

// The seam every opening of a file for reading goes through (MappedFile, file byte sources,
// the engine's file reader): tests observe it to check that a run opens its input once.
using FileOpenObserver = std::function<void(const std::filesystem::path&)>;
// Installs an observer (an empty function removes it); answers the previous one.
FileOpenObserver set_file_open_observer(FileOpenObserver observer);
void notify_file_open(const std::filesystem::path& path);

// Bytes read from a file that cannot be mapped (a pipe, standard input, a special file).
// Real samples are far smaller; without a cap an endless stream would fill memory.
inline constexpr size_t MAX_UNMAPPED_FILE_SIZE = size_t{2} << 30;

class MappedFile {
 public:
  // Throws IOError naming the path when the file cannot be opened or read, or when a file
  // that cannot be mapped holds more than MAX_UNMAPPED_FILE_SIZE bytes.
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // Whether the bytes are a mapping of the file (else a copy read from it). A mapping can be
  // read up to the end of its last page, where the bytes past the file are zero.
  bool mapped() const { return mapped_; }
  // Lets the kernel take back the resident pages of a mapping (a hint: bytes() stays valid,
  // and pages read again come back from the file). Nothing for a copy.
  void drop_resident_pages() const noexcept;

 private:
  void release() noexcept;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  std::vector<uint8_t> copy_;
};

}  // namespace velk::util
