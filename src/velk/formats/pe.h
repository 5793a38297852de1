// A reader of PE (Portable Executable) images over the bytes of the whole file.
//
// Construction parses only what every caller needs and costs O(sections): the DOS header,
// the NT headers (PE32 and PE32+), the data directories and the section table. Imports,
// delay-load imports, bound imports, exports, base relocations and resources are parsed on
// demand, each call walking the directory again; each walk is bounded by a named cap and
// protected against cycles, and a damaged directory yields what could be read before the
// damage plus a warning, never an error for the whole file.
//
// Addresses inside the image are mapped to file offsets the way the Windows loader maps
// the file: the headers at RVA 0, each section at its virtual address, with its raw data
// taken from PointerToRawData rounded down to 512 bytes, SizeOfRawData rounded up to the
// file alignment and capped by the section's virtual size, and the rest of the virtual
// size zero-filled. Images with a section alignment below the page size are mapped flat
// (RVA = file offset).
//
// Every string_view and span handed out points into the bytes given at construction: the
// caller keeps those bytes alive while it uses the reader or anything it returned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/exceptions.h"
#include "velk/util/reader.h"

namespace velk::formats {

// Bytes of the file read through this reader raise PEFormatError when read past the end.
using PEReader = util::BasicReader<PEFormatError>;

// Caps on counts and sizes taken from the file. Real images stay far below each one; a
// file beyond a cap is cut there with a warning.

// The section count is a 16-bit field, and current Windows loaders run images with all
// 65535 sections (a trick to turn analysis tools away), so every header is read: 2.6 MB
// of table at most, each section costing O(1) to map.
inline constexpr size_t MAX_SECTIONS = 65535;
// Import descriptors are an array ended by an all-zero entry; without a cap a file whose
// mapped image is full of non-zero bytes would make us walk megabytes of garbage.
inline constexpr size_t MAX_IMPORT_DESCRIPTORS = 4096;
// Thunks of one DLL: the ordinal space is 16 bits, and no DLL exports more names.
inline constexpr size_t MAX_THUNKS_PER_DLL = 65536;
// Imports over all descriptors (so that 4096 descriptors of 65536 thunks cannot be asked).
inline constexpr size_t MAX_IMPORTS_TOTAL = 1u << 20;
// Exports: the name-ordinal table holds 16-bit indices, so named exports reach at most
// 65536 functions, and an import by ordinal is a 16-bit value too. Caps the declared
// function and name counts, and the symbols returned (names and ordinal-only exports).
inline constexpr size_t MAX_EXPORTS = 65536;
// Base-relocation blocks cover one 4 KiB page each; 65536 blocks map 256 MiB of image.
inline constexpr size_t MAX_RELOCATION_BLOCKS = 65536;
// Bytes of one relocation block: a block covers one 4 KiB page, so even with two entries
// for every byte offset (HIGHADJ pairs) its entries need no more than this.
inline constexpr uint32_t MAX_RELOCATION_BLOCK_SIZE = 8 + 2 * 8192;
// Relocation entries over all blocks.
inline constexpr size_t MAX_RELOCATIONS = 1u << 22;
// Resource trees have three levels (type, name, language); a few more are tolerated, a
// deeper tree is malformed (and usually a cycle).
inline constexpr size_t MAX_RESOURCE_DEPTH = 8;
// Resource entries over the whole tree (directories and leaves).
inline constexpr size_t MAX_RESOURCE_ENTRIES = 16384;
// Bound-import descriptors (plus their forwarder references).
inline constexpr size_t MAX_BOUND_IMPORTS = 4096;
// Longest DLL, import, export or forwarder name we read; the loader has no limit, but a
// longer name is garbage and reading it would only cost time.
inline constexpr size_t MAX_NAME_LENGTH = 4096;
// TLS callbacks: the array is ended by a zero pointer; real images have a handful.
inline constexpr size_t MAX_TLS_CALLBACKS = 1024;
// Entries of the exception directory's function table (one per non-leaf function of an
// amd64 image; 12 bytes each, so this is 12 MiB of table).
inline constexpr size_t MAX_RUNTIME_FUNCTIONS = 1u << 20;
// Warnings kept per walk; a broken file can otherwise produce one per entry.
inline constexpr size_t MAX_WARNINGS = 64;

// IMAGE_FILE_MACHINE_* values (winnt.h).
inline constexpr uint16_t IMAGE_FILE_MACHINE_UNKNOWN = 0x0;
inline constexpr uint16_t IMAGE_FILE_MACHINE_I386 = 0x14c;
inline constexpr uint16_t IMAGE_FILE_MACHINE_ARM = 0x1c0;
inline constexpr uint16_t IMAGE_FILE_MACHINE_ARMNT = 0x1c4;
inline constexpr uint16_t IMAGE_FILE_MACHINE_IA64 = 0x200;
inline constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr uint16_t IMAGE_FILE_MACHINE_ARM64 = 0xaa64;

// The symbolic name of a machine value ("IMAGE_FILE_MACHINE_I386"), or nullopt for a
// value winnt.h does not name.
std::optional<std::string_view> machine_name(uint16_t machine);

// Data directory indices.
enum DirectoryEntry : size_t {
  IMAGE_DIRECTORY_ENTRY_EXPORT = 0,
  IMAGE_DIRECTORY_ENTRY_IMPORT = 1,
  IMAGE_DIRECTORY_ENTRY_RESOURCE = 2,
  IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3,
  IMAGE_DIRECTORY_ENTRY_SECURITY = 4,
  IMAGE_DIRECTORY_ENTRY_BASERELOC = 5,
  IMAGE_DIRECTORY_ENTRY_DEBUG = 6,
  IMAGE_DIRECTORY_ENTRY_ARCHITECTURE = 7,
  IMAGE_DIRECTORY_ENTRY_GLOBALPTR = 8,
  IMAGE_DIRECTORY_ENTRY_TLS = 9,
  IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG = 10,
  IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT = 11,
  IMAGE_DIRECTORY_ENTRY_IAT = 12,
  IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT = 13,
  IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR = 14,
  IMAGE_NUMBEROF_DIRECTORY_ENTRIES = 16,
};

// Section characteristics used by callers.
inline constexpr uint32_t IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr uint32_t IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
inline constexpr uint32_t IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr uint32_t IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr uint32_t IMAGE_SCN_MEM_SHARED = 0x10000000;
inline constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

inline constexpr uint16_t IMAGE_FILE_DLL = 0x2000;
inline constexpr uint16_t OPTIONAL_HEADER_MAGIC_PE32 = 0x10b;
inline constexpr uint16_t OPTIONAL_HEADER_MAGIC_PE32_PLUS = 0x20b;

struct DataDirectory {
  uint32_t virtual_address = 0;
  uint32_t size = 0;
};

struct DosHeader {
  uint16_t e_magic = 0;
  uint32_t e_lfanew = 0;
};

struct FileHeader {
  uint16_t machine = 0;
  uint16_t number_of_sections = 0;
  uint32_t time_date_stamp = 0;
  uint32_t pointer_to_symbol_table = 0;
  uint32_t number_of_symbols = 0;
  uint16_t size_of_optional_header = 0;
  uint16_t characteristics = 0;
};

struct OptionalHeader {
  uint16_t magic = 0;
  uint8_t major_linker_version = 0;
  uint8_t minor_linker_version = 0;
  uint32_t size_of_code = 0;
  uint32_t address_of_entry_point = 0;
  uint32_t base_of_code = 0;
  uint64_t image_base = 0;
  uint32_t section_alignment = 0;
  uint32_t file_alignment = 0;
  uint16_t major_operating_system_version = 0;
  uint16_t minor_operating_system_version = 0;
  uint16_t major_subsystem_version = 0;
  uint16_t minor_subsystem_version = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint32_t checksum = 0;
  uint16_t subsystem = 0;
  uint16_t dll_characteristics = 0;
  uint64_t size_of_stack_reserve = 0;
  uint64_t size_of_heap_reserve = 0;
  uint32_t number_of_rva_and_sizes = 0;
  // Entries past number_of_rva_and_sizes (or past 16) are zero.
  std::array<DataDirectory, IMAGE_NUMBEROF_DIRECTORY_ENTRIES> data_directories{};
};

struct Section {
  // The name field as stored: 8 bytes, NUL-padded (may hold any byte).
  std::array<uint8_t, 8> raw_name{};
  uint32_t virtual_size = 0;
  uint32_t virtual_address = 0;
  uint32_t size_of_raw_data = 0;
  uint32_t pointer_to_raw_data = 0;
  uint32_t characteristics = 0;
  // Index in the section table.
  size_t index = 0;

