/*
 * Opens a VMRay archive and builds the tables the extractor reads. The steps run in a fixed order:
 * the summary, then the function log and a check of its version, then the choice of the sample and
 * its static data, then the PE or ELF tables, and last the processes, threads and per-thread call
 * indexes. Each failure throws UnsupportedFormatError or one of its subclasses. So a constructed
 * object always has a sample, that sample's static data, and either a PE or an ELF part.
 */
#include "velk/features/extractors/vmray/analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "velk/log.h"

namespace velk::features::extractors::vmray {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.vmray");
  return l;
}

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// A variable that is set but empty still wins. ZipArchive::read then passes no password at all.
std::string archive_password() {
  const char* value = std::getenv(ARCHIVE_PASSWORD_VARIABLE);
  return value ? std::string(value) : std::string(DEFAULT_ARCHIVE_PASSWORD);
}

std::string sample_member(std::string_view sha256) {
  // The {0} index places the hash twice; for example "ab12" gives
  // internal/static_analyses/ab12/objects/files/ab12.
  return fmt::format("internal/static_analyses/{0}/objects/files/{0}", sha256);
}

VMRayAnalysis::VMRayAnalysis(const std::filesystem::path& path) { open(ZipArchive(path, archive_password())); }

VMRayAnalysis::VMRayAnalysis(const ZipArchive& archive) { open(archive); }

