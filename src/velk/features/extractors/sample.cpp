#include "velk/features/extractors/sample.h"

#include <algorithm>

#include "velk/features/extractors/common.h"

namespace velk::features::extractors {

std::shared_ptr<const Sample> Sample::open(const std::filesystem::path& path) {
  std::shared_ptr<Sample> s(new Sample());
  s->path_ = path;
  // Standard input is read through its descriptor's name: a file redirected into it is
  // still mapped, a pipe is read into memory.
  s->file_.emplace(path == STDIN_PATH ? std::filesystem::path("/dev/stdin") : path);
  s->bytes_ = s->file_->bytes();
  return s;
}

std::shared_ptr<const Sample> Sample::of_bytes(std::filesystem::path name, std::vector<uint8_t> bytes) {
  std::shared_ptr<Sample> s(new Sample());
  s->path_ = std::move(name);
  s->owned_ = std::move(bytes);
  s->bytes_ = s->owned_;
  return s;
}

const SampleHashes& Sample::hashes() const {
  if (!hashes_) hashes_ = SampleHashes::from_bytes(bytes_);
  return *hashes_;
}

const std::vector<FeaturePair>& Sample::formats() const {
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