  // Where the loader maps it (see the file comment): [map_rva, map_rva + map_size) in the
  // image, of which the first raw_size bytes come from the file at raw_offset and the rest
  // are zero. raw_size is already clipped to the end of the file.
  uint32_t map_rva = 0;
  uint32_t map_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;

  // The name up to its first NUL (raw bytes, not necessarily ASCII).
  std::string_view name() const;
  bool contains_rva(uint32_t rva) const { return rva >= map_rva && rva - map_rva < map_size; }
};

struct ImportEntry {
  bool by_ordinal = false;
  uint16_t ordinal = 0;  // set when by_ordinal
  uint16_t hint = 0;     // set for imports by name
  std::string_view name;  // raw name (empty for ordinal imports)
  // Virtual address (image base + RVA) of the import's slot in the import address table.
  uint64_t address = 0;
  uint32_t slot_rva = 0;
  // The thunk read for the import (from the lookup table when there is one).
  uint64_t thunk = 0;
  // The value stored in the slot of the address table on disk (a bound address when the
  // image is bound, else usually the same as `thunk`).
  uint64_t bound = 0;
};

struct ImportDescriptor {
  std::string_view dll;  // raw DLL name
  uint32_t name_rva = 0;
  uint32_t original_first_thunk = 0;  // lookup table (INT); 0 when absent
  uint32_t first_thunk = 0;           // address table (IAT)
  uint32_t time_date_stamp = 0;
  uint32_t forwarder_chain = 0;
  // Delay-load descriptors only: attributes and the module-handle slot.
  bool delay_load = false;
  uint32_t attributes = 0;
  uint32_t module_handle_rva = 0;
  std::vector<ImportEntry> imports;
};

struct BoundForwarderRef {
  uint32_t time_date_stamp = 0;
  std::string_view module;
};
struct BoundImport {
  uint32_t time_date_stamp = 0;
  std::string_view module;
  std::vector<BoundForwarderRef> forwarder_refs;
};

struct ExportSymbol {
  uint32_t ordinal = 0;           // biased by the directory's Base
  uint32_t address = 0;           // RVA of the symbol (or of its forwarder text)
  std::optional<std::string_view> name;       // raw name, none for ordinal-only exports
  std::optional<std::string_view> forwarder;  // raw "DLL.Symbol" text when forwarded
};

struct ExportDirectory {
  uint32_t characteristics = 0;
  uint32_t time_date_stamp = 0;
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
  uint32_t name_rva = 0;
  std::string_view name;  // raw DLL name, empty when unreadable
  uint32_t base = 0;
  uint32_t number_of_functions = 0;
  uint32_t number_of_names = 0;
  uint32_t address_of_functions = 0;
  uint32_t address_of_names = 0;
  uint32_t address_of_name_ordinals = 0;
  // Named symbols in name-table order, then symbols exported by ordinal only in ordinal
  // order; entries with address 0 (holes in the ordinal range) are left out.
  std::vector<ExportSymbol> symbols;
};

// One entry of the exception directory's function table (amd64 RUNTIME_FUNCTION).
struct RuntimeFunction {
  uint32_t begin = 0;        // RVA of the function's first byte
  uint32_t end = 0;          // RVA just past its last byte
  uint32_t unwind_info = 0;  // RVA of its unwind data
};

struct Relocation {
  uint32_t rva = 0;  // page RVA + offset
  uint8_t type = 0;  // IMAGE_REL_BASED_*
};

struct ResourceId {
  bool is_name = false;
  uint32_t id = 0;     // numeric id when !is_name
  std::u16string name;  // name when is_name
};

// One leaf of the resource tree.
struct ResourceEntry {
  std::vector<ResourceId> path;  // usually type, name, language
  uint32_t data_rva = 0;
  uint32_t size = 0;
  uint32_t code_page = 0;
  // File bytes of the data when it can be mapped in full, else empty.
  std::span<const uint8_t> data;
};

struct ClrHeader {
  uint32_t rva = 0;  // location of the header itself (data directory 14)
  uint32_t size = 0;
  uint32_t cb = 0;
  uint16_t major_runtime_version = 0;
  uint16_t minor_runtime_version = 0;
  DataDirectory metadata;
  uint32_t flags = 0;
  uint32_t entry_point_token = 0;
  DataDirectory resources;
  DataDirectory strong_name_signature;
  DataDirectory vtable_fixups;
};

// One region of the image as the loader maps it: the headers or one section.
struct MappedRegion {
  std::string_view name;  // section name up to its first NUL; "" for the headers
  uint32_t rva = 0;
  uint32_t virtual_size = 0;  // bytes of address space, a multiple of the section alignment
  std::span<const uint8_t> raw;  // file-backed bytes at rva; the rest up to virtual_size is zero
  uint32_t characteristics = 0;  // IMAGE_SCN_*; the headers are read-only
  bool is_headers = false;
  bool readable() const { return is_headers || (characteristics & IMAGE_SCN_MEM_READ); }
  bool writable() const { return characteristics & IMAGE_SCN_MEM_WRITE; }
  bool executable() const { return characteristics & IMAGE_SCN_MEM_EXECUTE; }
};

template <typename T>
struct WithWarnings {
  T value;
  std::vector<std::string> warnings;
};

class PE {
 public:
  // Parses the headers and the section table. Throws PEFormatError when the bytes are not
  // a PE image (no "MZ", e_lfanew outside the file, no "PE\0\0", unknown optional-header
  // magic, truncated file header).
  explicit PE(std::span<const uint8_t> data);

