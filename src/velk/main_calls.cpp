// The driver's calls into the modules it orchestrates. Each function has the signature the
// driver needs; where the module is not in this build the function raises
// NotImplementedError naming what is missing, which ends the run through the
// unexpected-error handler.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>

#include "velk/capabilities/common.h"
#include "kestrel/flirt.h"
#include "kestrel/kestrel.h"
#include "velk/features/constants.h"
#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/binexport2/extractor.h"
#include "velk/features/extractors/cape/extractor.h"
#include "velk/features/extractors/common.h"
#include "velk/features/extractors/dnfile/extractor.h"
#include "velk/features/extractors/dotnetfile.h"
#include "velk/features/extractors/drakvuf/extractor.h"
#include "velk/features/extractors/elffile.h"
#include "velk/features/extractors/pefile.h"
#include "velk/features/extractors/sample.h"
#include "velk/features/extractors/viv/extractor.h"
#include "velk/features/extractors/vmray/extractor.h"
#include "velk/features/freeze/freeze.h"
#include "velk/helpers.h"
#include "velk/loader.h"
#include "velk/log.h"
#include "velk/main.h"
#include "velk/progress.h"
#include "velk/render/default.h"
#include "velk/render/json.h"
#include "velk/render/result_document.h"
#include "velk/render/verbose.h"
#include "velk/render/vverbose.h"
#include "velk/rules/cache.h"
#include "velk/rules/ruleset.h"
#include "velk/util/byte_source.h"

namespace velk {

namespace {

log::Logger& loader_logger() {
  static log::Logger& l = log::get_logger("velk.loader");
  return l;
}

[[noreturn]] void missing(std::string_view what) {
  throw NotImplementedError(fmt::format("{} is not part of this build yet", what));
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(suffix[i])))
      return false;
  return true;
}

// The extractor of a sandbox report. A report is read once per run: the file extractors
// and the search share the extractor while either holds it.
std::shared_ptr<FeatureExtractor> report_extractor(
    const std::shared_ptr<const Sample>& sample, std::string_view format,
    const std::function<std::shared_ptr<FeatureExtractor>(const std::shared_ptr<const Sample>&)>& make) {
  static std::weak_ptr<const Sample> last_sample;
  static std::string last_format;
  static std::weak_ptr<FeatureExtractor> last_extractor;
  if (last_sample.lock() == sample && last_format == format)
    if (auto extractor = last_extractor.lock()) return extractor;
  std::shared_ptr<FeatureExtractor> extractor = make(sample);
  last_sample = sample;
  last_format = format;
  last_extractor = extractor;
  return extractor;
}

std::shared_ptr<FeatureExtractor> cape_extractor(const std::shared_ptr<const Sample>& sample) {
  return report_extractor(sample, FORMAT_CAPE, [](const std::shared_ptr<const Sample>& s) {
    return features::extractors::cape::CapeExtractor::from_report(features::extractors::cape::ReportBytes::of_sample(s));
  });
}

// A DRAKVUF log is read from its file in chunks, not through the sample's mapping: a log of
// gigabytes would otherwise stay resident as it is read.
std::shared_ptr<FeatureExtractor> drakvuf_extractor(const std::shared_ptr<const Sample>& sample) {
  return report_extractor(sample, FORMAT_DRAKVUF, [](const std::shared_ptr<const Sample>& s) {
    const auto bytes = s->bytes();
    util::OpenedSource source =
        s->is_mapped() && !s->is_stdin() ? util::open_maybe_gzip(s->path())
                       : util::open_maybe_gzip(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                               s->path().string());
    return features::extractors::drakvuf::DrakvufExtractor::from_report(*source.source);
  });
}

std::shared_ptr<FeatureExtractor> vmray_extractor(const std::shared_ptr<const Sample>& sample) {
  return report_extractor(sample, FORMAT_VMRAY, [](const std::shared_ptr<const Sample>& s) {
    namespace vmray = features::extractors::vmray;
    if (s->is_mapped() && !s->is_stdin()) return vmray::VMRayExtractor::from_zipfile(s->path());
    const auto bytes = s->bytes();
    const vmray::ZipArchive archive(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                    s->path().string(), vmray::archive_password());
    return vmray::VMRayExtractor::from_zipfile(archive);
  });
}

