// A reader of .NET (ECMA-335) metadata over the bytes of a PE file: the CLR header, the
// metadata root with its version string and stream headers, the heaps (#Strings, #US,
// #Blob, #GUID), the tables of the "#~" and "#-" streams with their simple and coded
// indexes, the runs of fields and methods a type owns, and method bodies (tiny or fat
// header, code bytes, exception sections).
//
// Construction reads the headers and locates every table (O(tables + streams)); rows are
// decoded on request straight from the file's bytes, so a table of a million rows costs no
// allocation. A damaged piece never ends the reading of the rest: a stream past the end of
// the metadata is cut or dropped, a table whose rows overrun the stream keeps the rows that
// fit, an unknown table stops the reading of the tables after it, and an index that names
// no row (null, out of range, an unused tag) resolves to an empty reference. What went
// wrong is kept in warnings().
//
// Method bodies are handed out as their parsed header and a span over their code bytes, so
// an instruction decoder takes the span and offsets from its first byte.
//
// Every string_view and span handed out points into the bytes given at construction.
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
#include "velk/formats/pe.h"
#include "velk/util/reader.h"

namespace velk::formats::dotnet {

// Caps on what the file states. Real assemblies stay far below each one.

// Stream headers of the metadata root: compilers write five or six; obfuscators add a few
// fake ones. The count field is 16 bits, and each header is at least 8 bytes.
inline constexpr size_t MAX_STREAMS = 256;
// A stream name is at most 32 bytes with its NUL.
inline constexpr size_t MAX_STREAM_NAME = 32;
// The version string is at most 255 bytes with its NUL.
inline constexpr size_t MAX_VERSION_LENGTH = 255;
// Row ids are 24 bits in a token, so no table can have more rows that code refers to.
inline constexpr uint32_t MAX_ROWS = 0xFFFFFF;
// Longest #Strings entry read: identifiers of real assemblies are far shorter (the longest
// name in Mono's 4.5 framework assemblies has a few hundred bytes). The cap keeps a heap
// without NUL bytes from costing a scan of the whole heap per lookup.
inline constexpr size_t MAX_STRING_LENGTH = 16384;
// Levels of nesting followed when naming a nested type (or a type reference scoped by
// another type reference); real code nests a few levels. Also ends cyclic chains.
inline constexpr size_t MAX_NESTING_DEPTH = 64;
// Extra sections of one method body: compilers write one exception-handling section.
inline constexpr size_t MAX_BODY_SECTIONS = 16;

// Table numbers (ECMA-335 II.22).
enum Table : uint8_t {
  TABLE_MODULE = 0x00,
  TABLE_TYPEREF = 0x01,
  TABLE_TYPEDEF = 0x02,
  TABLE_FIELDPTR = 0x03,
  TABLE_FIELD = 0x04,
  TABLE_METHODPTR = 0x05,
  TABLE_METHODDEF = 0x06,
  TABLE_PARAMPTR = 0x07,
  TABLE_PARAM = 0x08,
  TABLE_INTERFACEIMPL = 0x09,
  TABLE_MEMBERREF = 0x0A,
  TABLE_CONSTANT = 0x0B,
  TABLE_CUSTOMATTRIBUTE = 0x0C,
  TABLE_FIELDMARSHAL = 0x0D,
  TABLE_DECLSECURITY = 0x0E,
  TABLE_CLASSLAYOUT = 0x0F,
  TABLE_FIELDLAYOUT = 0x10,
  TABLE_STANDALONESIG = 0x11,
  TABLE_EVENTMAP = 0x12,
  TABLE_EVENTPTR = 0x13,
  TABLE_EVENT = 0x14,
  TABLE_PROPERTYMAP = 0x15,
  TABLE_PROPERTYPTR = 0x16,
  TABLE_PROPERTY = 0x17,
  TABLE_METHODSEMANTICS = 0x18,
  TABLE_METHODIMPL = 0x19,
  TABLE_MODULEREF = 0x1A,
  TABLE_TYPESPEC = 0x1B,
  TABLE_IMPLMAP = 0x1C,
  TABLE_FIELDRVA = 0x1D,
  TABLE_ENCLOG = 0x1E,
  TABLE_ENCMAP = 0x1F,
  TABLE_ASSEMBLY = 0x20,
  TABLE_ASSEMBLYPROCESSOR = 0x21,
  TABLE_ASSEMBLYOS = 0x22,
  TABLE_ASSEMBLYREF = 0x23,
  TABLE_ASSEMBLYREFPROCESSOR = 0x24,
  TABLE_ASSEMBLYREFOS = 0x25,
  TABLE_FILE = 0x26,
  TABLE_EXPORTEDTYPE = 0x27,
  TABLE_MANIFESTRESOURCE = 0x28,
  TABLE_NESTEDCLASS = 0x29,
  TABLE_GENERICPARAM = 0x2A,
  TABLE_METHODSPEC = 0x2B,
  TABLE_GENERICPARAMCONSTRAINT = 0x2C,
  // Portable PDB tables, only so that their rows can be skipped.
  TABLE_DOCUMENT = 0x30,
  TABLE_METHODDEBUGINFORMATION = 0x31,
  TABLE_LOCALSCOPE = 0x32,
  TABLE_LOCALVARIABLE = 0x33,
  TABLE_LOCALCONSTANT = 0x34,
  TABLE_IMPORTSCOPE = 0x35,
  TABLE_STATEMACHINEMETHOD = 0x36,
  TABLE_CUSTOMDEBUGINFORMATION = 0x37,
};
inline constexpr size_t TABLE_COUNT = 64;
// The table byte of a user-string token (no table: the row id is a #US offset).
inline constexpr uint8_t TOKEN_USER_STRING = 0x70;

// The table's name ("TypeDef"), or nullopt for a number with no known schema.
std::optional<std::string_view> table_name(uint8_t table);

// CLR header flags.
inline constexpr uint32_t COMIMAGE_FLAGS_ILONLY = 0x1;
inline constexpr uint32_t COMIMAGE_FLAGS_32BITREQUIRED = 0x2;
inline constexpr uint32_t COMIMAGE_FLAGS_NATIVE_ENTRYPOINT = 0x10;
inline constexpr uint32_t COMIMAGE_FLAGS_32BITPREFERRED = 0x20000;

// Heap-size flags of the tables stream.
inline constexpr uint8_t HEAP_STRINGS_WIDE = 0x01;
inline constexpr uint8_t HEAP_GUID_WIDE = 0x02;
inline constexpr uint8_t HEAP_BLOB_WIDE = 0x04;
inline constexpr uint8_t HEAP_EXTRA_DATA = 0x40;

// Flag bits used by callers.
inline constexpr uint16_t METHOD_ABSTRACT = 0x0400;
inline constexpr uint16_t METHOD_PINVOKE_IMPL = 0x2000;
inline constexpr uint16_t METHOD_IMPL_CODE_TYPE_MASK = 0x3;
inline constexpr uint16_t METHOD_IMPL_IL = 0x0;
inline constexpr uint16_t METHOD_IMPL_NATIVE = 0x1;
inline constexpr uint16_t METHOD_IMPL_UNMANAGED = 0x4;
inline constexpr uint16_t SEMANTICS_SETTER = 0x1;
inline constexpr uint16_t SEMANTICS_GETTER = 0x2;
inline constexpr uint16_t SEMANTICS_OTHER = 0x4;
inline constexpr uint16_t SEMANTICS_ADD_ON = 0x8;
inline constexpr uint16_t SEMANTICS_REMOVE_ON = 0x10;
inline constexpr uint16_t SEMANTICS_FIRE = 0x20;

// Column kinds of the table schemas.
enum class ColumnKind : uint8_t {
  U8,
  U16,
  U32,
  STRING,  // #Strings offset
  GUID,    // #GUID entry number (1-based)
  BLOB,    // #Blob offset
  INDEX,   // simple index into one table
  CODED,   // coded index over several tables
};

// Coded index kinds (ECMA-335 II.24.2.6).
enum class Coded : uint8_t {
  TYPE_DEF_OR_REF,
  HAS_CONSTANT,
  HAS_CUSTOM_ATTRIBUTE,
  HAS_FIELD_MARSHAL,
  HAS_DECL_SECURITY,
  MEMBER_REF_PARENT,
  HAS_SEMANTICS,
  METHOD_DEF_OR_REF,
  MEMBER_FORWARDED,
  IMPLEMENTATION,
  CUSTOM_ATTRIBUTE_TYPE,
  RESOLUTION_SCOPE,
  TYPE_OR_METHOD_DEF,
  HAS_CUSTOM_DEBUG_INFORMATION,
};

struct Column {
  std::string_view name;
  ColumnKind kind;
  uint8_t target = 0;  // table of an INDEX, Coded of a CODED
};

// The schema of a table: its name and columns in order; empty for unknown numbers.
struct Schema {
  std::string_view name;
  std::vector<Column> columns;
};
const Schema& schema(uint8_t table);

// A resolved index: the table it names (none for an unused tag of a coded index), the row
// id as stored, and whether that row exists.
struct Ref {
  static constexpr uint8_t NO_TABLE = 0xFF;
  uint8_t table = NO_TABLE;
  uint32_t row = 0;
  bool exists = false;