void VMRayAnalysis::open(const ZipArchive& archive) {
  {
    const util::LargeVector<char> text = archive.read(SUMMARY_MEMBER, MAX_SUMMARY_SIZE);
    sv2 = SummaryV2::from_json(std::string_view(text.data(), text.size()));
  }
  // file_type is taken before any later step can throw, because the error messages below name it.
  file_type = sv2.sample_type;
  flog = Flog::from_xml(archive.read(FLOG_MEMBER, MAX_FLOG_SIZE));
  if (std::find(std::begin(SUPPORTED_FLOG_VERSIONS), std::end(SUPPORTED_FLOG_VERSIONS), flog.log_version) ==
      std::end(SUPPORTED_FLOG_VERSIONS))
    throw UnsupportedFormatError(fmt::format("VMRay feature extractor does not support flog version {}", flog.log_version));

  bool found = false, has_static = false;
  // Only the first entry marked as the sample is used. The loop breaks after it even when its
  // static data is not found, so a later sample entry is never tried. The static-data key is
  // path[1]; a path shorter than two leaves has_static false.
  for (const auto& [key, file] : sv2.files) {
    if (!file.is_sample) continue;
    found = true;
    sample_file_name = key;
    sample_file_analysis = file;
    if (file.ref_static_data && file.ref_static_data->path.size() >= 2) {
      const std::string& wanted = file.ref_static_data->path[1];
      for (const auto& [data_key, data] : sv2.static_data)
        if (data_key == wanted) {
          sample_file_static_data = data;
          has_static = true;
          break;
        }
    }
    break;
  }
  if (!found)
    throw UnsupportedFormatError(fmt::format("VMRay archive does not contain sample file (file_type: {})", file_type));
  if (!has_static)
    throw UnsupportedFormatError(fmt::format("VMRay archive does not contain static data (file_type: {})", file_type));
  // Because this check rejects a sample with neither part, the else branch below may dereference
  // elf without a check.
  if (!sample_file_static_data.pe && !sample_file_static_data.elf)
    throw UnsupportedFormatError(
        fmt::format("VMRay feature extractor only supports PE and ELF at this time (file_type: {})", file_type));

  const std::string member = sample_member(lower(sample_file_analysis.sha256));
  // Only MissingMemberError is caught, and sample_file_buf then stays empty. A member over its
  // cap, a wrong password or damaged data still throws.
  try {
    sample_file_buf = archive.read(member, MAX_SAMPLE_SIZE);
  } catch (const MissingMemberError&) {
    // The sample gives only its strings; the rest of the analysis stands without them.
    VELK_WARNING(logger(), "VMRay archive does not contain the sample file {}: its strings are not extracted",
                 log::escape_markup(member));
  }
  VELK_DEBUG(logger(), "file_type: {}, file_path: {}", log::escape_markup(file_type), log::escape_markup(member));

  // base_address is set only for PE, so an ELF sample leaves it empty. A repeated import address
  // replaces the earlier (dll, name) pair but keeps its first position.
  if (const auto& pe = sample_file_static_data.pe) {
    base_address = pe->image_base;
    for (const auto& import : pe->imports)
      for (const auto& [address, name] : import.apis) imports.set(address, {import.dll, name});
    for (const auto& [address, name] : pe->exports) exports.set(address, name);
    for (const auto& [address, name] : pe->sections) sections.set(address, name);
  } else {
    for (const auto& [address, name] : sample_file_static_data.elf->sections) sections.set(address, name);
  }

  // Processes: the summary's, then those only the function log has.
  for (const auto& [key, p] : sv2.processes) {
    // ppid is the os_pid of the summary process whose key equals path[1] of the parent reference.
    // It stays 0 when there is no reference or no match.
    uint64_t ppid = 0;
    if (p.ref_parent_process && p.ref_parent_process->path.size() >= 2)
      for (const auto& [other_key, other] : sv2.processes)
        if (other_key == p.ref_parent_process->path[1]) ppid = static_cast<uint64_t>(other.os_pid);
    // A duplicate monitor id would silently replace a process, so it is rejected instead.
    if (monitor_processes.find(p.monitor_id))
      throw UnsupportedFormatError(fmt::format("VMRay archive is inconsistent: monitor id {} of process {} is taken",
                                               p.monitor_id, key));
    monitor_processes.set(p.monitor_id, {static_cast<uint64_t>(p.os_pid), ppid, p.monitor_id, p.image_name});
  }
  // Processes found only in the log are appended after the summary's, so get_processes lists the
  // summary's processes first.
  for (const MonitorProcess& m : flog.monitor_processes) {
    VMRayMonitorProcess p{m.os_pid, m.os_parent_pid, m.process_id, std::string(m.image_name)};
    if (const VMRayMonitorProcess* known = monitor_processes.find(m.process_id)) {
      // The summary's record stands. The function log often disagrees on the parent of the
      // analysis target (the summary names none, the log the sandbox's launcher): noted only.
      if (!(*known == p))
        VELK_DEBUG(logger(), "VMRay archive: the function log's process {} (pid {}, ppid {}, {}) differs from the "
                               "summary's (pid {}, ppid {}, {})",
                     m.process_id, p.pid, p.ppid, log::escape_markup(p.image_name), known->pid, known->ppid,
                     log::escape_markup(known->image_name));
      continue;
    }
    monitor_processes.set(m.process_id, std::move(p));
  }
  for (const MonitorThread& t : flog.monitor_threads) {
    // Duplicates are rejected before anything is added. This keeps each process's thread list free
    // of repeats, and every id in that list present in monitor_threads.
    if (monitor_threads.find(t.thread_id))
      throw UnsupportedFormatError(fmt::format("VMRay archive is inconsistent: monitor thread id {} occurs twice", t.thread_id));
    monitor_threads.set(t.thread_id, {t.os_tid, t.thread_id, t.process_id});
    monitor_threads_by_monitor_process[t.process_id].push_back(t.thread_id);
  }
  for (size_t i = 0; i < flog.function_calls.size(); ++i) {
    const FunctionCall& c = flog.function_calls[i];
    // Indexes are stored rather than copies. For example, calls at positions 0, 3 and 7 of thread
    // (1, 2) give the list [0, 3, 7] under key (1, 2).
    monitor_process_calls[{c.process_id, c.thread_id}].push_back(static_cast<uint32_t>(i));
  }
}

}  // namespace velk::features::extractors::vmray