std::shared_ptr<features::extractors::DotnetFileFeatureExtractor> dotnet_file_extractor(
    const std::shared_ptr<const Sample>& sample) {
  auto extractor = std::make_shared<features::extractors::DotnetFileFeatureExtractor>(sample);
  // A PE file without CLR header named as .NET input (-f dotnet, -b dotnet) has no
  // metadata to extract from: refused like any input of the wrong format.
  if (!extractor->is_dotnet_file()) throw UnsupportedFormatError("the PE file has no .NET metadata (CLR header)");
  return extractor;
}

}  // namespace

namespace {

namespace be2 = features::extractors::binexport2;

// A BinExport2 file is decoded once per run, and its sample searched once: the file
// extractors, the sample path and the extractor all ask for them.
struct Binexport2Input {
  fs::path path;
  std::shared_ptr<const be2::Message> message;
  std::vector<fs::path> search_dirs;
  std::optional<fs::path> sample_path;
  // The sample opened once: the file extractors and the extractor share its strings.
  std::shared_ptr<const Sample> described;
};

Binexport2Input& binexport2_input(const Sample& input) {
  // Never destroyed: taking apart a decoded message at the process's exit only costs time.
  static Binexport2Input& last = *new Binexport2Input;
  if (!last.message || last.path != input.path()) {
    last = Binexport2Input{};
    last.message = be2::parse_binexport2(input.bytes());
    last.path = input.path();
  }
  return last;
}

fs::path binexport2_sample(const Sample& input, const std::vector<fs::path>& search_dirs) {
  Binexport2Input& in = binexport2_input(input);
  if (in.sample_path && in.search_dirs == search_dirs) return *in.sample_path;
  try {
    in.sample_path = be2::get_sample_from_binexport2(input.path(), *in.message, search_dirs);
    in.search_dirs = search_dirs;
  } catch (const ValueError& e) {
    // Not an error of any step the driver maps: say what is missing before it ends the run.
    if (dynamic_cast<const be2::CorruptFile*>(&e) == nullptr) VELK_ERROR(loader_logger(), "{}", e.what());
    throw;
  }
  VELK_DEBUG(loader_logger(), "found sample {}", log::escape_markup(in.sample_path->string()));
  return *in.sample_path;
}

std::shared_ptr<const Sample> binexport2_described(const Sample& input, const fs::path& sample_path) {
  Binexport2Input& in = binexport2_input(input);
  if (!in.described || in.described->path() != sample_path) in.described = Sample::open(sample_path);
  return in.described;
}

std::vector<fs::path> samples_dirs() {
  const char* samples_dir = std::getenv("VELK_SAMPLES_DIR");
  return {fs::path(samples_dir ? samples_dir : ".")};
}

}  // namespace

void prepare_binexport2_input(const Sample& input) {
  try {
    Binexport2Input& in = binexport2_input(input);
    const std::vector<fs::path> dirs = samples_dirs();
    in.sample_path = be2::get_sample_from_binexport2(input.path(), *in.message, dirs);
    in.search_dirs = dirs;
    const auto described = binexport2_described(input, *in.sample_path);
    described->file_strings_now();
    described->hashes();
  } catch (const std::exception&) {
    // Decoded again, or searched again, where the error is reported.
  }
}

fs::path get_default_cache_directory() { return rules::cache::get_default_cache_directory(); }

std::shared_ptr<RuleSet> get_rules(const std::vector<fs::path>& rule_paths, const fs::path& cache_dir,
                                   bool enable_cache) {
  return std::make_shared<RuleSet>(rules::get_rules(rule_paths, cache_dir, {}, enable_cache));
}