  bool has_table() const { return table != NO_TABLE; }
  uint32_t token() const { return uint32_t{table} << 24 | (row & 0xFFFFFF); }
  bool operator==(const Ref&) const = default;
};

// Columns of the widest table (Assembly, AssemblyRef).
inline constexpr size_t MAX_COLUMNS = 9;

// One table as located in the tables stream.
struct TableInfo {
  uint32_t declared_rows = 0;  // as stated in the stream header
  uint32_t rows = 0;           // rows that lie in the stream (and are at most MAX_ROWS)
  uint32_t row_size = 0;
  size_t offset = 0;           // of the first row, in the tables stream
  std::array<uint8_t, MAX_COLUMNS> column_offset{};
  std::array<uint8_t, MAX_COLUMNS> column_size{};
};

struct StreamHeader {
  std::string_view name;
  uint32_t offset = 0;  // from the metadata root
  uint32_t size = 0;    // as stated
  std::span<const uint8_t> data;  // the bytes that lie in the metadata
};

// The rows the Parts of the program read, decoded with strings and references resolved.
struct ModuleRow {
  std::string_view name;
};
struct TypeRefRow {
  Ref resolution_scope;
  std::string_view name;
  std::string_view namespace_;
};
struct TypeDefRow {
  uint32_t flags = 0;
  std::string_view name;
  std::string_view namespace_;
  Ref extends;
  uint32_t field_list = 0;   // raw list start (a Field or FieldPtr row id)
  uint32_t method_list = 0;  // raw list start (a MethodDef or MethodPtr row id)
};
struct FieldRow {
  uint16_t flags = 0;
  std::string_view name;
  std::span<const uint8_t> signature;
};
struct MethodDefRow {
  uint32_t rva = 0;
  uint16_t impl_flags = 0;
  uint16_t flags = 0;
  std::string_view name;
  std::span<const uint8_t> signature;
  uint32_t param_list = 0;
};
struct MemberRefRow {
  Ref class_;
  std::string_view name;
  std::span<const uint8_t> signature;
};
struct PropertyRow {
  uint16_t flags = 0;
  std::string_view name;
};
struct EventRow {
  uint16_t flags = 0;
  std::string_view name;
  Ref event_type;
};
struct MethodSemanticsRow {
  uint16_t semantics = 0;
  Ref method;
  Ref association;
};
struct ModuleRefRow {
  std::string_view name;
};
struct ImplMapRow {
  uint16_t mapping_flags = 0;
  Ref member_forwarded;
  std::string_view import_name;
  Ref import_scope;
};
struct NestedClassRow {
  Ref nested_class;
  Ref enclosing_class;
};
struct MethodSpecRow {
  Ref method;
  std::span<const uint8_t> instantiation;
};
struct ManifestResourceRow {
  uint32_t offset = 0;
  uint32_t flags = 0;
  std::string_view name;
  Ref implementation;
};
struct AssemblyRow {
  uint16_t major_version = 0, minor_version = 0, build_number = 0, revision_number = 0;
  uint32_t flags = 0;
  std::string_view name;
  std::string_view culture;
};
struct AssemblyRefRow {
  uint16_t major_version = 0, minor_version = 0, build_number = 0, revision_number = 0;
  uint32_t flags = 0;
  std::string_view name;
  std::string_view culture;
};

// One exception-handling clause of a method body.
struct ExceptionClause {
  uint32_t flags = 0;  // 0 catch, 1 filter, 2 finally, 4 fault
  uint32_t try_offset = 0, try_length = 0;
  uint32_t handler_offset = 0, handler_length = 0;
  uint32_t class_token_or_filter_offset = 0;
};

// A method body (ECMA-335 II.25.4).
struct MethodBody {
  uint64_t offset = 0;  // file offset of the header
  uint32_t rva = 0;     // of the header
  bool fat = false;
  uint8_t header_size = 0;  // 1 (tiny) or 4 * Size (fat)
  uint16_t flags = 0;       // fat header flags (low 12 bits)
  uint16_t max_stack = 8;
  uint32_t code_size = 0;
  uint32_t local_var_sig_token = 0;
  std::span<const uint8_t> code;  // the CIL bytes; offsets count from code[0]
  uint64_t code_offset = 0;       // file offset of code[0]
  std::vector<ExceptionClause> clauses;
};

// The #US entry at an offset: absent (no heap, offset outside it), undecodable (with the
// reason), or the text as UTF-8.
struct UserString {
  enum class State : uint8_t { ABSENT, INVALID, OK } state = State::ABSENT;
  std::string text;   // UTF-8 when OK
  std::string error;  // when INVALID
};

using Guid = std::array<uint8_t, 16>;

}  // namespace velk::formats::dotnet

