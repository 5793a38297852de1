/*
 * Produces the file-scope features of a parsed ElfFile (exports, imports, section names, strings,
 * format) and the global OS and architecture features. File handlers run in FILE_HANDLERS order
 * and stop at the first one that answers false. Global handlers all run once, in the constructor,
 * and their pairs are stored on the extractor. Imports take two passes: undefined dynamic symbols
 * are first indexed by their position in the dynamic symbol table, then each dynamic relocation is
 * matched to that index.
 */
#include "velk/features/extractors/elffile.h"

#include <unordered_map>
#include <utility>

#include "velk/features/extractors/common.h"
#include "velk/log.h"

namespace velk::features::extractors::elffile {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.elffile");
  return l;
}

// Only functions, objects and GNU indirect functions count; sections, files and untyped symbols
// never become exports or imports.
bool is_symbol_kind(const formats::ElfSymbol& symbol) noexcept {
  const uint8_t type = symbol.type();
  return type == formats::STT_FUNC || type == formats::STT_OBJECT || type == formats::STT_GNU_IFUNC;
}

// An undefined function or object that the dynamic linker must find elsewhere.
bool is_imported(const formats::ElfSymbol& symbol) noexcept {
  // Beyond an empty name, a zero name offset also rules a symbol out; value zero with SHN_UNDEF
  // marks it as defined elsewhere.
  return !symbol.name.empty() && is_symbol_kind(symbol) && symbol.value == 0 && symbol.shndx == formats::SHN_UNDEF &&
         symbol.name_offset != 0;
}

}  // namespace

bool is_exported(const formats::ElfSymbol& symbol) noexcept {
  return !symbol.name.empty() && is_symbol_kind(symbol) && symbol.value != 0 && symbol.shndx != formats::SHN_UNDEF;
}

bool extract_file_export_names(const formats::ElfFile& elf, FeatureSink out) {
  for (const auto& section : elf.sections()) {
    if (section.type != formats::SHT_SYMTAB && section.type != formats::SHT_DYNSYM) continue;
    // A table whose entries have no size cannot be stepped through, so it is skipped, not decoded.
    if (section.entsize == 0) {
      VELK_DEBUG(logger(), "Symbol table '{}' has a sh_entsize of zero!", log::escape_markup(section.name));
      continue;
    }
    const auto symbols = elf.symbols(section);
    VELK_DEBUG(logger(), "Symbol table '{}' contains {} entries:", log::escape_markup(section.name), symbols.size());
    for (const auto& symbol : symbols)
      if (is_exported(symbol) && !out(Export(symbol.name), AbsoluteVirtualAddress(symbol.value))) return false;
  }
  for (const auto& segment : elf.segments()) {
    if (segment.type != formats::PT_DYNAMIC) continue;
    if (!elf.has_dynamic_symtab(segment)) {
      VELK_DEBUG(logger(), "Dynamic segment doesn't contain DT_SYMTAB");
      continue;
    }
    const auto symbols = elf.dynamic_symbols(segment);
    VELK_DEBUG(logger(), "Dynamic segment contains {} symbols: ", symbols.size());
    for (const auto& symbol : symbols)
      if (is_exported(symbol) && !out(Export(symbol.name), AbsoluteVirtualAddress(symbol.value))) return false;
  }
  return true;
}

bool extract_file_import_names(const formats::ElfFile& elf, FeatureSink out) {
  // Symbol index -> name of the undefined symbols; a later dynamic segment overwrites.
  std::unordered_map<uint32_t, std::string_view> imported;
  // The map key is the symbol's index in its dynamic table, the same number a relocation carries
  // in its symbol field. With two dynamic segments, the same index keeps the later name.
  for (const auto& segment : elf.segments()) {
    if (segment.type != formats::PT_DYNAMIC || !elf.has_dynamic_symtab(segment)) continue;
    const auto symbols = elf.dynamic_symbols(segment);
    for (size_t i = 0; i < symbols.size(); ++i)
      if (is_imported(symbols[i])) imported[static_cast<uint32_t>(i)] = symbols[i].name;
  }
  for (const auto& segment : elf.segments()) {
    if (segment.type != formats::PT_DYNAMIC) continue;
    const auto tables = elf.dynamic_relocation_tables(segment);
    VELK_DEBUG(logger(), "Dynamic Segment contains {} relocation tables:", tables.size());
    for (const auto& table : tables) {
      for (size_t i = 0; i < table.count(); ++i) {
        const auto relocation = table.get(i);
        // An undecodable relocation ends only this table; later tables and segments are still
        // read.
        if (!relocation) break;
        // Relocations against defined or non-function symbols find no entry and produce nothing.
        auto it = imported.find(relocation->symbol);
        if (it == imported.end()) continue;
        if (!out(Import(it->second), FileOffsetAddress(relocation->offset))) return false;
      }
    }
  }
  return true;
}

bool extract_file_section_names(const formats::ElfFile& elf, FeatureSink out) {
  for (const auto& section : elf.sections()) {
    if (!section.name.empty()) {
      if (!out(Section(section.name), AbsoluteVirtualAddress(section.addr))) return false;
    } else if (section.is_null()) {
      if (!out(Section("NULL"), AbsoluteVirtualAddress(section.addr))) return false;
    }
  }
  return true;
}