bool is_rule_loading_error(const std::exception& e) {
  return dynamic_cast<const IOError*>(&e) != nullptr || dynamic_cast<const rules::InvalidRule*>(&e) != nullptr ||
         dynamic_cast<const rules::InvalidRuleSet*>(&e) != nullptr;
}

std::shared_ptr<RuleSet> filter_rules_by_meta(const RuleSet& rules, const std::string& tag) {
  return std::make_shared<RuleSet>(rules.filter_rules_by_meta(tag));
}

size_t count_source_rules(const RuleSet& rules) {
  return static_cast<size_t>(std::count_if(rules.rules().begin(), rules.rules().end(),
                                           [](const rules::Rule& r) { return !r.is_subscope_rule(); }));
}

std::vector<std::string> get_rule_names(const RuleSet& rules) {
  std::vector<std::string> names;
  names.reserve(rules.size());
  for (const auto& rule : rules.rules()) names.push_back(rule.name);
  return names;
}

std::vector<std::shared_ptr<FeatureExtractor>> get_file_extractors(const std::shared_ptr<const Sample>& sample,
                                                                   std::string_view input_format) {
  // Shellcode, frozen features and result documents have no file-level extractor to check.
  for (std::string_view none : {"sc32", "sc64", "freeze", "result"})
    if (input_format == none) return {};
  if (input_format == "pe") return {std::make_shared<features::extractors::PefileFeatureExtractor>(sample)};
  if (input_format == "elf") return {std::make_shared<features::extractors::ElfFeatureExtractor>(sample)};
  if (input_format == FORMAT_CAPE) return {cape_extractor(sample)};
  if (input_format == FORMAT_DRAKVUF) return {drakvuf_extractor(sample)};
  if (input_format == FORMAT_VMRAY) return {vmray_extractor(sample)};
  if (input_format == FORMAT_DOTNET)
    return {std::make_shared<features::extractors::PefileFeatureExtractor>(sample), dotnet_file_extractor(sample)};
  if (input_format == FORMAT_BINEXPORT2) {
    // Those of the sample the file describes.
    const auto described = binexport2_described(*sample, binexport2_sample(*sample, samples_dirs()));
    const auto bytes = described->bytes();
    auto starts = [&](std::string_view magic) {
      return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
    };
    if (starts(features::extractors::MATCH_PE)) return get_file_extractors(described, FORMAT_PE);
    if (starts(features::extractors::MATCH_ELF)) return get_file_extractors(described, FORMAT_ELF);
    VELK_WARNING(loader_logger(), "unsupported format");
    return {};
  }
  missing(fmt::format("the file-level extractor for format {}", input_format));
}

std::vector<std::shared_ptr<FeatureExtractor>> get_file_extractors(const fs::path& input_path,
                                                                   std::string_view input_format) {
  for (std::string_view none : {"sc32", "sc64", "freeze", "result"})
    if (input_format == none) return {};
  return get_file_extractors(Sample::open(input_path), input_format);
}

bool is_static_extractor(const FeatureExtractor& extractor) { return extractor.as_static() != nullptr; }

bool is_dynamic_extractor(const FeatureExtractor& extractor) { return extractor.as_dynamic() != nullptr; }

bool find_file_limitation(const RuleSet& rules, FeatureExtractor& extractor) {
  // Only the file limitation rules (and what they match on) decide: the rest of the file
  // scope, string and regex rules above all, is matched by the search itself.
  const std::optional<RuleSet> limitations =
      rules.select_rules([](const rules::Rule& rule) { return rule.is_file_limitation_rule(); });
  if (!limitations) return false;
  const capabilities::FileCapabilities file =
      capabilities::find_file_capabilities(*limitations, extractor, FeatureSet{});
  return capabilities::has_file_limitation(*limitations, file.matches);
}