  std::span<const uint8_t> data() const { return data_; }
  const DosHeader& dos_header() const { return dos_; }
  const FileHeader& file_header() const { return file_; }
  const OptionalHeader& optional_header() const { return opt_; }
  const std::vector<Section>& sections() const { return sections_; }
  // Problems met while reading the headers (truncated section table, odd alignments).
  const std::vector<std::string>& warnings() const { return warnings_; }

  bool is_pe32_plus() const { return opt_.magic == OPTIONAL_HEADER_MAGIC_PE32_PLUS; }
  bool is_dll() const { return file_.characteristics & IMAGE_FILE_DLL; }
  uint64_t image_base() const { return opt_.image_base; }
  const DataDirectory& directory(size_t index) const { return opt_.data_directories[index]; }
  // The effective alignments the loader uses (a section alignment below the page size
  // makes the image flat; zero or invalid values fall back to the defaults).
  uint32_t section_alignment() const { return section_alignment_; }
  uint32_t file_alignment() const { return file_alignment_; }
  bool is_flat() const { return flat_; }

  // A section's full name: a name field "/N" (N decimal) refers to offset N of the COFF
  // string table that follows the symbol table, as object-file-style long names ("/4" for
  // ".eh_frame") do; any other name, or a reference that cannot be read, is the field itself.
  std::string_view section_name(const Section& section) const;

