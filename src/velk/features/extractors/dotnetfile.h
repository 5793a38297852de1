// File-scope and global features of a .NET assembly, from its metadata alone: managed
// imports (member references) and P/Invoke imports, method names, strings, the formats
// dotnet and pe, the mixed-mode characteristic, namespaces and classes; the OS (any) and
// the architecture that the CLR header and the optional header ask for.
//
// DotnetFileFeatureExtractor is the second file extractor of a .NET input (after the PE
// one): its file features drive the file-limitation check. It has no functions; the
// "dotnet" backend (dnfile/extractor.h) searches the methods.
//
// The handlers are free functions over the parsed file, which that backend reuses.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/dnfile/helpers.h"
#include "velk/features/extractors/sample.h"
#include "velk/formats/dotnet.h"

namespace velk::features::extractors::dotnetfile {

inline constexpr std::string_view FILE_ONLY_MESSAGE =
    "DotnetFileFeatureExtractor can only be used to extract file features";

using dnfile::DnFile;

// Import of each managed import's text form at its MemberRef token; then, for each
// P/Invoke import, every name generate_symbols gives with the library included, at the
// token of the forwarding member.
bool extract_file_import_names(const DnFile& file, FeatureSink out);
// FunctionName of every method of every TypeDef at its MethodDef token.
bool extract_file_function_names(const DnFile& file, FeatureSink out);
// ASCII then UTF-16LE strings of the whole file at their file offsets.
bool extract_file_strings(const DnFile& file, FeatureSink out);
// Format dotnet, then Format pe.
bool extract_file_format(const DnFile& file, FeatureSink out);
// Characteristic "mixed mode" when the CLR header's ILONLY flag is clear.
bool extract_file_mixed_mode_characteristic_features(const DnFile& file, FeatureSink out);
// One Namespace per distinct non-empty namespace of the TypeDef and TypeRef rows.
bool extract_file_namespace_features(const DnFile& file, FeatureSink out);
// Class of every TypeDef row, then of every TypeRef row, at its token.
bool extract_file_class_features(const DnFile& file, FeatureSink out);

// The same three from lists the helpers gave (get_dotnet_managed_imports and
// get_dotnet_unmanaged_imports, get_dotnet_managed_methods, get_dotnet_types), for a
// caller that has them already.
bool extract_import_names(std::span<const dnfile::DnType> managed, std::span<const dnfile::DnUnmanagedMethod> unmanaged,
                          FeatureSink out);
bool extract_function_names(std::span<const dnfile::DnType> methods, FeatureSink out);
bool extract_class_features(std::span<const dnfile::DnType> types, FeatureSink out);

// OS any.
bool extract_file_os(const DnFile& file, FeatureSink out);
// i386 for PE32 with 32BITREQUIRED, amd64 for PE32+ without it, else any.
bool extract_file_arch(const DnFile& file, FeatureSink out);

using Handler = bool (*)(const DnFile& file, FeatureSink out);
struct NamedHandler {
  std::string_view name;
  Handler handler;
};
extern const std::vector<NamedHandler> FILE_HANDLERS;
extern const std::vector<NamedHandler> GLOBAL_HANDLERS;

bool extract_file_features(const DnFile& file, FeatureSink out);
std::vector<FeaturePair> extract_global_features(const DnFile& file);

}  // namespace velk::features::extractors::dotnetfile

namespace velk::features::extractors {

class DotnetFileFeatureExtractor final : public FileOnlyFeatureExtractor {
 public:
  // Hashes the sample and parses it as a PE file with .NET metadata. Throws PEFormatError
  // when it is not a PE file; a PE file without CLR header is accepted (is_dotnet_file()
  // then answers false).
  explicit DotnetFileFeatureExtractor(std::shared_ptr<const Sample> sample);
  explicit DotnetFileFeatureExtractor(std::vector<uint8_t> data);

  std::string name() const override { return "DotnetFileFeatureExtractor"; }
  Address get_base_address() override { return NO_ADDRESS; }
  void extract_file_features(FeatureSink out) override;

  bool is_dotnet_file() const { return file_.has_clr_header(); }
  bool is_mixed_mode() const { return dnfile::is_dotnet_mixed_mode(file_); }
  uint32_t get_entry_point() const { return file_.entry_point(); }
  std::pair<uint16_t, uint16_t> get_runtime_version() const;
  std::string get_meta_version_string() const { return std::string(file_.version_string()); }
  const dnfile::DnFile& file() const { return file_; }

 private:
  std::shared_ptr<const Sample> sample_;
  dnfile::DnFile file_;
};

// Whether the sample is a .NET assembly (a PE file with a CLR header). PEFormatError when
// it is no PE file.
bool is_dotnet_file(const Sample& sample);

}  // namespace velk::features::extractors