namespace {

std::vector<fs::path> list_signatures(const fs::path& sigs_path, bool say) {
  std::error_code ec;
  if (!fs::exists(sigs_path, ec))
    throw IOError(fmt::format("signatures path {} does not exist or cannot be accessed", sigs_path.string()));
  std::vector<fs::path> paths;
  if (fs::is_regular_file(sigs_path, ec)) {
    paths.push_back(fs::absolute(sigs_path));
  } else if (fs::is_directory(sigs_path, ec)) {
    if (say)
      VELK_DEBUG(loader_logger(), "reading signatures from directory {}",
                 log::escape_markup(fs::absolute(sigs_path).string()));
    for (fs::recursive_directory_iterator it(sigs_path, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string name = it->path().filename().string();
      if (ends_with_ci(name, ".pat") || ends_with_ci(name, ".pat.gz") || ends_with_ci(name, ".sig"))
        paths.push_back(fs::absolute(it->path()));
    }
    if (ec)
      throw IOError(fmt::format("signatures path {} cannot be read: {}", sigs_path.string(), ec.message()));
  }
  // By file name alone, by character code.
  std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  if (say)
    for (const auto& p : paths) VELK_DEBUG(loader_logger(), "found signature file: {}", log::escape_markup(p.string()));
  return paths;
}

}  // namespace

std::vector<fs::path> get_signatures(const fs::path& sigs_path) { return list_signatures(sigs_path, true); }

std::string get_os(const fs::path& sample_path) { return loader::get_os(sample_path); }


fs::path find_binexport2_sample(const fs::path& binexport2_path, const std::vector<fs::path>& search_dirs) {
  return binexport2_sample(*Sample::open(binexport2_path), search_dirs);
}

namespace {

constexpr std::string_view BACKEND_VIV = "vivisect";

log::Logger& analysis_logger() {
  static log::Logger& l = log::get_logger("velk.analysis");
  return l;
}

}  // namespace

std::shared_ptr<kestrel::Workspace> get_workspace(const fs::path& path, std::string_view input_format,
                                                  const std::vector<fs::path>& sigpaths) {
  return get_workspace(*Sample::open(path), input_format, sigpaths);
}

std::shared_ptr<const kestrel::flirt::SignatureTree> load_signatures_once(const std::vector<fs::path>& sigpaths) {
  // The last tree loaded, with the files it was loaded from: one run loads one list, and a
  // scan's workers share the tree their parent loaded before forking.
  static std::mutex mutex;
  static std::vector<fs::path> loaded_from;
  static std::shared_ptr<const kestrel::flirt::SignatureTree> loaded;
  std::lock_guard lock(mutex);
  if (loaded && loaded_from == sigpaths) return loaded;
  std::vector<std::string> sigfiles;
  sigfiles.reserve(sigpaths.size());
  for (const auto& p : sigpaths) sigfiles.push_back(p.string());
  loaded = std::make_shared<const kestrel::flirt::SignatureTree>(kestrel::flirt::load_signatures(sigfiles));
  loaded_from = sigpaths;
  return loaded;
}

namespace {

std::shared_ptr<kestrel::Workspace> analyse(const Sample& sample, std::string_view input_format,
                                            const std::vector<fs::path>& sigpaths, const std::atomic<bool>* stop) {
  const fs::path& path = sample.path();
  VELK_DEBUG(loader_logger(), "generating vivisect workspace for: {}", log::escape_markup(path.string()));
  kestrel::InputKind kind;
  if (input_format == FORMAT_AUTO) {
    if (!loader::is_supported_format(sample)) throw UnsupportedFormatError();
    kind = kestrel::InputKind::AUTO;
  } else if (input_format == FORMAT_PE || input_format == FORMAT_ELF) {
    kind = kestrel::InputKind::AUTO;  // the engine tells PE from ELF by itself
  } else if (input_format == FORMAT_SC32) {
    kind = kestrel::InputKind::SC32;
  } else if (input_format == FORMAT_SC64) {
    kind = kestrel::InputKind::SC64;
  } else {
    throw ValueError(fmt::format("unexpected format: {}", input_format));
  }
  // A file the engine cannot map raises kestrel::CorruptFile (is_corrupt_file_error).
  // The engine's memory views the sample's bytes, and holds the sample while it does.
  std::shared_ptr<kestrel::Workspace> ws = kestrel::load(sample.bytes(), kind, path.string(), sample.shared_from_this());
  ws->set_log_hook([](int level, const std::string& message) {
    const log::Level at = level <= 0 ? log::Level::Debug : level == 1 ? log::Level::Info : log::Level::Warning;
    VELK_LOG_AT(analysis_logger(), at, "{}", log::escape_markup(message));
  });
  // The signature files are read before the analysis (a broken file stops the run before the
  // long part) and matched against every function the analysis finds: recognised library
  // functions are marked and named in the workspace.
  const std::shared_ptr<const kestrel::flirt::SignatureTree> signatures = load_signatures_once(sigpaths);
  // The engine resolves switch tables from the code in front of the jump; it has no
  // symbolic pass to switch off.
  kestrel::AnalysisOptions options;
  options.stop = stop;
  ws->analyze(options);
  if (!sigpaths.empty()) {
    const size_t named = kestrel::flirt::apply_signatures(*signatures, *ws);
    VELK_DEBUG(loader_logger(), "library functions recognised by signatures: {}", named);
  }
  std::vector<std::string> parts;
  parts.push_back(fmt::format("format: {}", kestrel::format_name(ws->format())));
  parts.push_back(fmt::format("architecture: {}", kestrel::arch_name(ws->arch())));
  VELK_DEBUG(loader_logger(), "{}, number of functions: {}", fmt::join(parts, ", "), ws->functions().size());
  return ws;
}

}  // namespace

std::shared_ptr<kestrel::Workspace> get_workspace(const Sample& sample, std::string_view input_format,
                                                  const std::vector<fs::path>& sigpaths) {
  return analyse(sample, input_format, sigpaths, nullptr);
}

struct PendingWorkspace::State {
  std::shared_ptr<const Sample> sample;
  std::string input_format;
  std::vector<fs::path> sigpaths;
  std::atomic<bool> stop{false};
  std::future<std::shared_ptr<kestrel::Workspace>> result;
};

PendingWorkspace::PendingWorkspace(std::shared_ptr<const Sample> sample, std::string input_format,
                                   std::vector<fs::path> sigpaths)
    : state_(std::make_unique<State>()) {
  state_->sample = std::move(sample);
  state_->input_format = std::move(input_format);
  state_->sigpaths = std::move(sigpaths);
  State* s = state_.get();
  s->result = std::async(std::launch::async,
                         [s] { return analyse(*s->sample, s->input_format, s->sigpaths, &s->stop); });
}

PendingWorkspace::~PendingWorkspace() {
  if (!state_ || !state_->result.valid()) return;
  state_->stop.store(true, std::memory_order_relaxed);
  state_->result.wait();  // what it threw, Cancelled or another error, is nobody's concern now
}

bool PendingWorkspace::is_for(const Sample& sample, std::string_view input_format,
                              const std::vector<fs::path>& sigpaths) const {
  return state_ && state_->result.valid() && state_->sample.get() == &sample &&
         state_->input_format == input_format && state_->sigpaths == sigpaths;
}

std::shared_ptr<kestrel::Workspace> PendingWorkspace::take() {
  if (!state_ || !state_->result.valid()) throw InvalidArgument("no analysis is pending");
  return state_->result.get();
}

std::shared_ptr<FeatureExtractor> get_extractor(const fs::path& input_path, std::string_view input_format,
                                                std::string_view os, std::string_view backend,
                                                const std::vector<fs::path>& sigpaths, bool save_workspace,
                                                bool disable_progress, const std::optional<fs::path>& sample_path) {
  if (backend == "freeze") return freeze::load_from_path(input_path);
  return get_extractor(Sample::open(input_path), input_format, os, backend, sigpaths, save_workspace, disable_progress,
                       sample_path);
}

std::shared_ptr<FeatureExtractor> get_extractor(const std::shared_ptr<const Sample>& sample,
                                                std::string_view input_format, std::string_view os,
                                                std::string_view backend, const std::vector<fs::path>& sigpaths,
                                                bool save_workspace, bool disable_progress,
                                                const std::optional<fs::path>& sample_path, PendingWorkspace* pending) {
  const fs::path& input_path = sample->path();
  if (backend == "freeze") return freeze::load(sample->bytes());
  if (backend == "pefile") return std::make_shared<features::extractors::PefileFeatureExtractor>(sample);
  if (backend == "cape") return cape_extractor(sample);
  if (backend == "drakvuf") return drakvuf_extractor(sample);
  if (backend == "vmray") return vmray_extractor(sample);
  if (backend == FORMAT_DOTNET) {
    if (input_format != FORMAT_PE && input_format != FORMAT_DOTNET) throw UnsupportedFormatError();
    auto extractor = std::make_shared<features::extractors::dnfile::DnfileFeatureExtractor>(sample);
    // A PE file without CLR header named as .NET input (-b dotnet) has no metadata to
    // search: refused like any input of the wrong format.
    if (!extractor->is_dotnet_file()) throw UnsupportedFormatError("the PE file has no .NET metadata (CLR header)");
    return extractor;
  }
  if (backend == FORMAT_BINEXPORT2) {
    if (!sample_path) throw InvalidArgument("the BinExport2 backend needs the path of the sample");
    return std::make_shared<be2::BinExport2FeatureExtractor>(binexport2_input(*sample).message,
                                                             binexport2_described(*sample, *sample_path));
  }
  if (backend == BACKEND_VIV) {
    if (input_format != FORMAT_SC32 && input_format != FORMAT_SC64) {
      if (!loader::is_supported_format(*sample)) throw UnsupportedFormatError();
      if (!loader::is_supported_arch(*sample)) throw UnsupportedArchError();
      if (loader::has_cut_program_header_table(*sample))
        throw kestrel::CorruptFile("program header table outside the file");
      if (os == OS_AUTO && !loader::is_supported_os(*sample)) throw UnsupportedOSError();
    }
    std::shared_ptr<kestrel::Workspace> ws;
    {
      Spinner spinner("analyzing program...", !disable_progress);
      ws = pending && pending->is_for(*sample, input_format, sigpaths) ? pending->take()
                                                                       : get_workspace(*sample, input_format, sigpaths);
    }
    if (save_workspace && !sample->is_stdin()) {
      VELK_DEBUG(loader_logger(), "saving workspace");
      try {
        ws->save(kestrel::Workspace::saved_path_for(input_path.string()));
      } catch (const IOError&) {
        VELK_INFO(loader_logger(), "source directory is not writable, won't save intermediate workspace");
      }
    } else {
      VELK_DEBUG(loader_logger(), "VELK_SAVE_WORKSPACE unset, not saving workspace");
    }
    return std::make_shared<features::extractors::viv::VivisectFeatureExtractor>(std::move(ws), sample, os);
  }
  missing(fmt::format("the {} backend", backend));
}

std::unique_ptr<PendingWorkspace> start_analysis_from_cli(const Args& args, std::string_view input_format) {
  if (!args.sample) return nullptr;
  const Sample& sample = *args.sample;
  const bool code = input_format == FORMAT_SC32 || input_format == FORMAT_SC64;
  if (!code && input_format != FORMAT_PE && input_format != FORMAT_ELF) return nullptr;
  try {
    if (get_backend_from_cli(args, input_format) != BACKEND_VIV) return nullptr;
    // The checks get_extractor makes first: a sample that fails one is never analysed.
    if (!code) {
      if (!loader::is_supported_format(sample) || !loader::is_supported_arch(sample) ||
          loader::has_cut_program_header_table(sample))
        return nullptr;
      if (get_os_from_cli(args, BACKEND_VIV) == OS_AUTO && !loader::is_supported_os(sample)) return nullptr;
    }
    std::vector<fs::path> sigpaths;
    if (input_format == FORMAT_PE) {
      // As get_signatures_from_cli finds them, without its messages: a path that is missing
      // or unreadable leaves the analysis to the step that reports it.
      const fs::path sigs_path = args.signatures.value_or(helpers::get_default_root() / "sigs");
      std::error_code ec;
      if (!fs::exists(sigs_path, ec)) return nullptr;
      sigpaths = list_signatures(sigs_path, false);
    }
    return std::make_unique<PendingWorkspace>(args.sample, std::string(input_format), std::move(sigpaths));
  } catch (...) {
    return nullptr;
  }
}

bool is_corrupt_file_error(const std::exception& e) {
  return dynamic_cast<const kestrel::CorruptFile*>(&e) != nullptr;
}

std::shared_ptr<FeatureExtractor> make_function_filter(std::shared_ptr<FeatureExtractor> extractor,
                                                       const std::set<uint64_t>& functions) {
  // Aliasing pointer: shares ownership of the extractor, points at its static interface.
  std::shared_ptr<features::extractors::StaticFeatureExtractor> inner(extractor, extractor->as_static());
  if (!inner) throw InvalidArgument("a function restriction needs a static extractor");
  return std::make_shared<features::extractors::FunctionFilter>(std::move(inner), functions);
}

std::shared_ptr<FeatureExtractor> make_process_filter(std::shared_ptr<FeatureExtractor> extractor,
                                                      const std::set<uint64_t>& pids) {
  std::shared_ptr<features::extractors::DynamicFeatureExtractor> inner(extractor, extractor->as_dynamic());
  if (!inner) throw InvalidArgument("a process restriction needs a dynamic extractor");
  return std::make_shared<features::extractors::ProcessFilter>(std::move(inner), pids);
}

namespace {

// The report of one run: JSON with -j, written as it is made, else the very verbose,
// verbose or default text.
void render_report(ReportKind kind, const render::Metadata& meta, const render::RuleIndex& rules,
                   const MatchResults& matches, const render::TextSink& out) {
  switch (kind) {
    case ReportKind::Json:
      render::json::write(meta, rules, matches, out);
      return;
    case ReportKind::VeryVerbose:
      out(render::vverbose::render(meta, rules, matches));
      return;
    case ReportKind::Verbose:
      out(render::verbose::render(meta, rules, matches));
      return;
    case ReportKind::Default:
      break;
  }
  out(render::default_::render(meta, rules, matches));
}

}  // namespace

void render_result_document_input(const Args& args, const RuleSet& rules, ReportKind kind,
                                  const render::TextSink& out) {
  const render::RuleIndex index(rules.rules());
  const render::RebuiltResults results =
      args.sample ? render::read_result_document(
                        render::ResultDocument::from_json(std::string_view(
                            reinterpret_cast<const char*>(args.sample->bytes().data()), args.sample->bytes().size())),
                        args.sample->path().string(), index)
                  : render::read_result_document(*args.input_file, index);
  // Rebuilt with the rules of this run: their metadata and sources replace the document's.
  render_report(kind, results.meta, index, results.matches, out);
}

void find_capabilities_and_render(const Args& args, const std::vector<std::string>& argv,
                                  std::string_view input_format, std::string_view os, const RuleSet& rules,
                                  std::shared_ptr<FeatureExtractor> extractor, ReportKind kind,
                                  const render::TextSink& out) {
  const capabilities::Capabilities found = capabilities::find_capabilities(rules, *extractor, args.quiet || args.debug);
  render::Metadata meta = loader::collect_metadata(argv, *args.input_file, input_format, os,
                                                   args.rules.value_or(std::vector<fs::path>{}), *extractor, found.counts);
  const render::RuleIndex index(rules.rules());
  loader::set_layout(meta, loader::compute_layout(index, *extractor, found.matches));
  // The report needs nothing more of the analysis: its memory goes before the document
  // is built (the heap keeps what it freed for the document to reuse), and so do the
  // resident pages of the input (a sandbox report runs to hundreds of megabytes).
  extractor.reset();
  if (args.sample) args.sample->drop_resident_pages();
  render_report(kind, meta, index, found.matches, out);
}

}  // namespace velk
