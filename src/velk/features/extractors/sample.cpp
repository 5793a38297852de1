/*
 * Each Sample joins a process-wide list under a mutex once its bytes_ view is set, and leaves that
 * list in its destructor, so holding can map a bare span back to its sample by pointer and length.
 * Derived values are worked out on first request and kept. Digests and file strings each run once
 * behind their own once_flag. Formats, architectures and OSes are kept in optionals.
 */
#include "velk/features/extractors/sample.h"

#include <algorithm>

#include "velk/features/extractors/common.h"
#include "velk/features/extractors/strings.h"

namespace velk::features::extractors {

namespace {

// The samples alive in the process (a run has one; tests make several).
std::mutex& live_mutex() {
  static std::mutex m;
  return m;
}
std::vector<const Sample*>& live_samples() {
  static std::vector<const Sample*> v;
  return v;
}

}  // namespace

void Sample::enlist() {
  std::lock_guard lock(live_mutex());
  live_samples().push_back(this);
}

Sample::~Sample() {
  std::lock_guard lock(live_mutex());
  std::erase(live_samples(), this);
}

const Sample* Sample::holding(std::span<const uint8_t> bytes) {
  // An empty span returns nullptr before the lock is taken, so it never matches a sample.
  if (bytes.empty()) return nullptr;
  std::lock_guard lock(live_mutex());
  for (const Sample* s : live_samples())
    if (s->bytes_.data() == bytes.data() && s->bytes_.size() == bytes.size()) return s;
  return nullptr;
}

const std::vector<Sample::FileString>& Sample::file_strings() const {
  std::call_once(strings_once_, [this] {
    auto keep = [this](std::string_view s, uint64_t offset) {
      FileString f{offset, static_cast<uint32_t>(s.size()), FileString::IN_FILE};
      // The offset is checked first so that the subtraction cannot wrap. ASCII hits are slices of
      // the file and keep IN_FILE. Decoded UTF-16 text, such as "abcd" taken from "a\0b\0c\0d\0",
      // differs from the bytes at its offset, so it is copied into string_texts_ and f.text holds
      // its index.
      const bool in_file = offset <= bytes_.size() && s.size() <= bytes_.size() - offset &&
                           s == std::string_view(reinterpret_cast<const char*>(bytes_.data() + offset), s.size());
      if (!in_file || s.size() > UINT32_MAX) {
        f.text = static_cast<uint32_t>(string_texts_.size());
        string_texts_.emplace_back(s);
      }
      strings_.push_back(f);
      return true;
    };
    // ASCII strings are stored before UTF-16 ones, which is the order for_each_file_string
    // reports.
    strings::extract_ascii_strings(bytes_, strings::DEFAULT_MIN_LENGTH, keep);
    strings::extract_unicode_strings(bytes_, strings::DEFAULT_MIN_LENGTH, keep);
  });
  return strings_;
}

std::shared_ptr<const Sample> Sample::open(const std::filesystem::path& path) {
  std::shared_ptr<Sample> s(new Sample());
  s->path_ = path;
  // Standard input is read through its descriptor's name: a file redirected into it is
  // still mapped, a pipe is read into memory.
  s->file_.emplace(path == STDIN_PATH ? std::filesystem::path("/dev/stdin") : path);
  s->bytes_ = s->file_->bytes();
  s->enlist();
  return s;
}

std::shared_ptr<const Sample> Sample::of_bytes(std::filesystem::path name, std::vector<uint8_t> bytes) {
  std::shared_ptr<Sample> s(new Sample());
  s->path_ = std::move(name);
  s->owned_ = std::move(bytes);
  // owned_ is filled before the view is taken. The Sample is never copied, so the buffer does not
  // move under bytes_.
  s->bytes_ = s->owned_;
  s->enlist();
  return s;
}

const SampleHashes& Sample::hashes() const {
  std::call_once(hashes_once_, [this] { hashes_ = SampleHashes::from_bytes(bytes_); });
  return *hashes_;
}

const std::vector<FeaturePair>& Sample::formats() const {
  // Format detection sees at most the first 256 bytes; a shorter file is passed whole.
  if (!formats_) formats_ = extract_format(bytes_.first(std::min<size_t>(bytes_.size(), 256)));
  return *formats_;
}

const std::vector<FeaturePair>& Sample::archs() const {
  if (!archs_) archs_ = extract_arch(bytes_);
  return *archs_;
}

const std::vector<FeaturePair>& Sample::oses() const {
  if (!oses_) oses_ = extract_os(bytes_);
  return *oses_;
}

}  // namespace velk::features::extractors
