/*
 * Produces the file-scope and global features of a PE image from its parsed headers and raw bytes.
 * extract_file_features runs FILE_HANDLERS in table order over one sink and stops at the first
 * handler that reports a stop. Global features are gathered once, when the extractor is built, by
 * running GLOBAL_HANDLERS into a vector. Names from the image pass through ascii_name, so a name
 * with any byte at or above 0x80 yields no feature.
 */
#include "velk/features/extractors/pefile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "velk/features/extractors/common.h"
#include "velk/features/extractors/helpers.h"
#include "velk/log.h"

namespace velk::features::extractors::pefile {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.pefile");
  return l;
}

// A raw name up to its first NUL, when every byte of that is ASCII.
std::optional<std::string_view> ascii_name(std::string_view raw) {
  // find gives npos when there is no NUL, and substr then keeps the whole text: ".text\0\0\0"
  // becomes ".text", and "abc" stays "abc".
  raw = raw.substr(0, raw.find('\0'));
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::nullopt;
  return raw;
}

void log_warnings(const std::vector<std::string>& warnings, std::string_view what) {
  for (const auto& w : warnings) VELK_DEBUG(logger(), "{}: {}", what, log::escape_markup(w));
}

// "KERNEL32.dll" -> "kernel32"; a name without "." gives "".
std::string module_name(std::string_view dll) {
  // Cuts at the last dot, so "a.b.dll" gives "a.b". Each char goes to tolower as unsigned char, so
  // bytes above 0x7F are not passed as negative values.
  const size_t dot = dll.rfind('.');
  std::string module(dot == std::string_view::npos ? std::string_view{} : dll.substr(0, dot));
  for (char& c : module) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return module;
}

}  // namespace

bool extract_file_embedded_pe(const formats::PE&, std::span<const uint8_t> buf, FeatureSink out) {
  const Feature embedded = Characteristic("embedded pe");
  // Searching from offset 1 leaves out the file's own header at offset 0. Every hit, whatever its
  // key, becomes the same characteristic at its file offset, and the sink's stop is passed back
  // through carve_pe.
  return carve_pe(buf, 1, [&](const CarvedPe& hit) { return out(embedded, FileOffsetAddress(hit.offset)); });
}

bool extract_file_export_names(const formats::PE& pe, FeatureSink out) {
  const auto exports = pe.exports();
  log_warnings(exports.warnings, "export directory");
  // A missing export directory is not a stop request, so the handlers after this one still run.
  if (!exports.value) return true;
  const uint64_t base = pe.image_base();
  for (const auto& symbol : exports.value->symbols) {
    if (!symbol.name) continue;  // exported by ordinal only
    const auto name = ascii_name(*symbol.name);
    if (!name) continue;
    // The RVA is made absolute: image base 0x400000 plus RVA 0x1234 gives 0x401234.
    const Address va = AbsoluteVirtualAddress(base + symbol.address);
    if (!symbol.forwarder) {
      if (!out(Export(*name), va)) return false;
      continue;
    }
    const auto forwarder = ascii_name(*symbol.forwarder);
    // A forwarder that is not ASCII drops the export entirely; the export's own name is not
    // reported in its place.
    if (!forwarder) continue;
    if (!out(Export(reformat_forwarded_export_name(*forwarder)), va)) return false;
    if (!out(Characteristic("forwarded export"), va)) return false;
  }
  return true;
}

bool extract_file_import_names(const formats::PE& pe, FeatureSink out) {
  const auto imports = pe.imports();
  log_warnings(imports.warnings, "import directory");
  // Declared outside the loops so one buffer is reused for every ordinal. symbol views it only
  // until the next ordinal overwrites it.
  std::string ordinal;
  for (const auto& descriptor : imports.value) {
    const auto dll = ascii_name(descriptor.dll);
    if (!dll) continue;
    const std::string module = module_name(*dll);
    for (const auto& import : descriptor.imports) {
      std::string_view symbol;
      if (import.by_ordinal) {
        // Ordinal 17 becomes "#17". generate_symbols treats that as an ordinal and reports it only
        // with its module, as "kernel32.#17".
        ordinal = fmt::format("#{}", import.ordinal);
        symbol = ordinal;
      } else {
        const auto name = ascii_name(import.name);
        if (!name) continue;
        symbol = *name;
      }
      // The import's address is used as it is, with no image base added, unlike exports and
      // sections.
      const Address slot = AbsoluteVirtualAddress(import.address);
      // From kernel32 and CreateFileA this sends four Import features at one slot:
      // kernel32.CreateFileA, CreateFileA, kernel32.CreateFile and CreateFile.
      for (std::string_view name : generate_symbols(module, symbol, true))
        if (!out(Import(name), slot)) return false;
    }
  }
  return true;
}

bool extract_file_section_names(const formats::PE& pe, FeatureSink out) {
  const uint64_t base = pe.image_base();
  for (const auto& section : pe.sections()) {
    const auto name = ascii_name(section.name());
    if (!name) continue;
    if (!out(Section(*name), AbsoluteVirtualAddress(base + section.virtual_address))) return false;
  }
  return true;
}

