/*
 * Reads the CLI metadata of a PE file and answers lookups into it. The constructor finds the
 * metadata root through the CLR header, read_streams splits it into named streams, and read_tables
 * works out each table's row size and start from the declared row counts and heap-size flags;
 * compute_run_starts then fixes the field and method runs of every TypeDef. Problems found while
 * reading become warnings (at most MAX_WARNINGS), and reading keeps what it had when it stopped;
 * method_body instead throws ParseError. Cells are read on demand from the tables stream by cell()
 * and ref(), which the typed row accessors, run() and decode_all build on.
 */
#include "velk/formats/dotnet.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace velk::formats::dotnet {

namespace {

using K = ColumnKind;

// Column builders: idx keeps the target table, and coded keeps its Coded value as the position of
// its entry in coded_infos().
Column u8(std::string_view n) { return {n, K::U8}; }
Column u16(std::string_view n) { return {n, K::U16}; }
Column u32(std::string_view n) { return {n, K::U32}; }
Column str(std::string_view n) { return {n, K::STRING}; }
Column guid(std::string_view n) { return {n, K::GUID}; }
Column blob(std::string_view n) { return {n, K::BLOB}; }
Column idx(std::string_view n, uint8_t t) { return {n, K::INDEX, t}; }
Column coded(std::string_view n, Coded c) { return {n, K::CODED, static_cast<uint8_t>(c)}; }

// The order of each schema's columns is the order of the fields in a row, and cell() and the typed
// accessors address them by that position; table ids left unassigned keep an empty schema, which
// read_tables and table_name treat as unknown.
std::array<Schema, TABLE_COUNT> make_schemas() {
  std::array<Schema, TABLE_COUNT> s{};
  s[TABLE_MODULE] = {"Module", {u16("Generation"), str("Name"), guid("Mvid"), guid("EncId"), guid("EncBaseId")}};
  s[TABLE_TYPEREF] = {"TypeRef", {coded("ResolutionScope", Coded::RESOLUTION_SCOPE), str("TypeName"),
                                  str("TypeNamespace")}};
  // FieldList and MethodList are columns 4 and 5, the numbers compute_run_starts passes to cell().
  s[TABLE_TYPEDEF] = {"TypeDef", {u32("Flags"), str("TypeName"), str("TypeNamespace"),
                                  coded("Extends", Coded::TYPE_DEF_OR_REF), idx("FieldList", TABLE_FIELD),
                                  idx("MethodList", TABLE_METHODDEF)}};
  s[TABLE_FIELDPTR] = {"FieldPtr", {idx("Field", TABLE_FIELD)}};
  s[TABLE_FIELD] = {"Field", {u16("Flags"), str("Name"), blob("Signature")}};
  s[TABLE_METHODPTR] = {"MethodPtr", {idx("Method", TABLE_METHODDEF)}};
  // Column 0, RVA, is the value method_body takes to find the body.
  s[TABLE_METHODDEF] = {"MethodDef", {u32("RVA"), u16("ImplFlags"), u16("Flags"), str("Name"), blob("Signature"),
                                      idx("ParamList", TABLE_PARAM)}};
  s[TABLE_PARAMPTR] = {"ParamPtr", {idx("Param", TABLE_PARAM)}};
  s[TABLE_PARAM] = {"Param", {u16("Flags"), u16("Sequence"), str("Name")}};
  s[TABLE_INTERFACEIMPL] = {"InterfaceImpl", {idx("Class", TABLE_TYPEDEF), coded("Interface", Coded::TYPE_DEF_OR_REF)}};
  s[TABLE_MEMBERREF] = {"MemberRef", {coded("Class", Coded::MEMBER_REF_PARENT), str("Name"), blob("Signature")}};
  // Type and Padding are one byte each, so a Constant row begins with two bytes before its coded
  // Parent.
  s[TABLE_CONSTANT] = {"Constant", {u8("Type"), u8("Padding"), coded("Parent", Coded::HAS_CONSTANT), blob("Value")}};
  s[TABLE_CUSTOMATTRIBUTE] = {"CustomAttribute", {coded("Parent", Coded::HAS_CUSTOM_ATTRIBUTE),
                                                  coded("Type", Coded::CUSTOM_ATTRIBUTE_TYPE), blob("Value")}};
  s[TABLE_FIELDMARSHAL] = {"FieldMarshal", {coded("Parent", Coded::HAS_FIELD_MARSHAL), blob("NativeType")}};
  s[TABLE_DECLSECURITY] = {"DeclSecurity", {u16("Action"), coded("Parent", Coded::HAS_DECL_SECURITY),
                                            blob("PermissionSet")}};
  s[TABLE_CLASSLAYOUT] = {"ClassLayout", {u16("PackingSize"), u32("ClassSize"), idx("Parent", TABLE_TYPEDEF)}};
  s[TABLE_FIELDLAYOUT] = {"FieldLayout", {u32("Offset"), idx("Field", TABLE_FIELD)}};
  s[TABLE_STANDALONESIG] = {"StandAloneSig", {blob("Signature")}};
  s[TABLE_EVENTMAP] = {"EventMap", {idx("Parent", TABLE_TYPEDEF), idx("EventList", TABLE_EVENT)}};
  s[TABLE_EVENTPTR] = {"EventPtr", {idx("Event", TABLE_EVENT)}};
  s[TABLE_EVENT] = {"Event", {u16("EventFlags"), str("Name"), coded("EventType", Coded::TYPE_DEF_OR_REF)}};
  s[TABLE_PROPERTYMAP] = {"PropertyMap", {idx("Parent", TABLE_TYPEDEF), idx("PropertyList", TABLE_PROPERTY)}};
  s[TABLE_PROPERTYPTR] = {"PropertyPtr", {idx("Property", TABLE_PROPERTY)}};
  s[TABLE_PROPERTY] = {"Property", {u16("Flags"), str("Name"), blob("Type")}};
  s[TABLE_METHODSEMANTICS] = {"MethodSemantics", {u16("Semantics"), idx("Method", TABLE_METHODDEF),
                                                  coded("Association", Coded::HAS_SEMANTICS)}};
  s[TABLE_METHODIMPL] = {"MethodImpl", {idx("Class", TABLE_TYPEDEF), coded("MethodBody", Coded::METHOD_DEF_OR_REF),
                                        coded("MethodDeclaration", Coded::METHOD_DEF_OR_REF)}};
  s[TABLE_MODULEREF] = {"ModuleRef", {str("Name")}};
  s[TABLE_TYPESPEC] = {"TypeSpec", {blob("Signature")}};
  s[TABLE_IMPLMAP] = {"ImplMap", {u16("MappingFlags"), coded("MemberForwarded", Coded::MEMBER_FORWARDED),
                                  str("ImportName"), idx("ImportScope", TABLE_MODULEREF)}};
  s[TABLE_FIELDRVA] = {"FieldRVA", {u32("RVA"), idx("Field", TABLE_FIELD)}};
  s[TABLE_ENCLOG] = {"EncLog", {u32("Token"), u32("FuncCode")}};
  s[TABLE_ENCMAP] = {"EncMap", {u32("Token")}};
  // assembly() skips HashAlgId (0) and PublicKey (6) and reads Name and Culture as columns 7 and
  // 8.
  s[TABLE_ASSEMBLY] = {"Assembly", {u32("HashAlgId"), u16("MajorVersion"), u16("MinorVersion"), u16("BuildNumber"),
                                    u16("RevisionNumber"), u32("Flags"), blob("PublicKey"), str("Name"),
                                    str("Culture")}};
  s[TABLE_ASSEMBLYPROCESSOR] = {"AssemblyProcessor", {u32("Processor")}};
  s[TABLE_ASSEMBLYOS] = {"AssemblyOS", {u32("OSPlatformId"), u32("OSMajorVersion"), u32("OSMinorVersion")}};
  // assembly_ref() skips PublicKeyOrToken (5) and HashValue (8) and reads Name and Culture as
  // columns 6 and 7.
  s[TABLE_ASSEMBLYREF] = {"AssemblyRef", {u16("MajorVersion"), u16("MinorVersion"), u16("BuildNumber"),
                                          u16("RevisionNumber"), u32("Flags"), blob("PublicKeyOrToken"),
                                          str("Name"), str("Culture"), blob("HashValue")}};
  s[TABLE_ASSEMBLYREFPROCESSOR] = {"AssemblyRefProcessor", {u32("Processor"), idx("AssemblyRef", TABLE_ASSEMBLYREF)}};
  s[TABLE_ASSEMBLYREFOS] = {"AssemblyRefOS", {u32("OSPlatformId"), u32("OSMajorVersion"), u32("OSMinorVersion"),
                                              idx("AssemblyRef", TABLE_ASSEMBLYREF)}};
  s[TABLE_FILE] = {"File", {u32("Flags"), str("Name"), blob("HashValue")}};
  s[TABLE_EXPORTEDTYPE] = {"ExportedType", {u32("Flags"), u32("TypeDefId"), str("TypeName"), str("TypeNamespace"),
                                            coded("Implementation", Coded::IMPLEMENTATION)}};
  s[TABLE_MANIFESTRESOURCE] = {"ManifestResource", {u32("Offset"), u32("Flags"), str("Name"),
                                                    coded("Implementation", Coded::IMPLEMENTATION)}};
  s[TABLE_NESTEDCLASS] = {"NestedClass", {idx("NestedClass", TABLE_TYPEDEF), idx("EnclosingClass", TABLE_TYPEDEF)}};
  s[TABLE_GENERICPARAM] = {"GenericParam", {u16("Number"), u16("Flags"), coded("Owner", Coded::TYPE_OR_METHOD_DEF),
                                            str("Name")}};
  s[TABLE_METHODSPEC] = {"MethodSpec", {coded("Method", Coded::METHOD_DEF_OR_REF), blob("Instantiation")}};
  s[TABLE_GENERICPARAMCONSTRAINT] = {"GenericParamConstraint", {idx("Owner", TABLE_GENERICPARAM),
                                                                coded("Constraint", Coded::TYPE_DEF_OR_REF)}};
  // From here on the tables are the debugging ones; Document's Name is a blob, not a #Strings
  // offset.
  s[TABLE_DOCUMENT] = {"Document", {blob("Name"), guid("HashAlgorithm"), blob("Hash"), guid("Language")}};
  s[TABLE_METHODDEBUGINFORMATION] = {"MethodDebugInformation", {idx("Document", TABLE_DOCUMENT),
                                                                blob("SequencePoints")}};
  s[TABLE_LOCALSCOPE] = {"LocalScope", {idx("Method", TABLE_METHODDEF), idx("ImportScope", TABLE_IMPORTSCOPE),
                                        idx("VariableList", TABLE_LOCALVARIABLE),
                                        idx("ConstantList", TABLE_LOCALCONSTANT), u32("StartOffset"), u32("Length")}};
  s[TABLE_LOCALVARIABLE] = {"LocalVariable", {u16("Attributes"), u16("Index"), str("Name")}};
  s[TABLE_LOCALCONSTANT] = {"LocalConstant", {str("Name"), blob("Signature")}};
  s[TABLE_IMPORTSCOPE] = {"ImportScope", {idx("Parent", TABLE_IMPORTSCOPE), blob("Imports")}};
  s[TABLE_STATEMACHINEMETHOD] = {"StateMachineMethod", {idx("MoveNextMethod", TABLE_METHODDEF),
                                                        idx("KickoffMethod", TABLE_METHODDEF)}};
  s[TABLE_CUSTOMDEBUGINFORMATION] = {"CustomDebugInformation", {coded("Parent", Coded::HAS_CUSTOM_DEBUG_INFORMATION),
                                                                guid("Kind"), blob("Value")}};
  return s;
}

// Marks a tag that names no table; wide() and ref() test for it before using it as a table id.
constexpr uint8_t N = Ref::NO_TABLE;

// Tag bits and the tables of each coded index, by tag.
struct CodedInfo {
  // Width of the tag held in the low bits of a coded value.
  uint8_t bits;
  // Target table for each tag value, indexed by the tag.
  std::vector<uint8_t> tables;
};

// Entry k serves Coded value k, since coded() stores the Coded value and both column_size and
// ref() index with it, so the order here must follow the Coded enumeration.
std::array<CodedInfo, 14> make_coded() {
  const std::vector<uint8_t> has_custom_attribute = {
      TABLE_METHODDEF, TABLE_FIELD, TABLE_TYPEREF, TABLE_TYPEDEF, TABLE_PARAM, TABLE_INTERFACEIMPL,
      TABLE_MEMBERREF, TABLE_MODULE, TABLE_DECLSECURITY, TABLE_PROPERTY, TABLE_EVENT, TABLE_STANDALONESIG,
      TABLE_MODULEREF, TABLE_TYPESPEC, TABLE_ASSEMBLY, TABLE_ASSEMBLYREF, TABLE_FILE, TABLE_EXPORTEDTYPE,
      TABLE_MANIFESTRESOURCE, TABLE_GENERICPARAM, TABLE_GENERICPARAMCONSTRAINT, TABLE_METHODSPEC};
  // The last coded index lists the same 22 tables followed by five debugging ones: 27 targets,
  // which need the 5 tag bits it is given.
  std::vector<uint8_t> debug = has_custom_attribute;
  debug.insert(debug.end(), {TABLE_DOCUMENT, TABLE_LOCALSCOPE, TABLE_LOCALVARIABLE, TABLE_LOCALCONSTANT,
                             TABLE_IMPORTSCOPE});
  // The 3-bit entry leaves tags 0, 1 and 4 without a table; ref() turns those into a NO_TABLE Ref
  // that keeps the id.
  return {{
      {2, {TABLE_TYPEDEF, TABLE_TYPEREF, TABLE_TYPESPEC}},
      {2, {TABLE_FIELD, TABLE_PARAM, TABLE_PROPERTY}},
      {5, has_custom_attribute},
      {1, {TABLE_FIELD, TABLE_PARAM}},
      {2, {TABLE_TYPEDEF, TABLE_METHODDEF, TABLE_ASSEMBLY}},
      {3, {TABLE_TYPEDEF, TABLE_TYPEREF, TABLE_MODULEREF, TABLE_METHODDEF, TABLE_TYPESPEC}},
      {1, {TABLE_EVENT, TABLE_PROPERTY}},
      {1, {TABLE_METHODDEF, TABLE_MEMBERREF}},
      {1, {TABLE_FIELD, TABLE_METHODDEF}},
      {2, {TABLE_FILE, TABLE_ASSEMBLYREF, TABLE_EXPORTEDTYPE}},
      {3, {N, N, TABLE_METHODDEF, TABLE_MEMBERREF, N}},
      {2, {TABLE_MODULE, TABLE_MODULEREF, TABLE_ASSEMBLYREF, TABLE_TYPEREF}},
      {1, {TABLE_TYPEDEF, TABLE_METHODDEF}},
      {5, debug},
  }};
}

// Built once on the first call; C++ guarantees a function-local static is initialized only once
// even under concurrent calls.
const std::array<CodedInfo, 14>& coded_infos() {
  static const std::array<CodedInfo, 14> infos = make_coded();
  return infos;
}

}  // namespace

