/*
 * Turns a parsed .NET assembly into file and global features. Each handler walks one part of the
 * metadata or headers and passes features to the sink, returning false as soon as the sink refuses
 * one. extract_file_features runs FILE_HANDLERS in table order and stops at the first false;
 * extract_global_features runs GLOBAL_HANDLERS into a list and ignores their results. The
 * extractor class parses the bytes once in its constructor, computes the global features there,
 * and gives file features only when the file has a CLR header.
 */
#include "velk/features/extractors/dotnetfile.h"

#include <unordered_set>

#include "velk/features/extractors/common.h"
#include "velk/features/extractors/helpers.h"
#include "velk/log.h"

namespace velk::features::extractors::dotnetfile {

namespace md = formats::dotnet;
using dnfile::calculate_dotnet_token_value;

bool extract_file_import_names(const DnFile& file, FeatureSink out) {
  return extract_import_names(dnfile::get_dotnet_managed_imports(file), dnfile::get_dotnet_unmanaged_imports(file), out);
}

bool extract_import_names(std::span<const dnfile::DnType> managed, std::span<const dnfile::DnUnmanagedMethod> unmanaged,
                          FeatureSink out) {
  // Managed imports come first, in the helper's order, each named by its str() form such as
  // "Ns.Type::Method".
  for (const auto& import : managed)
    if (!out(Import(import.str()), DNTokenAddress(import.token))) return false;
  for (const auto& import : unmanaged) {
    const Address at = DNTokenAddress(import.token);
    // Every symbol of one P/Invoke import shares one address, the forwarding member's token.
    for (std::string_view name : generate_symbols(import.module, import.method, true))
      if (!out(Import(name), at)) return false;
  }
  return true;
}

bool extract_file_function_names(const DnFile& file, FeatureSink out) {
  return extract_function_names(dnfile::get_dotnet_managed_methods(file), out);
}

bool extract_function_names(std::span<const dnfile::DnType> methods, FeatureSink out) {
  for (const auto& method : methods)
    if (!out(FunctionName(method.str()), DNTokenAddress(method.token))) return false;
  return true;
}

// Scans the raw file bytes, not the #US heap, so strings outside the metadata are found too.
bool extract_file_strings(const DnFile& file, FeatureSink out) { return extractors::extract_file_strings(file.data(), out); }

bool extract_file_format(const DnFile&, FeatureSink out) {
  // The && stops after the first Format when the sink refuses it.
  return out(Format(FORMAT_DOTNET), NO_ADDRESS) && out(Format(FORMAT_PE), NO_ADDRESS);
}

bool extract_file_mixed_mode_characteristic_features(const DnFile& file, FeatureSink out) {
  if (!dnfile::is_dotnet_mixed_mode(file)) return true;
  return out(Characteristic("mixed mode"), NO_ADDRESS);
}

bool extract_file_namespace_features(const DnFile& file, FeatureSink out) {
  // seen drops duplicate and empty namespaces while order keeps first-seen order, so TypeDef
  // namespaces come first, then the ones that only TypeRefs add.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> order;
  auto add = [&](std::string_view ns) {
    if (!ns.empty() && seen.insert(ns).second) order.push_back(ns);
  };
  // The row pointers are used unchecked; iter_dotnet_table only yields row ids from 1 to
  // row_count.
  dnfile::iter_dotnet_table(file, md::TABLE_TYPEDEF, [&](uint32_t rid) { add(file.type_def(rid)->namespace_); });
  dnfile::iter_dotnet_table(file, md::TABLE_TYPEREF, [&](uint32_t rid) { add(file.type_ref(rid)->namespace_); });
  for (std::string_view ns : order)
    if (!out(Namespace(ns), NO_ADDRESS)) return false;
  return true;
}

bool extract_file_class_features(const DnFile& file, FeatureSink out) {
  return extract_class_features(dnfile::get_dotnet_types(file), out);
}

bool extract_class_features(std::span<const dnfile::DnType> types, FeatureSink out) {
  for (const auto& t : types)
    if (!out(Class(dnfile::format_name(t.class_, t.namespace_)), DNTokenAddress(t.token))) return false;
  return true;
}

bool extract_file_os(const DnFile&, FeatureSink out) { return out(OS(OS_ANY), NO_ADDRESS); }

bool extract_file_arch(const DnFile& file, FeatureSink out) {
  // Cases: PE32 with 32BITREQUIRED gives i386, PE32+ without it gives amd64, and PE32 without it
  // or PE32+ with it both give any.
  const bool required32 = file.clr_flags() & md::COMIMAGE_FLAGS_32BITREQUIRED;
  if (required32 && !file.is_pe32_plus()) return out(Arch(ARCH_I386), NO_ADDRESS);
  if (!required32 && file.is_pe32_plus()) return out(Arch(ARCH_AMD64), NO_ADDRESS);
  return out(Arch(ARCH_ANY), NO_ADDRESS);
}

// This order is the order in which file features reach the sink; the names are not used by
// extract_file_features.
const std::vector<NamedHandler> FILE_HANDLERS = {
    {"extract_file_import_names", &extract_file_import_names},
    {"extract_file_function_names", &extract_file_function_names},
    {"extract_file_strings", &extract_file_strings},
    {"extract_file_format", &extract_file_format},
    {"extract_file_mixed_mode_characteristic_features", &extract_file_mixed_mode_characteristic_features},
    {"extract_file_namespace_features", &extract_file_namespace_features},
    {"extract_file_class_features", &extract_file_class_features},
};

const std::vector<NamedHandler> GLOBAL_HANDLERS = {
    {"extract_file_os", &extract_file_os},
    {"extract_file_arch", &extract_file_arch},
};

// Returns false at the first handler whose sink refused, so a caller can stop too.
bool extract_file_features(const DnFile& file, FeatureSink out) {
  for (const auto& [name, handler] : FILE_HANDLERS)
    if (!handler(file, out)) return false;
  return true;
}

std::vector<FeaturePair> extract_global_features(const DnFile& file) {
  std::vector<FeaturePair> pairs;
  for (const auto& [name, handler] : GLOBAL_HANDLERS)
    handler(file, [&pairs](const Feature& f, const Address& a) { pairs.push_back({f, a}); });
  return pairs;
}

}  // namespace velk::features::extractors::dotnetfile