  // --- address mapping ---
  // The section that maps this RVA (the first in table order when sections overlap).
  const Section* section_for_rva(uint32_t rva) const;
  // The file offset of the byte at this RVA, or nullopt when the byte is not backed by the
  // file (outside every section and the headers, or in a zero-filled tail).
  std::optional<uint64_t> rva_to_offset(uint32_t rva) const;
  // The RVA at which this file offset is mapped, or nullopt when it is not mapped.
  std::optional<uint32_t> offset_to_rva(uint64_t offset) const;
  // True when the RVA lies in the headers or in a section's mapped range.
  bool is_mapped(uint32_t rva) const;
  // Copies the image bytes [rva, rva + out.size()) into out, zero-filling what is mapped
  // but not file-backed. False when some byte is not mapped at all.
  bool read_image(uint32_t rva, std::span<uint8_t> out) const;
  // File-backed bytes [rva, rva + n) as one span, when they are contiguous in the file.
  std::optional<std::span<const uint8_t>> bytes_at_rva(uint32_t rva, size_t n) const;
  // The file-backed bytes from this RVA on, at most n: fewer when the file data of the
  // region that maps it ends sooner, empty when the RVA is not file-backed.
  std::span<const uint8_t> bytes_at_rva_upto(uint32_t rva, size_t n) const;
  // NUL-terminated string at an RVA, at most max_len bytes; nullopt when unmapped. A
  // string in a zero-filled tail is empty.
  std::optional<std::string_view> cstring_at_rva(uint32_t rva, size_t max_len = MAX_NAME_LENGTH) const;
  // The loader's view: the headers first, then every section with a non-empty mapping in
  // table order.
  std::vector<MappedRegion> mapped_regions() const;