bool extract_file_strings(const formats::ElfFile&, std::span<const uint8_t> buf, FeatureSink out) {
  return extractors::extract_file_strings(buf, out);
}

bool extract_file_format(const formats::ElfFile&, std::span<const uint8_t>, FeatureSink out) {
  return out(Format(FORMAT_ELF), NO_ADDRESS);
}

bool extract_file_os(const formats::ElfFile&, std::span<const uint8_t> buf, FeatureSink out) {
  // Only the first detected OS feature is emitted; an empty result gives OS "unknown".
  const auto os = extract_os(buf);
  if (os.empty()) return out(OS("unknown"), NO_ADDRESS);
  return out(os.front().feature, NO_ADDRESS);
}

bool extract_file_arch(const formats::ElfFile& elf, std::span<const uint8_t>, FeatureSink out) {
  // Maps the reader's machine names to feature values, e.g. "x64" becomes ARCH_AMD64.
  static constexpr std::pair<std::string_view, std::string_view> ARCHES[] = {
      {"x86", ARCH_I386}, {"x64", ARCH_AMD64}, {"ARM", "arm"}, {"AArch64", ARCH_AARCH64}};
  const std::string_view name = elf.arch_name();
  for (const auto& [reader_name, arch] : ARCHES)
    if (name == reader_name) return out(Arch(arch), NO_ADDRESS);
  VELK_WARNING(logger(), "unsupported architecture: {}", log::escape_markup(name));
  // Answering true lets the remaining handlers run although no Arch feature was produced.
  return true;
}

namespace {

bool export_handler(const formats::ElfFile& elf, std::span<const uint8_t>, FeatureSink out) {
  return extract_file_export_names(elf, out);
}
bool import_handler(const formats::ElfFile& elf, std::span<const uint8_t>, FeatureSink out) {
  return extract_file_import_names(elf, out);
}
bool section_handler(const formats::ElfFile& elf, std::span<const uint8_t>, FeatureSink out) {
  return extract_file_section_names(elf, out);
}

}  // namespace

// Table order is the order in which the file features reach the sink.
const std::vector<NamedHandler> FILE_HANDLERS = {
    {"extract_file_export_names", &export_handler},
    {"extract_file_import_names", &import_handler},
    {"extract_file_section_names", &section_handler},
    {"extract_file_strings", &extract_file_strings},
    {"extract_file_format", &extract_file_format},
};

const std::vector<NamedHandler> GLOBAL_HANDLERS = {
    {"extract_file_os", &extract_file_os},
    {"extract_file_arch", &extract_file_arch},
};

bool extract_file_features(const formats::ElfFile& elf, std::span<const uint8_t> buf, FeatureSink out) {
  for (const auto& [name, handler] : FILE_HANDLERS)
    if (!handler(elf, buf, out)) return false;
  return true;
}

// The lambda collects every pair; the handlers' return values are ignored, so every global handler
// runs.
std::vector<FeaturePair> extract_global_features(const formats::ElfFile& elf, std::span<const uint8_t> buf) {
  std::vector<FeaturePair> pairs;
  for (const auto& [name, handler] : GLOBAL_HANDLERS)
    handler(elf, buf, [&pairs](const Feature& f, const Address& a) { pairs.push_back({f, a}); });
  return pairs;
}

}  // namespace velk::features::extractors::elffile

namespace velk::features::extractors {

ElfFeatureExtractor::ElfFeatureExtractor(const std::filesystem::path& path)
    : ElfFeatureExtractor(Sample::open(path)) {}

ElfFeatureExtractor::ElfFeatureExtractor(std::vector<uint8_t> data)
    : ElfFeatureExtractor(Sample::of_bytes({}, std::move(data))) {}

// The base is built before sample_ takes the pointer, so sample->hashes() still reads the
// argument. Members initialize in declaration order: buf_ views the sample's bytes and elf_ parses
// buf_, so sample_, buf_ and elf_ must stay declared in that order.
ElfFeatureExtractor::ElfFeatureExtractor(std::shared_ptr<const Sample> sample)
    : FileOnlyFeatureExtractor(sample->hashes(), elffile::FILE_ONLY_MESSAGE),
      sample_(std::move(sample)),
      buf_(sample_->bytes()),
      elf_(buf_) {
  // Header problems the parser tolerated are logged at debug level only.
  for (const auto& w : elf_.warnings())
    VELK_DEBUG(log::get_logger("velk.features.extractors.elffile"), "ELF headers: {}", log::escape_markup(w));
  set_global_features(elffile::extract_global_features(elf_, buf_));
}

Address ElfFeatureExtractor::get_base_address() {
  // The first PT_LOAD in segment order is used, not the one with the lowest address.
  for (const auto& segment : elf_.segments())
    if (segment.type == formats::PT_LOAD) return AbsoluteVirtualAddress(segment.vaddr);
  return NO_ADDRESS;
}

// Whether the sink stopped early is not reported to the caller.
void ElfFeatureExtractor::extract_file_features(FeatureSink out) { elffile::extract_file_features(elf_, buf_, out); }

}  // namespace velk::features::extractors
