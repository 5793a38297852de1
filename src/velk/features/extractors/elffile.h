// File-scope features of an ELF file: exported symbols (from the symbol-table sections and
// again through the dynamic segment), imported symbols (the dynamic relocations that name
// an undefined symbol), section names, strings and the format; and the global features OS
// (the ELF operating-system detection, "unknown" when it cannot tell) and architecture.
//
// ElfFeatureExtractor is the file extractor the driver checks for file limitations before
// any code analysis. Like the PE file extractor it has no functions: get_functions is empty
// and every other function-level operation fails.
//
// The handlers are free functions over a parsed ElfFile so that other backends can reuse
// the export, import and section features; each answers false when the sink asked to stop.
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
#include "velk/formats/elf.h"
#include "velk/util/mapped_file.h"

namespace velk::features::extractors::elffile {

inline constexpr std::string_view FILE_ONLY_MESSAGE = "ElfFeatureExtractor can only be used to extract file features";

// Whether a symbol counts as exported: a name, type function, object or indirect
// function, a non-zero value and a defined section.
bool is_exported(const formats::ElfSymbol& symbol) noexcept;

// Export at the symbol's value for every exported symbol of each symbol-table section
// (SHT_SYMTAB, SHT_DYNSYM), then of each dynamic segment that locates a symbol table; a
// symbol seen both ways is produced twice.
bool extract_file_export_names(const formats::ElfFile& elf, FeatureSink out);
// Import of the bare symbol name for each dynamic relocation whose symbol is an undefined
// function, object or indirect function, at a FileOffsetAddress holding the relocation's
// offset (a virtual address, for executables and shared objects). A relocation that
// cannot be decoded ends its table.
bool extract_file_import_names(const formats::ElfFile& elf, FeatureSink out);
// Section of every named section at its address, and "NULL" for the null section.
bool extract_file_section_names(const formats::ElfFile& elf, FeatureSink out);
bool extract_file_strings(const formats::ElfFile& elf, std::span<const uint8_t> buf, FeatureSink out);
// Format "elf".
bool extract_file_format(const formats::ElfFile& elf, std::span<const uint8_t> buf, FeatureSink out);

// The first OS the byte-level detection gives, else OS "unknown".
bool extract_file_os(const formats::ElfFile& elf, std::span<const uint8_t> buf, FeatureSink out);
// x86 -> i386, x64 -> amd64, ARM -> arm, AArch64 -> aarch64; any other machine gives
// nothing and the warning "unsupported architecture: <name>".
bool extract_file_arch(const formats::ElfFile& elf, std::span<const uint8_t> buf, FeatureSink out);

using Handler = bool (*)(const formats::ElfFile& elf, std::span<const uint8_t> buf, FeatureSink out);
struct NamedHandler {
  std::string_view name;
  Handler handler;
};
extern const std::vector<NamedHandler> FILE_HANDLERS;
extern const std::vector<NamedHandler> GLOBAL_HANDLERS;

bool extract_file_features(const formats::ElfFile& elf, std::span<const uint8_t> buf, FeatureSink out);
std::vector<FeaturePair> extract_global_features(const formats::ElfFile& elf, std::span<const uint8_t> buf);

}  // namespace velk::features::extractors::elffile

namespace velk::features::extractors {

class ElfFeatureExtractor final : public FileOnlyFeatureExtractor {
 public:
  // Maps the file, hashes its bytes and parses its headers. Throws IOError when the file
  // cannot be read and ELFError when it is not an ELF file.
  explicit ElfFeatureExtractor(const std::filesystem::path& path);
  // The same over bytes held in memory (the extractor keeps them).
  explicit ElfFeatureExtractor(std::vector<uint8_t> data);
  // The same over a sample read once (the extractor keeps it; its hashes are the sample's).
  explicit ElfFeatureExtractor(std::shared_ptr<const Sample> sample);

  std::string name() const override { return "ElfFeatureExtractor"; }
  // The virtual address of the first loadable segment, NO_ADDRESS without one.
  Address get_base_address() override;
  void extract_file_features(FeatureSink out) override;

  const formats::ElfFile& elf() const { return elf_; }
  std::span<const uint8_t> bytes() const { return buf_; }

 private:
  std::shared_ptr<const Sample> sample_;
  std::span<const uint8_t> buf_;
  formats::ElfFile elf_;
};

}  // namespace velk::features::extractors