namespace velk::features::extractors {

// sample_ is declared before file_ in the class, so it is set before file_ parses
// sample_->bytes().
DotnetFileFeatureExtractor::DotnetFileFeatureExtractor(std::shared_ptr<const Sample> sample)
    : FileOnlyFeatureExtractor(sample->hashes(), dotnetfile::FILE_ONLY_MESSAGE),
      sample_(std::move(sample)),
      file_(sample_->bytes()) {
  auto& logger = log::get_logger("velk.features.extractors.dotnetfile");
  // Parse warnings are only logged at debug level, escaped so text taken from metadata is not read
  // as markup.
  for (const auto& w : file_.warnings()) VELK_DEBUG(logger, ".NET metadata: {}", log::escape_markup(w));
  // Without a CLR header (a plain PE file asked whether it is .NET) the global features
  // are those of an assembly without flags; the file features are then empty.
  set_global_features(dotnetfile::extract_global_features(file_));
}

// Wraps the bytes in a Sample, with the first argument of of_bytes left empty, and delegates.
DotnetFileFeatureExtractor::DotnetFileFeatureExtractor(std::vector<uint8_t> data)
    : DotnetFileFeatureExtractor(Sample::of_bytes({}, std::move(data))) {}

void DotnetFileFeatureExtractor::extract_file_features(FeatureSink out) {
  // The result is dropped: a refusing sink only ends extraction early.
  if (file_.has_clr_header()) dotnetfile::extract_file_features(file_, out);
}

std::pair<uint16_t, uint16_t> DotnetFileFeatureExtractor::get_runtime_version() const {
  const auto& clr = file_.clr_header();
  // {0, 0} when the file has no CLR header.
  if (!clr) return {0, 0};
  return {clr->major_runtime_version, clr->minor_runtime_version};
}

// Parses a separate PE view just for this check; a parse error from PE propagates to the caller.
bool is_dotnet_file(const Sample& sample) { return formats::PE(sample.bytes()).clr_header().has_value(); }

}  // namespace velk::features::extractors