namespace velk::formats {

// A PE file read as a .NET assembly. A PE file without CLR header (or whose metadata cannot
// be located) is still a valid object: has_clr_header() / has_metadata() tell, and every
// table then has no rows.
class DotnetFile {
 public:
  // Parses the PE headers and the .NET metadata. Throws PEFormatError when the bytes are
  // not a PE image; never for damaged metadata.
  explicit DotnetFile(std::span<const uint8_t> data);

  const PE& pe() const { return pe_; }
  std::span<const uint8_t> data() const { return pe_.data(); }
  bool is_pe32_plus() const { return pe_.is_pe32_plus(); }
  // Problems met while reading the metadata.
  const std::vector<std::string>& warnings() const { return warnings_; }

  // --- CLR header and metadata root ---
  bool has_clr_header() const { return clr_.has_value(); }
  const std::optional<ClrHeader>& clr_header() const { return clr_; }
  uint32_t clr_flags() const { return clr_ ? clr_->flags : 0; }
  // The entry point token (or native RVA when COMIMAGE_FLAGS_NATIVE_ENTRYPOINT is set).
  uint32_t entry_point() const { return clr_ ? clr_->entry_point_token : 0; }
  // True when the metadata root was read ("BSJB" and its stream headers).
  bool has_metadata() const { return !metadata_.empty(); }
  // True when a tables stream ("#~" or "#-") was found.
  bool has_tables() const { return has_tables_; }
  // The version string as stored, with its NUL padding removed.
  std::string_view version_string() const { return version_; }
  uint16_t metadata_major_version() const { return md_major_; }
  uint16_t metadata_minor_version() const { return md_minor_; }
  const std::vector<dotnet::StreamHeader>& streams() const { return streams_; }
  // The tables stream's header fields.
  uint8_t tables_major_version() const { return tables_major_; }
  uint8_t tables_minor_version() const { return tables_minor_; }
  uint8_t heap_sizes() const { return heap_sizes_; }
  uint64_t valid_mask() const { return valid_; }
  uint64_t sorted_mask() const { return sorted_; }
  // True for the uncompressed "#-" form, whose runs may go through Ptr tables.
  bool is_uncompressed_tables() const { return uncompressed_; }

