// Reading members of a zip archive (a VMRay analysis archive) with libzip, bounded: a
// member whose stated size exceeds its cap is refused before it is read, and one that
// inflates past its cap is refused when it does, so a zip bomb costs no more memory than
// the cap. Encrypted members are read with the archive's password; members without
// encryption read the same.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "velk/exceptions.h"
#include "velk/util/large_alloc.h"

namespace velk::features::extractors::vmray {

// An archive that cannot be read: it does not open, lacks a member, has a password other
// than the one given, or a member is damaged or larger than its cap. The driver treats it
// as an invalid VMRay archive.
class ArchiveError : public UnsupportedFormatError {
 public:
  using UnsupportedFormatError::UnsupportedFormatError;
};

// A missing member, as its own kind: a caller may go on without an optional one.
class MissingMemberError : public ArchiveError {
 public:
  using ArchiveError::ArchiveError;
};

class ZipArchive {
 public:
  // Opens the archive: ArchiveError when it is no zip archive. `password` is used for
  // every encrypted member.
  ZipArchive(const std::filesystem::path& path, std::string password);
  // The archive held in memory (which must outlive it), under a name used in messages.
  ZipArchive(std::string_view bytes, std::string name, std::string password);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  bool contains(std::string_view member) const;
  // The member's bytes, at most `max_size` of them: MissingMemberError when there is no
  // such member, ArchiveError when it states or inflates to more than max_size bytes, its
  // password is wrong, or its data is damaged. An honest member is read into a buffer of
  // its stated size; one that inflates past that grows once to the cap, whose pages become
  // resident only as they are filled, so reading a bomb costs no more than the cap.
  util::LargeVector<char> read(std::string_view member, size_t max_size) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::string name_;
};

}  // namespace velk::features::extractors::vmray
