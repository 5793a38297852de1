/*
 * Opens a file once and maps it read-only when it is a non-empty regular file; otherwise it reads
 * the file in 64 KB chunks into copy_, up to MAX_UNMAPPED_FILE_SIZE. data_ and size_ point either
 * at the mapping (mapped_ true) or into copy_. release and the move operations keep these fields
 * in step, so only a mapping is ever unmapped.
 */
#include "velk/util/mapped_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "velk/exceptions.h"

namespace velk::util {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int err) {
  throw IOError(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
}

// Closes the descriptor on every exit from the constructor, including the throws from fail, and
// leaves a negative descriptor alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// As a function-local static, the observer is created on first use, whatever the order of static
// initialisation.
FileOpenObserver& observer() {
  static FileOpenObserver o;
  return o;
}

}  // namespace

FileOpenObserver set_file_open_observer(FileOpenObserver o) { return std::exchange(observer(), std::move(o)); }

void notify_file_open(const std::filesystem::path& path) {
  if (observer()) observer()(path);
}

MappedFile::MappedFile(const std::filesystem::path& path) {
  notify_file_open(path);
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(path, errno);
  if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
  // A failed mmap is not an error: control falls through to the read loop, just as it does for
  // empty and non-regular files.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<const uint8_t*>(p);
      size_ = static_cast<size_t>(st.st_size);
      mapped_ = true;
      return;
    }
  }
  // Not mappable: read it whole.
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      // An interrupted read is retried instead of being reported as a failure.
      if (errno == EINTR) continue;
      fail(path, errno);
    }
    if (n == 0) break;
    // The check comes before the copy, so copy_ never grows past the cap.
    if (copy_.size() + static_cast<size_t>(n) > MAX_UNMAPPED_FILE_SIZE)
      throw IOError(fmt::format("cannot read {}: more than {} bytes", path.string(), MAX_UNMAPPED_FILE_SIZE));
    copy_.insert(copy_.end(), chunk, chunk + n);
  }
  data_ = copy_.data();
  size_ = copy_.size();
}

MappedFile::~MappedFile() { release(); }

// Resets every field, so a released or moved-from object holds no pointer and a second release
// does nothing.
void MappedFile::release() noexcept {
  if (mapped_) ::munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
  copy_.clear();
}

void MappedFile::drop_resident_pages() const noexcept {
  // A private read-only mapping has no page of its own to lose: the file's pages are read
  // again on the next access.
  if (mapped_ && size_ > 0) ::madvise(const_cast<uint8_t*>(data_), size_, MADV_DONTNEED);
}

MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this == &other) return *this;
  release();
  mapped_ = std::exchange(other.mapped_, false);
  size_ = std::exchange(other.size_, 0);
  copy_ = std::move(other.copy_);
  // For a copy, data_ is taken from this object's copy_ after the move, not from other's pointer.
  data_ = mapped_ ? std::exchange(other.data_, nullptr) : copy_.data();
  // Leaves other empty, so its own release unmaps nothing.
  other.data_ = nullptr;
  return *this;
}

}  // namespace velk::util