  // --- heaps ---
  // The #Strings entry at an offset; empty when the offset lies outside the heap. Cut at
  // its first NUL, at the end of the heap or after MAX_STRING_LENGTH bytes.
  std::string_view string(uint32_t offset) const;
  // False when the offset lies outside the heap (0 is the empty string).
  bool string_exists(uint32_t offset) const { return offset == 0 || offset < strings_.size(); }
  // The #Blob entry at an offset; nullopt when the offset or the entry lies outside the
  // heap or its length is malformed. Offset 0 is the empty blob.
  std::optional<std::span<const uint8_t>> blob(uint32_t offset) const;
  // The #GUID entry of a 1-based number; nullopt for 0 or a number past the heap.
  std::optional<dotnet::Guid> guid(uint32_t index) const;
  bool has_user_strings() const { return has_us_; }
  // The #US entry at an offset (the row id of a 0x70 token).
  dotnet::UserString user_string(uint32_t offset) const;
  std::span<const uint8_t> strings_heap() const { return strings_; }
  std::span<const uint8_t> user_strings_heap() const { return us_; }
  std::span<const uint8_t> blob_heap() const { return blobs_; }
  std::span<const uint8_t> guid_heap() const { return guids_; }

  // --- tables ---
  bool has_table(uint8_t table) const { return table < dotnet::TABLE_COUNT && tables_[table].rows > 0; }
  uint32_t row_count(uint8_t table) const { return table < dotnet::TABLE_COUNT ? tables_[table].rows : 0; }
  const dotnet::TableInfo& table_info(uint8_t table) const { return tables_[table]; }
  // Whether the row exists (row ids count from 1).
  bool row_exists(uint8_t table, uint32_t row) const { return row >= 1 && row <= row_count(table); }
  // The raw value of a cell; 0 for a row or column that does not exist.
  uint32_t cell(uint8_t table, uint32_t row, size_t column) const;
  // A cell that holds a simple or coded index, resolved.
  dotnet::Ref ref(uint8_t table, uint32_t row, size_t column) const;
  // A reference to the row of a table (exists when the row does).
  dotnet::Ref ref_to(uint8_t table, uint32_t row) const { return {table, row, row_exists(table, row)}; }
  // The token's row, resolved (table byte = table number).
  dotnet::Ref resolve_token(uint32_t token) const;

