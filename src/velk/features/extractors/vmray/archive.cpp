/*
 * Reads members of one zip archive through libzip, with a cap on each member's size. Handle owns
 * the zip_t and the password, and both constructors throw ArchiveError when opening fails, so the
 * other methods use handle_->zip without a check. read locates the member, refuses a stated size
 * over the cap, and opens the member with the password. It then inflates in chunks and checks the
 * running size against the cap after each chunk.
 */
#include "velk/features/extractors/vmray/archive.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>

namespace velk::features::extractors::vmray {

namespace {

constexpr size_t READ_SIZE = 1 << 20;

std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

// Converts the code that zip_open reports into text, through a temporary zip_error_t that is
// finalized before returning.
std::string code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

struct ZipArchive::Handle {
  zip_t* zip = nullptr;
  std::string password;
  ~Handle() {
    // zip_discard closes the archive without writing anything, which fits the read-only open.
    if (zip) zip_discard(zip);
  }
};

ZipArchive::ZipArchive(const std::filesystem::path& path, std::string password)
    : handle_(std::make_unique<Handle>()), name_(path.string()) {
  handle_->password = std::move(password);
  int code = 0;
  handle_->zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!handle_->zip) throw ArchiveError(fmt::format("cannot open zip archive {}: {}", name_, code_text(code)));
}

ZipArchive::ZipArchive(std::string_view bytes, std::string name, std::string password)
    : handle_(std::make_unique<Handle>()), name_(std::move(name)) {
  handle_->password = std::move(password);
  zip_error_t error;
  zip_error_init(&error);
  // With flag 0, libzip does not free the caller's bytes. The source is freed here only when
  // opening fails, because on success the zip_t owns it.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source) {
    handle_->zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!handle_->zip) zip_source_free(source);
  }
  if (!handle_->zip) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    throw ArchiveError(fmt::format("cannot open zip archive {}: {}", name_, text));
  }
  zip_error_fini(&error);
}

ZipArchive::~ZipArchive() = default;

bool ZipArchive::contains(std::string_view member) const {
  return zip_name_locate(handle_->zip, std::string(member).c_str(), 0) >= 0;
}

util::LargeVector<char> ZipArchive::read(std::string_view member, size_t max_size) const {
  const std::string name(member);
  const zip_int64_t index = zip_name_locate(handle_->zip, name.c_str(), 0);
  if (index < 0) throw MissingMemberError(fmt::format("zip archive {} has no member {}", name_, name));
  zip_stat_t st;
  zip_stat_init(&st);
  // The stated size is checked only when stat succeeds and reports one. Otherwise the check in the
  // read loop is the only cap.
  if (zip_stat_index(handle_->zip, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > max_size)
    throw ArchiveError(fmt::format("member {} of {} states a size of {} bytes, more than the {} allowed", name, name_,
                                   st.size, max_size));
  zip_file_t* file = zip_fopen_index_encrypted(handle_->zip, static_cast<zip_uint64_t>(index), 0,
                                               handle_->password.empty() ? nullptr : handle_->password.c_str());
  if (!file) {
    zip_error_t* error = zip_get_error(handle_->zip);
    const int code = zip_error_code_zip(error);
    if (code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD)
      throw ArchiveError(fmt::format("cannot read member {} of {}: wrong password", name, name_));
    throw ArchiveError(fmt::format("cannot read member {} of {}: {}", name, name_, error_text(error)));
  }
  util::LargeVector<char> out;
  // The spare byte lets an honest member end without growing the buffer. For example, a stated
  // size of 10 reserves 11: ten bytes are read, then at 10 < 11 the last read returns 0 and the
  // loop ends.
  out.reserve(std::min<size_t>((st.valid & ZIP_STAT_SIZE) ? st.size : 0, max_size) + 1);
  while (true) {
    const size_t at = out.size();
    if (at == out.capacity()) {
      // More than the member stated: room up to the cap at once where large blocks are
      // mapped (address space until filled), else by doubling.
      out.reserve(util::LARGE_BLOCKS_MAPPED ? max_size + 1 : std::min(2 * out.capacity(), max_size + 1));
    }
    const size_t room = std::min(READ_SIZE, out.capacity() - at);
    out.resize(at + room);
    const zip_int64_t got = zip_fread(file, out.data() + at, room);
    if (got < 0) {
      zip_error_t* error = zip_file_get_error(file);
      const int code = zip_error_code_zip(error);
      // On an encrypted member read with a password, a CRC failure cannot tell a wrong password
      // from damaged data, so the message names both.
      std::string text = code == ZIP_ER_CRC && !handle_->password.empty() && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
                                 st.encryption_method != ZIP_EM_NONE
                             ? "wrong password or damaged data"
                             : error_text(error);
      zip_fclose(file);
      throw ArchiveError(fmt::format("cannot read member {} of {}: {}", name, name_, text));
    }
    out.resize(at + static_cast<size_t>(got));
    // A capacity of max_size + 1 allows one byte past the cap, and that byte is how inflating past
    // the cap is detected. For example, with a cap of 100, reaching 101 bytes throws.
    if (out.size() > max_size) {
      zip_fclose(file);
      throw ArchiveError(
          fmt::format("member {} of {} inflates to more than the {} bytes allowed", name, name_, max_size));
    }
    // A read of zero bytes marks the end of the member's data.
    if (got == 0) break;
  }
  zip_fclose(file);
  return out;
}

}  // namespace velk::features::extractors::vmray
