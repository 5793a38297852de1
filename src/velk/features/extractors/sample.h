// The input of a run, read once: its path, one read-only view of its bytes (a mapping for a
// regular file, a buffer for a pipe, standard input or a special file), and what is computed
// from those bytes (the digests; the format, architecture and OS features), each worked out
// on first use and kept. The driver makes one Sample and hands it to the format detection,
// the file extractors, the engine and the code extractor, so that the file is opened once.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velk/features/extractors/base_extractor.h"
#include "velk/util/mapped_file.h"

namespace velk::features::extractors {

class Sample : public std::enable_shared_from_this<Sample> {
 public:
  // The path that names standard input.
  static constexpr std::string_view STDIN_PATH = "-";

  // Opens the file once ("-": standard input). IOError when it cannot be read.
  static std::shared_ptr<const Sample> open(const std::filesystem::path& path);
  // A sample over bytes held in memory, under a name used in messages.
  static std::shared_ptr<const Sample> of_bytes(std::filesystem::path name, std::vector<uint8_t> bytes);

  const std::filesystem::path& path() const { return path_; }
  bool is_stdin() const { return path_ == STDIN_PATH; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  // Whether bytes() is a mapping of a regular file (see util::MappedFile::mapped).
  bool is_mapped() const { return file_ && file_->mapped(); }
  // For when the bytes will not be read again for a while (the search is over): a mapping's
  // resident pages go back to the kernel. bytes() stays valid.
  void drop_resident_pages() const noexcept {
    if (file_) file_->drop_resident_pages();
  }

  const SampleHashes& hashes() const;
  // extract_format of the first 256 bytes, extract_arch and extract_os ("auto") of all of
  // them.
  const std::vector<FeaturePair>& formats() const;
  const std::vector<FeaturePair>& archs() const;
  const std::vector<FeaturePair>& oses() const;

  // The strings of the whole file (ASCII, then UTF-16LE, each at its file offset), found
  // once: the file-limitation check and the capability search both list them.
  // Calls fn(text, offset) for each, in that order, until fn answers false; answers
  // whether it went through all of them.
  template <typename Fn>
  bool for_each_file_string(Fn&& fn) const {
    for (const FileString& s : file_strings()) {
      const std::string_view text =
          s.text == FileString::IN_FILE
              ? std::string_view(reinterpret_cast<const char*>(bytes_.data() + s.offset), s.length)
              : std::string_view(string_texts_[s.text]);
      if (!fn(text, s.offset)) return false;
    }
    return true;
  }
  // Finds the strings now (they are found once, whichever thread asks first).
  void file_strings_now() const { file_strings(); }
  // The live sample whose bytes are exactly `bytes` (same memory), if any: lets code that
  // is handed only the bytes use what the sample keeps.
  static const Sample* holding(std::span<const uint8_t> bytes);

  Sample(const Sample&) = delete;
  Sample& operator=(const Sample&) = delete;
  ~Sample();

 private:
  Sample() = default;
  void enlist();

  std::filesystem::path path_;
  std::optional<util::MappedFile> file_;
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> bytes_;
  mutable std::once_flag hashes_once_;
  mutable std::optional<SampleHashes> hashes_;
  mutable std::optional<std::vector<FeaturePair>> formats_, archs_, oses_;
  // A string as found: its text is the file's bytes at its offset (ASCII) or one of
  // string_texts_ (decoded UTF-16).
  struct FileString {
    static constexpr uint32_t IN_FILE = UINT32_MAX;
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t text = IN_FILE;
  };
  const std::vector<FileString>& file_strings() const;
  mutable std::once_flag strings_once_;
  mutable std::vector<FileString> strings_;
  mutable std::vector<std::string> string_texts_;
};

}  // namespace velk::features::extractors