  std::optional<dotnet::ModuleRow> module(uint32_t row) const;
  std::optional<dotnet::TypeRefRow> type_ref(uint32_t row) const;
  std::optional<dotnet::TypeDefRow> type_def(uint32_t row) const;
  std::optional<dotnet::FieldRow> field(uint32_t row) const;
  std::optional<dotnet::MethodDefRow> method_def(uint32_t row) const;
  std::optional<dotnet::MemberRefRow> member_ref(uint32_t row) const;
  std::optional<dotnet::PropertyRow> property(uint32_t row) const;
  std::optional<dotnet::EventRow> event(uint32_t row) const;
  std::optional<dotnet::MethodSemanticsRow> method_semantics(uint32_t row) const;
  std::optional<dotnet::ModuleRefRow> module_ref(uint32_t row) const;
  std::optional<dotnet::ImplMapRow> impl_map(uint32_t row) const;
  std::optional<dotnet::NestedClassRow> nested_class(uint32_t row) const;
  std::optional<dotnet::MethodSpecRow> method_spec(uint32_t row) const;
  std::optional<dotnet::ManifestResourceRow> manifest_resource(uint32_t row) const;
  std::optional<dotnet::AssemblyRow> assembly(uint32_t row) const;
  std::optional<dotnet::AssemblyRefRow> assembly_ref(uint32_t row) const;

