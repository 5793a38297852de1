// File-scope features of a PE file: embedded PE headers, exports (forwarded ones as their
// forwarder), imports (by name and by ordinal, with their name variants), section names,
// strings and the format; and the global features OS (always windows) and architecture.
//
// PefileFeatureExtractor is the file extractor that the driver checks for file limitations
// before any code analysis, and the whole extractor of the "pefile" backend. It has no
// functions: get_functions is empty, so a search over it ends at file scope, and every
// other function-level operation fails.
//
// The handlers are free functions over a parsed PE (and the file's bytes where they need
// them) so that other backends can reuse the export, import and section features. Each
// pushes its pairs into a sink and answers false when the sink asked to stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/sample.h"
#include "velk/formats/pe.h"
#include "velk/util/mapped_file.h"

namespace velk::features::extractors::pefile {

// The message of every function-level operation.
inline constexpr std::string_view FILE_ONLY_MESSAGE = "PefileFeatureExtract can only be used to extract file features";

// Characteristic "embedded pe" at the file offset of every PE header, plain or encoded with
// a one-byte XOR key, that begins after offset 0 (the file's own header is not reported).
bool extract_file_embedded_pe(const formats::PE& pe, std::span<const uint8_t> buf, FeatureSink out);
// Export of every named export at image base + its RVA; a forwarded export gives its
// forwarder ("ntdll.RtlAllocateHeap") and characteristic "forwarded export" instead of its
// own name. Names that are not ASCII are skipped.
bool extract_file_export_names(const formats::PE& pe, FeatureSink out);
// Import features at each import's slot address: the names of generate_symbols with the
// module (the DLL name before its last ".", lower-cased) included; ordinal imports as
// "module.#N". Delay-load imports are not read.
bool extract_file_import_names(const formats::PE& pe, FeatureSink out);
// Section of every ASCII section name (up to its first NUL, empty names included) at
// image base + the section's RVA.
bool extract_file_section_names(const formats::PE& pe, FeatureSink out);
// ASCII then UTF-16LE strings at their file offsets.
bool extract_file_strings(const formats::PE& pe, std::span<const uint8_t> buf, FeatureSink out);
// Nothing: this extractor recognises no statically linked library functions.
bool extract_file_function_names(const formats::PE& pe, std::span<const uint8_t> buf, FeatureSink out);
// Format "pe".
bool extract_file_format(const formats::PE& pe, std::span<const uint8_t> buf, FeatureSink out);

// OS "windows".
bool extract_file_os(const formats::PE& pe, FeatureSink out);
// Arch "i386" or "amd64" from the machine field; any other machine gives nothing and the
// warning "unsupported architecture: <IMAGE_FILE_MACHINE_...>" (the value in hex when
// winnt.h has no name for it).
bool extract_file_arch(const formats::PE& pe, FeatureSink out);

// The file handlers in the order their features are produced.
using FileHandler = bool (*)(const formats::PE& pe, std::span<const uint8_t> buf, FeatureSink out);
struct NamedFileHandler {
  std::string_view name;
  FileHandler handler;
};
extern const std::vector<NamedFileHandler> FILE_HANDLERS;

using GlobalHandler = bool (*)(const formats::PE& pe, FeatureSink out);
struct NamedGlobalHandler {
  std::string_view name;
  GlobalHandler handler;
};
extern const std::vector<NamedGlobalHandler> GLOBAL_HANDLERS;

// Every file feature, handler by handler.
bool extract_file_features(const formats::PE& pe, std::span<const uint8_t> buf, FeatureSink out);
// OS, then architecture.
std::vector<FeaturePair> extract_global_features(const formats::PE& pe);

}  // namespace velk::features::extractors::pefile

namespace velk::features::extractors {

class PefileFeatureExtractor final : public FileOnlyFeatureExtractor {
 public:
  // Maps the file, hashes its bytes and parses its headers. Throws IOError when the file
  // cannot be read and PEFormatError when it is not a PE image.
  explicit PefileFeatureExtractor(const std::filesystem::path& path);
  // The same over bytes held in memory (the extractor keeps them).
  explicit PefileFeatureExtractor(std::vector<uint8_t> data);
  // The same over a sample read once (the extractor keeps it; its hashes are the sample's).
  explicit PefileFeatureExtractor(std::shared_ptr<const Sample> sample);

  std::string name() const override { return "PefileFeatureExtractor"; }
  // AbsoluteVirtualAddress of the optional header's image base.
  Address get_base_address() override;
  void extract_file_features(FeatureSink out) override;

  const formats::PE& pe() const { return pe_; }
  std::span<const uint8_t> bytes() const { return buf_; }

 private:
  std::shared_ptr<const Sample> sample_;
  std::span<const uint8_t> buf_;
  formats::PE pe_;
};

}  // namespace velk::features::extractors