  // --- directories, parsed on each call ---
  WithWarnings<std::vector<ImportDescriptor>> imports() const;
  WithWarnings<std::vector<ImportDescriptor>> delay_imports() const;
  WithWarnings<std::vector<BoundImport>> bound_imports() const;
  // nullopt when the image has no export directory (or it cannot be mapped).
  WithWarnings<std::optional<ExportDirectory>> exports() const;
  WithWarnings<std::vector<Relocation>> relocations() const;
  WithWarnings<std::vector<ResourceEntry>> resources() const;
  // Virtual addresses of the TLS callbacks: the zero-ended pointer array named by the
  // AddressOfCallBacks field of the TLS directory (itself a virtual address).
  WithWarnings<std::vector<uint64_t>> tls_callbacks() const;
  // The function table of the exception directory (PE32+ images), up to the first
  // all-zero or unmapped entry.
  WithWarnings<std::vector<RuntimeFunction>> runtime_functions() const;
  // The CLR (.NET) header when data directory 14 points to a readable one.
  std::optional<ClrHeader> clr_header() const;

  // --- overlay ---
  // File offset just past the last byte any section (or the headers) map, and the bytes
  // after it; nullopt / empty when the file ends there.
  std::optional<uint64_t> overlay_offset() const;
  std::span<const uint8_t> overlay() const;

 private:
  // Where one RVA lands: `file_run` file-backed bytes from `offset`, then `zero_run` zero
  // bytes, all within one region (the headers or one section).
  struct Landing {
    uint64_t offset = 0;
    uint64_t file_run = 0;
    uint64_t zero_run = 0;
  };
  std::optional<Landing> land(uint32_t rva) const;
  void parse_sections(size_t table_offset);
  void build_lookup();
  const Section* find_section(uint32_t rva) const;
  uint32_t headers_map_size() const;
  void add_warning(std::string text);

  std::span<const uint8_t> data_;
  PEReader reader_;
  DosHeader dos_;
  FileHeader file_;
  OptionalHeader opt_;
  std::vector<Section> sections_;
  // Disjoint mapped ranges in address order, each with the section that maps it.
  struct Interval {
    uint64_t start;
    uint64_t end;
    uint32_t index;
  };
  std::vector<Interval> lookup_;
  std::vector<std::string> warnings_;
  uint32_t section_alignment_ = 0x1000;
  uint32_t file_alignment_ = 0x200;
  bool flat_ = false;
  uint32_t header_map_ = 0;
};

}  // namespace velk::formats