  // The Field rows (MethodDef rows) a TypeDef row owns, in order: from its list start up to
  // the next type's list start, clamped to the table, through FieldPtr (MethodPtr) when that
  // table is present. Each entry names the table and row; entries whose row does not exist
  // are kept with exists = false.
  std::vector<dotnet::Ref> field_run(uint32_t type_def_row) const;
  std::vector<dotnet::Ref> method_run(uint32_t type_def_row) const;

  // --- addresses ---
  std::optional<uint64_t> rva_to_offset(uint32_t rva) const { return pe_.rva_to_offset(rva); }
  std::optional<uint32_t> offset_to_rva(uint64_t offset) const { return pe_.offset_to_rva(offset); }
  // The file-backed bytes [rva, rva + n), when all of them are.
  std::optional<std::span<const uint8_t>> bytes_at_rva(uint32_t rva, size_t n) const { return pe_.bytes_at_rva(rva, n); }

  // The method body at an RVA. Throws ParseError with the reason when the bytes there are
  // no valid body (unknown header kind, code or sections past the file).
  dotnet::MethodBody method_body(uint32_t rva) const;

 private:
  void read_metadata();
  void read_streams(util::Reader& root);
  void read_tables(std::span<const uint8_t> stream);
  void compute_run_starts();
  std::vector<dotnet::Ref> run(uint32_t owner_row, const std::vector<uint32_t>& starts, uint32_t end, uint8_t owned,
                               uint8_t ptr) const;
  void warn(std::string text);

  PE pe_;
  std::optional<ClrHeader> clr_;
  std::span<const uint8_t> metadata_;
  std::string_view version_;
  uint16_t md_major_ = 0, md_minor_ = 0;
  std::vector<dotnet::StreamHeader> streams_;
  std::span<const uint8_t> strings_, us_, blobs_, guids_, table_stream_;
  bool has_us_ = false;
  bool has_tables_ = false;
  bool uncompressed_ = false;
  uint8_t tables_major_ = 0, tables_minor_ = 0, heap_sizes_ = 0;
  uint64_t valid_ = 0, sorted_ = 0;
  std::array<dotnet::TableInfo, dotnet::TABLE_COUNT> tables_{};
  std::array<uint8_t, 14> coded_size_{};
  // Where the field and method runs of each TypeDef row start (index row - 1), and where
  // the last one ends: the list columns clamped to the listed table and made
  // non-decreasing, so that runs never overlap and all of them together list each row at
  // most once, whatever the file states.
  std::vector<uint32_t> field_starts_, method_starts_;
  uint32_t field_end_ = 1, method_end_ = 1;
  std::vector<std::string> warnings_;
};

}  // namespace velk::formats

namespace velk::formats::dotnet {

// A compressed unsigned integer (ECMA-335 II.23.2) at the reader's cursor; ParseError for
// a first byte 111xxxxx or a value past the end.
uint32_t compressed_uint_at(util::Reader& r);

// Decodes every cell of every table (strings, blobs, GUIDs and references resolved) and
// walks every #US entry: what a full read of the metadata costs, for checks and
// measurements. Answers the number of cells and entries visited, and a sum over what they
// decoded to (string and blob lengths, references that exist, plain values).
struct DecodeCount {
  size_t cells = 0;
  size_t sum = 0;
};
DecodeCount decode_all(const DotnetFile& file);

}  // namespace velk::formats::dotnet