bool extract_file_strings(const formats::PE&, std::span<const uint8_t> buf, FeatureSink out) {
  return extractors::extract_file_strings(buf, out);
}

bool extract_file_function_names(const formats::PE&, std::span<const uint8_t>, FeatureSink) { return true; }

bool extract_file_format(const formats::PE&, std::span<const uint8_t>, FeatureSink out) {
  return out(Format(FORMAT_PE), NO_ADDRESS);
}

bool extract_file_os(const formats::PE&, FeatureSink out) { return out(OS(OS_WINDOWS), NO_ADDRESS); }

bool extract_file_arch(const formats::PE& pe, FeatureSink out) {
  // Only i386 and amd64 yield an Arch. Any other machine is logged and still answers true, because
  // the sink did not ask to stop.
  const uint16_t machine = pe.file_header().machine;
  if (machine == formats::IMAGE_FILE_MACHINE_I386) return out(Arch(ARCH_I386), NO_ADDRESS);
  if (machine == formats::IMAGE_FILE_MACHINE_AMD64) return out(Arch(ARCH_AMD64), NO_ADDRESS);
  const auto name = formats::machine_name(machine);
  VELK_WARNING(logger(), "unsupported architecture: {}", name ? std::string(*name) : fmt::format("0x{:x}", machine));
  return true;
}

namespace {

// These adapters give the export, import and section extractors, which take no buffer, the
// FileHandler signature so they fit the table.
bool export_handler(const formats::PE& pe, std::span<const uint8_t>, FeatureSink out) {
  return extract_file_export_names(pe, out);
}
bool import_handler(const formats::PE& pe, std::span<const uint8_t>, FeatureSink out) {
  return extract_file_import_names(pe, out);
}
bool section_handler(const formats::PE& pe, std::span<const uint8_t>, FeatureSink out) {
  return extract_file_section_names(pe, out);
}

}  // namespace

// The table's order is the order in which file features reach the sink.
const std::vector<NamedFileHandler> FILE_HANDLERS = {
    {"extract_file_embedded_pe", &extract_file_embedded_pe},
    {"extract_file_export_names", &export_handler},
    {"extract_file_import_names", &import_handler},
    {"extract_file_section_names", &section_handler},
    {"extract_file_strings", &extract_file_strings},
    {"extract_file_function_names", &extract_file_function_names},
    {"extract_file_format", &extract_file_format},
};

const std::vector<NamedGlobalHandler> GLOBAL_HANDLERS = {
    {"extract_file_os", &extract_file_os},
    {"extract_file_arch", &extract_file_arch},
};

bool extract_file_features(const formats::PE& pe, std::span<const uint8_t> buf, FeatureSink out) {
  for (const auto& [name, handler] : FILE_HANDLERS)
    if (!handler(pe, buf, out)) return false;
  return true;
}

// The handlers' return values are ignored. The lambda keeps every pair, in GLOBAL_HANDLERS order:
// OS, then architecture.
std::vector<FeaturePair> extract_global_features(const formats::PE& pe) {
  std::vector<FeaturePair> pairs;
  for (const auto& [name, handler] : GLOBAL_HANDLERS)
    handler(pe, [&pairs](const Feature& f, const Address& a) { pairs.push_back({f, a}); });
  return pairs;
}

}  // namespace velk::features::extractors::pefile

namespace velk::features::extractors {

PefileFeatureExtractor::PefileFeatureExtractor(const std::filesystem::path& path)
    : PefileFeatureExtractor(Sample::open(path)) {}

PefileFeatureExtractor::PefileFeatureExtractor(std::vector<uint8_t> data)
    : PefileFeatureExtractor(Sample::of_bytes({}, std::move(data))) {}

// sample_ is declared before buf_ and pe_, so it is initialised first and buf_ views bytes it
// keeps alive. pe_ then parses buf_. If these members were reordered, pe_ would parse an unset
// span.
PefileFeatureExtractor::PefileFeatureExtractor(std::shared_ptr<const Sample> sample)
    : FileOnlyFeatureExtractor(sample->hashes(), pefile::FILE_ONLY_MESSAGE),
      sample_(std::move(sample)),
      buf_(sample_->bytes()),
      pe_(buf_) {
  for (const auto& w : pe_.warnings())
    VELK_DEBUG(log::get_logger("velk.features.extractors.pefile"), "PE headers: {}", log::escape_markup(w));
  set_global_features(pefile::extract_global_features(pe_));
}

Address PefileFeatureExtractor::get_base_address() { return AbsoluteVirtualAddress(pe_.image_base()); }

// Whether the sink stopped early is dropped here, since this override returns nothing.
void PefileFeatureExtractor::extract_file_features(FeatureSink out) { pefile::extract_file_features(pe_, buf_, out); }

}  // namespace velk::features::extractors
