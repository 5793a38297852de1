// A VMRay analysis archive opened and indexed: its summary and function log validated, the
// sample's static data (imports, exports and sections), the monitored processes and threads
// and the calls of each thread. The extractor (extractor.h) reads only this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk/features/extractors/vmray/archive.h"
#include "velk/features/extractors/vmray/models.h"

namespace velk::features::extractors::vmray {

// The archive password VMRay sets on its archives. VELK_VMRAY_ARCHIVE_PASSWORD overrides it
// (archive_password()).
inline constexpr std::string_view DEFAULT_ARCHIVE_PASSWORD = "infected";
inline constexpr const char* ARCHIVE_PASSWORD_VARIABLE = "VELK_VMRAY_ARCHIVE_PASSWORD";
// The password in effect: the environment variable's value when it is set, else the default.
std::string archive_password();

inline constexpr std::string_view SUMMARY_MEMBER = "logs/summary_v2.json";
inline constexpr std::string_view FLOG_MEMBER = "logs/flog.xml";
// The sample's member: internal/static_analyses/{sha256}/objects/files/{sha256}.
std::string sample_member(std::string_view sha256);

// Caps on what a member may inflate to. Real summaries hold a few megabytes; function logs
// of long runs reach hundreds; samples are programs.
inline constexpr size_t MAX_SUMMARY_SIZE = size_t{256} << 20;
inline constexpr size_t MAX_FLOG_SIZE = size_t{2} << 30;
inline constexpr size_t MAX_SAMPLE_SIZE = size_t{256} << 20;

struct VMRayMonitorProcess {
  uint64_t pid = 0, ppid = 0;
  int64_t monitor_id = 0;
  std::string image_name;
  friend bool operator==(const VMRayMonitorProcess&, const VMRayMonitorProcess&) = default;
};

struct VMRayMonitorThread {
  uint64_t tid = 0;
  int64_t monitor_id = 0;
  int64_t process_monitor_id = 0;
  friend bool operator==(const VMRayMonitorThread&, const VMRayMonitorThread&) = default;
};

// A map that keeps the order in which keys were first added; setting a key again replaces
// its value in place.
template <typename K, typename V>
class InsertionMap {
 public:
  void set(const K& key, V value) {
    auto [it, added] = index_.emplace(key, entries_.size());
    if (added) entries_.emplace_back(key, std::move(value));
    else entries_[it->second].second = std::move(value);
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const std::vector<std::pair<K, V>>& entries() const noexcept { return entries_; }

 private:
  std::vector<std::pair<K, V>> entries_;
  std::unordered_map<K, size_t> index_;
};

class VMRayAnalysis {
 public:
  // Opens and indexes the archive (archive_password() for encrypted members). ArchiveError
  // when a log member is missing or unreadable; VMRayValidationError when a log does not
  // fit its model; UnsupportedFormatError for an unsupported function-log version, an
  // archive without sample or static data, or a sample that is neither PE nor ELF.
  explicit VMRayAnalysis(const std::filesystem::path& path);
  explicit VMRayAnalysis(const ZipArchive& archive);

  SummaryV2 sv2;
  Flog flog;
  std::string file_type;
  std::string sample_file_name;
  SummaryFile sample_file_analysis;
  StaticData sample_file_static_data;
  util::LargeVector<char> sample_file_buf;
  std::optional<uint64_t> base_address;
  InsertionMap<uint64_t, std::pair<std::string, std::string>> imports;  // address -> (dll, name)
  InsertionMap<uint64_t, std::string> exports;
  InsertionMap<uint64_t, std::string> sections;
  InsertionMap<int64_t, VMRayMonitorProcess> monitor_processes;
  InsertionMap<int64_t, VMRayMonitorThread> monitor_threads;
  std::unordered_map<int64_t, std::vector<int64_t>> monitor_threads_by_monitor_process;
  // (monitor process id, monitor thread id) -> indexes of flog.function_calls, log order.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<uint32_t>> monitor_process_calls;

 private:
  void open(const ZipArchive& archive);
};

}  // namespace velk::features::extractors::vmray