// An id at or past TABLE_COUNT gets an empty schema, so callers test columns.empty() rather than
// range-checking the id.
const Schema& schema(uint8_t table) {
  static const std::array<Schema, TABLE_COUNT> schemas = make_schemas();
  static const Schema none{};
  return table < TABLE_COUNT ? schemas[table] : none;
}

// nullopt for both an out-of-range id and an unassigned one.
std::optional<std::string_view> table_name(uint8_t table) {
  const Schema& s = schema(table);
  if (s.columns.empty()) return std::nullopt;
  return s.name;
}

}  // namespace velk::formats::dotnet

namespace velk::formats {

using namespace dotnet;

namespace {

// Metadata root signature "BSJB".
constexpr uint32_t METADATA_SIGNATURE = 0x424A5342;

}  // namespace

// ECMA-335 compressed unsigned integer: 1, 2 or 4 bytes chosen by the top bits of the first. For
// example 0x81 0x02 starts with 10, so the value is (0x01 << 8) | 0x02 = 258; a first byte
// starting 111 throws.
uint32_t dotnet::compressed_uint_at(util::Reader& r) {
  const uint8_t b0 = r.u8();
  if ((b0 & 0x80) == 0) return b0;
  if ((b0 & 0xC0) == 0x80) return uint32_t(b0 & 0x3F) << 8 | r.u8();
  if ((b0 & 0xE0) == 0xC0) {
    const uint32_t b1 = r.u8(), b2 = r.u8(), b3 = r.u8();
    return uint32_t(b0 & 0x1F) << 24 | b1 << 16 | b2 << 8 | b3;
  }
  throw ParseError("invalid compressed integer");
}

namespace {

// Appends a code point as UTF-8.
void append_utf8(std::string& out, uint32_t cp) {
  // Expects a code point no higher than 0x10FFFF: user_string passes single units outside the
  // surrogate range or a joined pair. For example 0xE9 becomes 0xC3 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// A file without a CLR header reads no metadata and gives no warning; a ParseError from the root
// or stream headers becomes one warning and keeps whatever streams were read before it.
DotnetFile::DotnetFile(std::span<const uint8_t> data) : pe_(data) {
  clr_ = pe_.clr_header();
  if (!clr_) return;
  try {
    read_metadata();
  } catch (const ParseError& e) {
    warn(fmt::format("metadata: {}", e.what()));
  }
}

// Messages past MAX_WARNINGS are dropped, so a badly damaged file cannot grow the list without
// bound.
void DotnetFile::warn(std::string text) {
  if (warnings_.size() < MAX_WARNINGS) warnings_.push_back(std::move(text));
}

void DotnetFile::read_metadata() {
  const DataDirectory& dir = clr_->metadata;
  if (dir.virtual_address == 0) {
    warn("the CLR header names no metadata");
    return;
  }
  // The root and its streams are read from the file-backed bytes at the RVA; a stated size
  // beyond them is cut (the streams say where they end).
  const auto bytes = pe_.bytes_at_rva_upto(dir.virtual_address, dir.size);
  if (bytes.empty()) {
    warn(fmt::format("metadata RVA 0x{:x} is not in the file", dir.virtual_address));
    return;
  }
  if (bytes.size() < dir.size) warn(fmt::format("metadata cut from {} to {} bytes", dir.size, bytes.size()));
  util::Reader root(bytes);
  // Root layout: signature at 0, major and minor versions at 4 and 6, version length at 12,
  // version text from 16; the 16 bytes must be there before the length is read.
  if (root.size() < 16 || root.u32_at(0) != METADATA_SIGNATURE) {
    warn("no metadata root signature");
    return;
  }
  md_major_ = root.u16_at(4);
  md_minor_ = root.u16_at(6);
  const uint32_t length = root.u32_at(12);
  // The version text is cut at MAX_VERSION_LENGTH, but the seek uses the full stated length so the
  // flags and stream count after it are read at their place.
  if (!root.contains(16, length)) throw ParseError("metadata version string past the end");
  version_ = root.cstring_at(16, std::min<size_t>(length, MAX_VERSION_LENGTH));
  root.seek(16 + size_t{length});
  metadata_ = root.data();
  read_streams(root);
}

// After the version text come a u16 of flags, a u16 stream count and the stream headers; stream
// offsets count from the start of the root.
void DotnetFile::read_streams(util::Reader& root) {
  root.u16();  // flags
  size_t count = root.u16();
  if (count > MAX_STREAMS) {
    warn(fmt::format("{} streams, reading the first {}", count, MAX_STREAMS));
    count = MAX_STREAMS;
  }
  bool have_strings = false, have_blob = false, have_guid = false;
  for (size_t i = 0; i < count; ++i) {
    StreamHeader h;
    h.offset = root.u32();
    h.size = root.u32();
    h.name = root.cstring_at(root.offset(), MAX_STREAM_NAME);
    // The name and its NUL, padded to four bytes.
    root.skip(std::min(root.remaining(), (h.name.size() + 4) & ~size_t{3}));
    // An offset equal to the root size is kept as an empty stream; only one past it is dropped.
    if (h.offset > root.size()) {
      warn(fmt::format("stream {} starts past the metadata", h.name));
      continue;
    }
    const size_t avail = root.size() - h.offset;
    if (h.size > avail) warn(fmt::format("stream {} cut from {} to {} bytes", h.name, h.size, avail));
    h.data = root.data().subspan(h.offset, std::min<size_t>(h.size, avail));
    // streams_ keeps every header, duplicates included, while the heap and table slots below take
    // only the first of each name.
    streams_.push_back(h);
    // The first stream of each name is the one read.
    if (h.name == "#Strings" && !have_strings) {
      strings_ = h.data;
      have_strings = true;
    } else if (h.name == "#US" && !has_us_) {
      us_ = h.data;
      has_us_ = true;
    } else if (h.name == "#Blob" && !have_blob) {
      blobs_ = h.data;
      have_blob = true;
    } else if (h.name == "#GUID" && !have_guid) {
      guids_ = h.data;
      have_guid = true;
    } else if ((h.name == "#~" || h.name == "#-") && !has_tables_) {
      has_tables_ = true;
      uncompressed_ = h.name == "#-";
      table_stream_ = h.data;
    }
  }
  if (!has_tables_) {
    warn("no tables stream");
    return;
  }
  // compute_run_starts still runs after a failure here, on whatever tables_ was filled with before
  // it.
  try {
    read_tables(table_stream_);
  } catch (const ParseError& e) {
    warn(fmt::format("tables stream: {}", e.what()));
  }
  compute_run_starts();
}

// Header: reserved u32, major and minor bytes, heap-size flags, reserved byte, valid and sorted
// masks, then one u32 row count for each valid bit in table order, and an extra u32 when
// HEAP_EXTRA_DATA is set; rows start right after.
void DotnetFile::read_tables(std::span<const uint8_t> stream) {
  util::Reader r(stream);
  r.u32();  // reserved
  tables_major_ = r.u8();
  tables_minor_ = r.u8();
  heap_sizes_ = r.u8();
  r.u8();  // reserved
  valid_ = r.u64();
  sorted_ = r.u64();
  std::array<uint32_t, TABLE_COUNT> declared{};
  for (size_t t = 0; t < TABLE_COUNT; ++t)
    if (valid_ >> t & 1) declared[t] = r.u32();
  if (heap_sizes_ & HEAP_EXTRA_DATA) r.u32();

  // Index widths follow from the declared row counts.
  const auto wide = [&](uint8_t t) { return t != N && declared[t] >= 0x10000; };
  const auto& infos = coded_infos();
  for (size_t c = 0; c < infos.size(); ++c) {
    uint32_t max_rows = 0;
    for (uint8_t t : infos[c].tables)
      if (t != N) max_rows = std::max(max_rows, declared[t]);
    // 2 bytes while the largest target table fits in the bits left after the tag. For example
    // TypeDefOrRef has 2 tag bits, so the limit is 1 << 14 = 16384 rows; a TypeRef of 16384 rows
    // makes every such column 4 bytes.
    coded_size_[c] = max_rows < (uint32_t{1} << (16 - infos[c].bits)) ? 2 : 4;
  }
  auto column_size = [&](const Column& col) -> uint8_t {
    switch (col.kind) {
      case K::U8: return 1;
      case K::U16: return 2;
      case K::U32: return 4;
      case K::STRING: return heap_sizes_ & HEAP_STRINGS_WIDE ? 4 : 2;
      case K::GUID: return heap_sizes_ & HEAP_GUID_WIDE ? 4 : 2;
      case K::BLOB: return heap_sizes_ & HEAP_BLOB_WIDE ? 4 : 2;
      case K::INDEX: return wide(col.target) ? 4 : 2;
      case K::CODED: return coded_size_[col.target];
    }
    // Reached only for a kind value outside the cases above.
    return 2;
  };

  size_t offset = r.offset();
  for (uint8_t t = 0; t < TABLE_COUNT; ++t) {
    if (!(valid_ >> t & 1)) continue;
    const Schema& s = schema(t);
    // Without a schema the row size is unknown, and so is the start of every later table, so
    // reading stops here.
    if (s.columns.empty()) {
      warn(fmt::format("unknown table 0x{:02x}: the tables after it are not read", t));
      return;
    }
    TableInfo& info = tables_[t];
    info.declared_rows = declared[t];
    uint32_t row_size = 0;
    for (size_t c = 0; c < s.columns.size(); ++c) {
      // Column offsets are kept in a byte, which holds as every schema here has at most nine
      // columns of at most 4 bytes.
      info.column_offset[c] = static_cast<uint8_t>(row_size);
      info.column_size[c] = column_size(s.columns[c]);
      row_size += info.column_size[c];
    }
    info.row_size = row_size;
    info.offset = offset;
    // Whole rows left in the stream from this table's start; an offset past the end gives 0, and
    // row_size is at least 1 since every known schema has columns.
    const size_t fit = (stream.size() - std::min(offset, stream.size())) / row_size;
    // For example 100 declared rows of 10 bytes with 450 bytes left keeps 45 rows; MAX_ROWS caps
    // even an intact table.
    uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>({declared[t], fit, MAX_ROWS}));
    if (rows < declared[t])
      warn(fmt::format("table {} claims {} rows, {} are read", s.name, declared[t], rows));
    info.rows = rows;
    // A short table leaves later starts unknown, so reading stops; the extra warning only comes
    // when some later table declares rows.
    if (rows < declared[t]) {
      // The rows of the tables after this one are not where the header says.
      for (uint8_t later = t + 1; later < TABLE_COUNT; ++later)
        if (valid_ >> later & 1 && declared[later]) {
          warn("the tables after " + std::string(s.name) + " are not read");
          break;
        }
      return;
    }
    // The next table starts right after the rows of this one.
    offset += size_t{row_size} * rows;
  }
}

// Row ids start at 1; a missing row or column gives 0, which a caller cannot tell from a stored 0.
// Values are little-endian, 1, 2 or 4 bytes by the column width.
uint32_t DotnetFile::cell(uint8_t table, uint32_t row, size_t column) const {
  if (!row_exists(table, row) || column >= schema(table).columns.size()) return 0;
  const TableInfo& info = tables_[table];
  // For example row 3 of a table with 14-byte rows, column at offset 6: info.offset + 2 * 14 + 6.
  const size_t at = info.offset + size_t{row - 1} * info.row_size + info.column_offset[column];
  const uint8_t* p = table_stream_.data() + at;
  switch (info.column_size[column]) {
    case 1: return p[0];
    case 2: return uint32_t{p[0]} | uint32_t{p[1]} << 8;
    default: return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
}

// A simple index resolves straight to its table; a coded one splits into tag and id. For example a
// TypeDefOrRef value 0x49 has tag 0x49 & 3 = 1, TypeRef, and id 0x49 >> 2 = 18. Columns of other
// kinds give a default Ref.
Ref DotnetFile::ref(uint8_t table, uint32_t row, size_t column) const {
  const auto& columns = schema(table).columns;
  if (column >= columns.size()) return {};
  const Column& col = columns[column];
  const uint32_t value = cell(table, row, column);
  if (col.kind == K::INDEX) return ref_to(col.target, value);
  if (col.kind != K::CODED) return {};
  const CodedInfo& info = coded_infos()[col.target];
  const uint32_t tag = value & ((1u << info.bits) - 1);
  const uint32_t id = value >> info.bits;
  if (tag >= info.tables.size() || info.tables[tag] == N) return {Ref::NO_TABLE, id, false};
  return ref_to(info.tables[tag], id);
}

// A token holds the table in its high byte and the row in its low 24 bits: 0x0A000003 is row 3 of
// table 0x0A.
Ref DotnetFile::resolve_token(uint32_t token) const {
  const uint8_t table = static_cast<uint8_t>(token >> 24);
  const uint32_t row = token & 0xFFFFFF;
  if (table >= TABLE_COUNT) return {Ref::NO_TABLE, row, false};
  return ref_to(table, row);
}

// The view points into the #Strings bytes and ends at the NUL, or at MAX_STRING_LENGTH or the
// heap's end when none comes first; an offset past the heap gives an empty view.
std::string_view DotnetFile::string(uint32_t offset) const {
  if (offset >= strings_.size()) return {};
  const auto* start = reinterpret_cast<const char*>(strings_.data() + offset);
  const size_t avail = std::min(strings_.size() - offset, MAX_STRING_LENGTH);
  const void* nul = std::memchr(start, 0, avail);
  return {start, nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : avail};
}

// Offset 0 is the empty blob rather than nullopt; an offset past the heap, a bad length prefix or
// a length past the heap give nullopt.
std::optional<std::span<const uint8_t>> DotnetFile::blob(uint32_t offset) const {
  if (offset == 0) return std::span<const uint8_t>{};
  if (offset >= blobs_.size()) return std::nullopt;
  try {
    util::Reader r(blobs_);
    r.seek(offset);
    const uint32_t n = compressed_uint_at(r);
    if (n > r.remaining()) return std::nullopt;
    return blobs_.subspan(r.offset(), n);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

// #GUID indexes start at 1 and count 16-byte entries: index 2 is bytes 16 to 31 and needs a heap
// of at least 32 bytes; index 0 gives nullopt.
std::optional<Guid> DotnetFile::guid(uint32_t index) const {
  if (index == 0 || uint64_t{index} * 16 > guids_.size()) return std::nullopt;
  Guid g;
  std::memcpy(g.data(), guids_.data() + size_t{index - 1} * 16, 16);
  return g;
}

// With no #US heap or an offset past it the result keeps its default state; past that point it
// stays INVALID until the whole entry has decoded.
UserString DotnetFile::user_string(uint32_t offset) const {
  UserString out;
  if (!has_us_ || offset >= us_.size()) return out;
  out.state = UserString::State::INVALID;
  try {
    util::Reader r(us_);
    r.seek(offset);
    const uint32_t n = compressed_uint_at(r);
    if (n > r.remaining()) throw ParseError("entry past the end of the heap");
    // n - 1 bytes of UTF-16LE and a flag byte; an entry of even length (no flag byte) is
    // read as UTF-16LE all through.
    const auto bytes = r.bytes(n);
    // units is n / 2, so the trailing flag byte of an odd length is dropped: n = 5 gives 2 units.
    const size_t units = n / 2;
    out.text.reserve(units);
    for (size_t i = 0; i < units; ++i) {
      uint32_t u = bytes[2 * i] | uint32_t{bytes[2 * i + 1]} << 8;
      // A high surrogate must be followed by a low one. For example 0xD83D then 0xDE00 give
      // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (u >= 0xD800 && u < 0xDC00) {
        if (i + 1 >= units) throw ParseError("unpaired surrogate");
        const uint32_t lo = bytes[2 * i + 2] | uint32_t{bytes[2 * i + 3]} << 8;
        if (lo < 0xDC00 || lo >= 0xE000) throw ParseError("unpaired surrogate");
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      } else if (u >= 0xDC00 && u < 0xE000) {
        throw ParseError("unpaired surrogate");
      }
      append_utf8(out.text, u);
    }
    out.state = UserString::State::OK;
  } catch (const ParseError& e) {
    // A failed entry returns no partial text, only the reason.
    out.text.clear();
    out.error = e.what();
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Typed rows

std::optional<ModuleRow> DotnetFile::module(uint32_t row) const {
  // Each typed accessor reads columns by their schema position; Module gives only its Name, column
  // 1.
  if (!row_exists(TABLE_MODULE, row)) return std::nullopt;
  return ModuleRow{string(cell(TABLE_MODULE, row, 1))};
}

std::optional<TypeRefRow> DotnetFile::type_ref(uint32_t row) const {
  if (!row_exists(TABLE_TYPEREF, row)) return std::nullopt;
  return TypeRefRow{ref(TABLE_TYPEREF, row, 0), string(cell(TABLE_TYPEREF, row, 1)),
                    string(cell(TABLE_TYPEREF, row, 2))};
}

std::optional<TypeDefRow> DotnetFile::type_def(uint32_t row) const {
  if (!row_exists(TABLE_TYPEDEF, row)) return std::nullopt;
  const uint8_t t = TABLE_TYPEDEF;
  // FieldList and MethodList are returned as the raw cells; field_run and method_run give the
  // clamped runs they start.
  return TypeDefRow{cell(t, row, 0), string(cell(t, row, 1)), string(cell(t, row, 2)), ref(t, row, 3),
                    cell(t, row, 4), cell(t, row, 5)};
}

std::optional<FieldRow> DotnetFile::field(uint32_t row) const {
  if (!row_exists(TABLE_FIELD, row)) return std::nullopt;
  const uint8_t t = TABLE_FIELD;
  // A missing or bad blob reads as an empty span, so the row cannot show which it was.
  return FieldRow{static_cast<uint16_t>(cell(t, row, 0)), string(cell(t, row, 1)),
                  blob(cell(t, row, 2)).value_or(std::span<const uint8_t>{})};
}

std::optional<MethodDefRow> DotnetFile::method_def(uint32_t row) const {
  if (!row_exists(TABLE_METHODDEF, row)) return std::nullopt;
  const uint8_t t = TABLE_METHODDEF;
  return MethodDefRow{cell(t, row, 0),
                      static_cast<uint16_t>(cell(t, row, 1)),
                      static_cast<uint16_t>(cell(t, row, 2)),
                      string(cell(t, row, 3)),
                      blob(cell(t, row, 4)).value_or(std::span<const uint8_t>{}),
                      cell(t, row, 5)};
}

std::optional<MemberRefRow> DotnetFile::member_ref(uint32_t row) const {
  if (!row_exists(TABLE_MEMBERREF, row)) return std::nullopt;
  const uint8_t t = TABLE_MEMBERREF;
  return MemberRefRow{ref(t, row, 0), string(cell(t, row, 1)),
                      blob(cell(t, row, 2)).value_or(std::span<const uint8_t>{})};
}

std::optional<PropertyRow> DotnetFile::property(uint32_t row) const {
  if (!row_exists(TABLE_PROPERTY, row)) return std::nullopt;
  return PropertyRow{static_cast<uint16_t>(cell(TABLE_PROPERTY, row, 0)), string(cell(TABLE_PROPERTY, row, 1))};
}

std::optional<EventRow> DotnetFile::event(uint32_t row) const {
  if (!row_exists(TABLE_EVENT, row)) return std::nullopt;
  return EventRow{static_cast<uint16_t>(cell(TABLE_EVENT, row, 0)), string(cell(TABLE_EVENT, row, 1)),
                  ref(TABLE_EVENT, row, 2)};
}

std::optional<MethodSemanticsRow> DotnetFile::method_semantics(uint32_t row) const {
  if (!row_exists(TABLE_METHODSEMANTICS, row)) return std::nullopt;
  const uint8_t t = TABLE_METHODSEMANTICS;
  return MethodSemanticsRow{static_cast<uint16_t>(cell(t, row, 0)), ref(t, row, 1), ref(t, row, 2)};
}

std::optional<ModuleRefRow> DotnetFile::module_ref(uint32_t row) const {
  if (!row_exists(TABLE_MODULEREF, row)) return std::nullopt;
  return ModuleRefRow{string(cell(TABLE_MODULEREF, row, 0))};
}

std::optional<ImplMapRow> DotnetFile::impl_map(uint32_t row) const {
  if (!row_exists(TABLE_IMPLMAP, row)) return std::nullopt;
  const uint8_t t = TABLE_IMPLMAP;
  return ImplMapRow{static_cast<uint16_t>(cell(t, row, 0)), ref(t, row, 1), string(cell(t, row, 2)), ref(t, row, 3)};
}

std::optional<NestedClassRow> DotnetFile::nested_class(uint32_t row) const {
  if (!row_exists(TABLE_NESTEDCLASS, row)) return std::nullopt;
  return NestedClassRow{ref(TABLE_NESTEDCLASS, row, 0), ref(TABLE_NESTEDCLASS, row, 1)};
}

std::optional<MethodSpecRow> DotnetFile::method_spec(uint32_t row) const {
  if (!row_exists(TABLE_METHODSPEC, row)) return std::nullopt;
  return MethodSpecRow{ref(TABLE_METHODSPEC, row, 0),
                       blob(cell(TABLE_METHODSPEC, row, 1)).value_or(std::span<const uint8_t>{})};
}

std::optional<ManifestResourceRow> DotnetFile::manifest_resource(uint32_t row) const {
  if (!row_exists(TABLE_MANIFESTRESOURCE, row)) return std::nullopt;
  const uint8_t t = TABLE_MANIFESTRESOURCE;
  return ManifestResourceRow{cell(t, row, 0), cell(t, row, 1), string(cell(t, row, 2)), ref(t, row, 3)};
}

std::optional<AssemblyRow> DotnetFile::assembly(uint32_t row) const {
  if (!row_exists(TABLE_ASSEMBLY, row)) return std::nullopt;
  const uint8_t t = TABLE_ASSEMBLY;
  return AssemblyRow{static_cast<uint16_t>(cell(t, row, 1)), static_cast<uint16_t>(cell(t, row, 2)),
                     static_cast<uint16_t>(cell(t, row, 3)), static_cast<uint16_t>(cell(t, row, 4)),
                     cell(t, row, 5), string(cell(t, row, 7)), string(cell(t, row, 8))};
}

std::optional<AssemblyRefRow> DotnetFile::assembly_ref(uint32_t row) const {
  if (!row_exists(TABLE_ASSEMBLYREF, row)) return std::nullopt;
  const uint8_t t = TABLE_ASSEMBLYREF;
  return AssemblyRefRow{static_cast<uint16_t>(cell(t, row, 0)), static_cast<uint16_t>(cell(t, row, 1)),
                        static_cast<uint16_t>(cell(t, row, 2)), static_cast<uint16_t>(cell(t, row, 3)),
                        cell(t, row, 4), string(cell(t, row, 6)), string(cell(t, row, 7))};
}

// ---------------------------------------------------------------------------------------
// Runs

void DotnetFile::compute_run_starts() {
  // Each TypeDef owns the rows from its list value up to the next type's. The running floor keeps
  // starts non-decreasing and within 1 to end: values 1, 5, 3, 9 with end 8 become 1, 5, 5, 8, so
  // the third type owns none and run() never sees an end below its start.
  const uint32_t types = row_count(TABLE_TYPEDEF);
  auto starts = [&](size_t column, uint8_t owned, uint8_t ptr, std::vector<uint32_t>& out, uint32_t& end) {
    // With a Ptr table the list values are its row ids.
    end = (has_table(ptr) ? row_count(ptr) : row_count(owned)) + 1;
    out.resize(types);
    uint32_t floor = 1;
    for (uint32_t row = 1; row <= types; ++row) {
      floor = std::clamp(cell(TABLE_TYPEDEF, row, column), floor, end);
      out[row - 1] = floor;
    }
  };
  starts(4, TABLE_FIELD, TABLE_FIELDPTR, field_starts_, field_end_);
  starts(5, TABLE_METHODDEF, TABLE_METHODPTR, method_starts_, method_end_);
}

// The last TypeDef's run ends at end, one past the last row; through a Ptr table each row is read
// for the row it points to.
std::vector<Ref> DotnetFile::run(uint32_t owner_row, const std::vector<uint32_t>& starts, uint32_t end,
                                 uint8_t owned, uint8_t ptr) const {
  std::vector<Ref> out;
  // owner_row 0 or past the TypeDef count gives an empty run.
  if (owner_row < 1 || owner_row > starts.size()) return out;
  const uint32_t first = starts[owner_row - 1];
  const uint32_t last = owner_row < starts.size() ? starts[owner_row] : end;
  const bool through_ptr = has_table(ptr);
  out.reserve(last - first);
  for (uint32_t row = first; row < last; ++row) out.push_back(through_ptr ? ref(ptr, row, 0) : ref_to(owned, row));
  return out;
}

std::vector<Ref> DotnetFile::field_run(uint32_t type_def_row) const {
  return run(type_def_row, field_starts_, field_end_, TABLE_FIELD, TABLE_FIELDPTR);
}

std::vector<Ref> DotnetFile::method_run(uint32_t type_def_row) const {
  return run(type_def_row, method_starts_, method_end_, TABLE_METHODDEF, TABLE_METHODPTR);
}

// ---------------------------------------------------------------------------------------
// Method bodies

MethodBody DotnetFile::method_body(uint32_t rva) const {
  // Tiny header: low bits 2 and the code size in the upper six bits, so at most 63 bytes, e.g.
  // 0x2A gives 10. Fat header: 12 bytes, flags in the low 12 bits of the first u16, header length
  // in dwords in its top 4.
  MethodBody body;
  body.rva = rva;
  const auto at = pe_.rva_to_offset(rva);
  if (!at) throw ParseError(fmt::format("RVA 0x{:08x} is not in the file", rva));
  body.offset = *at;
  const auto first = pe_.bytes_at_rva(rva, 1);
  if (!first) throw ParseError("no header byte");
  const uint8_t b0 = (*first)[0];
  uint32_t code_rva = 0;
  switch (b0 & 3) {
    case 2:  // tiny
      body.header_size = 1;
      body.code_size = b0 >> 2;
      code_rva = rva + 1;
      break;
    case 3: {  // fat
      const auto h = pe_.bytes_at_rva(rva, 12);
      if (!h) throw ParseError("fat header past the end of the file");
      const util::Reader r(*h);
      const uint16_t flags_size = r.u16_at(0);
      body.fat = true;
      body.flags = flags_size & 0xFFF;
      const uint32_t dwords = flags_size >> 12;
      if (dwords < 3) throw ParseError(fmt::format("fat header size {} is below 3 dwords", dwords));
      body.header_size = static_cast<uint8_t>(dwords * 4);
      body.max_stack = r.u16_at(2);
      body.code_size = r.u32_at(4);
      body.local_var_sig_token = r.u32_at(8);
      code_rva = rva + body.header_size;
      break;
    }
    default:
      throw ParseError(fmt::format("invalid method header byte 0x{:02x}", b0));
  }
  // rva plus the header size wraps round for an RVA near the top of the 32-bit range.
  if (code_rva < rva) throw ParseError("code RVA overflows");
  const auto code = pe_.bytes_at_rva(code_rva, body.code_size);
  if (!code) throw ParseError(fmt::format("code of {} bytes runs past the file", body.code_size));
  body.code = *code;
  body.code_offset = *pe_.rva_to_offset(code_rva);
  // Flag 0x8 says extra sections follow the code; without it there are no exception clauses.
  if (!body.fat || !(body.flags & 0x8)) return body;

  // Extra sections, each at the next 4-byte-aligned RVA.
  uint64_t next = uint64_t{code_rva} + body.code_size;
  for (size_t n = 0;; ++n) {
    if (n == MAX_BODY_SECTIONS) throw ParseError("too many method body sections");
    // Rounds up to a multiple of four: code ending at 0x2013 puts the section at 0x2014.
    next = (next + 3) & ~uint64_t{3};
    if (next > UINT32_MAX) throw ParseError("section RVA overflows");
    const auto head = pe_.bytes_at_rva(static_cast<uint32_t>(next), 4);
    if (!head) throw ParseError("method body section past the end of the file");
    const uint8_t kind = (*head)[0];
    // Bit 0x40 selects a 3-byte section size over a 1-byte one.
    const bool fat = kind & 0x40;
    const uint32_t data_size = fat ? ((*head)[1] | uint32_t{(*head)[2]} << 8 | uint32_t{(*head)[3]} << 16) : (*head)[1];
    // The size counts the 4-byte section head, so it must be at least 4; this also makes next move
    // forward on every turn.
    if (data_size < 4) throw ParseError(fmt::format("method body section of {} bytes", data_size));
    const auto data = pe_.bytes_at_rva(static_cast<uint32_t>(next), data_size);
    if (!data) throw ParseError("method body section past the end of the file");
    // Kind 0x01 is the exception table; sections of other kinds are stepped over.
    if ((kind & 0x3F) == 0x01) {
      const util::Reader r(*data);
      const size_t clause_size = fat ? 24 : 12;
      // Clauses follow the head; a trailing part smaller than a clause is ignored. For example a
      // fat section of 52 bytes holds (52 - 4) / 24 = 2 clauses.
      for (size_t at = 4; at + clause_size <= data_size; at += clause_size) {
        ExceptionClause c;
        if (fat) {
          c = {r.u32_at(at), r.u32_at(at + 4), r.u32_at(at + 8), r.u32_at(at + 12), r.u32_at(at + 16), r.u32_at(at + 20)};
        } else {
          // Small clause: u16 flags, u16 try offset, u8 try length, u16 handler offset, u8 handler
          // length, u32 class token or filter offset.
          c = {r.u16_at(at), r.u16_at(at + 2), r.u8_at(at + 4), r.u16_at(at + 5), r.u8_at(at + 7), r.u32_at(at + 8)};
        }
        body.clauses.push_back(c);
      }
    }
    // Bit 0x80 says another section follows this one.
    if (!(kind & 0x80)) break;
    next += data_size;
  }
  return body;
}

}  // namespace velk::formats

namespace velk::formats::dotnet {

// Looks up every cell of every table through the lookup its column kind uses, then every #US
// entry; n counts the cells and entries and sink adds up the results so each lookup's value is
// used.
DecodeCount decode_all(const DotnetFile& file) {
  size_t n = 0;
  size_t sink = 0;
  for (uint8_t t = 0; t < TABLE_COUNT; ++t) {
    const auto& columns = schema(t).columns;
    for (uint32_t row = 1; row <= file.row_count(t); ++row) {
      for (size_t c = 0; c < columns.size(); ++c, ++n) {
        const uint32_t v = file.cell(t, row, c);
        switch (columns[c].kind) {
          case ColumnKind::STRING: sink += file.string(v).size(); break;
          case ColumnKind::BLOB: sink += file.blob(v).value_or(std::span<const uint8_t>{}).size(); break;
          case ColumnKind::GUID: sink += file.guid(v).has_value(); break;
          case ColumnKind::INDEX:
          case ColumnKind::CODED: sink += file.ref(t, row, c).exists; break;
          default: sink += v;
        }
      }
    }
  }
  // #US entries follow each other from offset 1 (offset 0 is the empty entry).
  const auto heap = file.user_strings_heap();
  // Entries are walked by their length prefixes: each step moves past the prefix and the entry's
  // bytes, and a prefix that will not decode ends the walk.
  for (size_t at = 1; at < heap.size(); ++n) {
    const UserString s = file.user_string(static_cast<uint32_t>(at));
    sink += s.text.size();
    util::Reader r(heap);
    r.seek(at);
    uint32_t len = 0;
    try {
      len = compressed_uint_at(r);
    } catch (const ParseError&) {
      break;
    }
    // A zero length whose prefix reaches the end of the heap ends the walk; otherwise a zero
    // length still moves past its prefix byte.
    if (len == 0 && r.offset() >= heap.size()) break;
    at = r.offset() + len;
  }
  return {n, sink};
}

}  // namespace velk::formats::dotnet
