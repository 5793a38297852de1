// Reading a .NET assembly's metadata into the program's own view of it: types (nested ones
// with their enclosing types), managed methods, fields, property accessors, managed
// imports (member references on type references), unmanaged imports (P/Invoke), user
// strings and method bodies. Both .NET extractors are built on these functions.
//
// Every function takes the parsed file. An index that names no row, a missing heap entry
// or a body that does not parse makes the affected entry be skipped (logged at debug
// level) or a name walk stop early; nothing here raises for damaged metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk/features/common.h"
#include "velk/features/extractors/dnfile/types.h"
#include "velk/formats/dotnet.h"

namespace velk::features::extractors::dnfile {

using DnFile = formats::DotnetFile;
namespace md = formats::dotnet;

// A token from a table number and a row id, each masked to its width.
constexpr uint32_t calculate_dotnet_token_value(uint32_t table, uint32_t row_id) {
  return (table & 0xFF) << 24 | (row_id & 0xFFFFFF);
}

// Calls fn(row_id) for each row of the table, row ids from 1; nothing when it is absent.
template <typename Fn>
void iter_dotnet_table(const DnFile& file, uint8_t table, Fn&& fn) {
  for (uint32_t row = 1; row <= file.row_count(table); ++row) fn(row);
}

// The row, or nothing when the table is absent, the row id 0 or past the table.
std::optional<md::Ref> get_dotnet_table_row(const DnFile& file, uint8_t table, uint32_t row_id);

// What a token names: a user string (0x70 tokens), a table row, or nothing valid.
struct ResolvedToken {
  enum class Kind : uint8_t { USER_STRING, ROW, INVALID } kind = Kind::INVALID;
  uint32_t token = 0;
  std::string user_string;  // USER_STRING
  md::Ref row;              // ROW
};
ResolvedToken resolve_dotnet_token(const DnFile& file, uint32_t token);

// The #US string of a user-string token, or nothing (no heap, no entry, undecodable).
std::optional<std::string> read_dotnet_user_string(const DnFile& file, uint32_t token);

// The body of a MethodDef row, or nothing when it does not parse.
std::optional<md::MethodBody> read_dotnet_method_body(const DnFile& file, const md::MethodDefRow& row);

// (MethodDef token, body) of every IL method that is neither abstract nor P/Invoke and
// whose body parses.
std::vector<std::pair<uint32_t, md::MethodBody>> get_dotnet_managed_method_bodies(const DnFile& file);

// One DnType per MemberRef on a TypeRef: get_/set_ names become the property with access.
std::vector<DnType> get_dotnet_managed_imports(const DnFile& file);

// (MethodDef token, access) per MethodSemantics row of a property setter or getter.
std::vector<std::pair<uint32_t, FeatureAccess>> get_dotnet_methoddef_property_accessors(const DnFile& file);

// One DnType per method of each TypeDef, with the access of property accessors.
std::vector<DnType> get_dotnet_managed_methods(const DnFile& file);

// One DnType per field of each TypeDef.
std::vector<DnType> get_dotnet_fields(const DnFile& file);

// One DnType per TypeDef row, then one per TypeRef row.
std::vector<DnType> get_dotnet_types(const DnFile& file);

// One DnUnmanagedMethod per ImplMap row that forwards a member.
std::vector<DnUnmanagedMethod> get_dotnet_unmanaged_imports(const DnFile& file);

// Row id of a nested TypeDef -> row id of its enclosing TypeDef (a later NestedClass row
// for the same type replaces an earlier one).
using NestedClassIndex = std::unordered_map<uint32_t, uint32_t>;
NestedClassIndex get_dotnet_nested_class_table_index(const DnFile& file);

// (namespace, class names outermost first) of a TypeDef row. A chain of enclosing types
// that returns to a row already named, or runs deeper than MAX_NESTING_DEPTH, ends there:
// the last row reached counts as the outermost type.
std::pair<std::string, std::vector<std::string>> resolve_nested_typedef_name(const DnFile& file,
                                                                               const NestedClassIndex& index,
                                                                               uint32_t row_id,
                                                                               const md::TypeDefRow& row);
// The same for a TypeRef row whose resolution scope may be another TypeRef.
std::pair<std::string, std::vector<std::string>> resolve_nested_typeref_name(const DnFile& file, uint32_t row_id,
                                                                               const md::TypeRefRow& row);

// True when the CLR header's ILONLY flag is clear.
bool is_dotnet_mixed_mode(const DnFile& file);

// The byte reader over a method body: positions are file offsets, reads go through the RVA
// of the current position. Starts at the file offset of the row's RVA.
class DnfileMethodBodyReader {
 public:
  DnfileMethodBodyReader(const DnFile& file, const md::MethodDefRow& row);
  // n bytes at the current position (fewer when the image ends), advancing by n.
  std::vector<uint8_t> read(size_t n);
  uint64_t tell() const { return offset_; }
  uint64_t seek(uint64_t offset) { return offset_ = offset; }

 private:
  const DnFile& file_;
  uint64_t offset_ = 0;
};

}  // namespace velk::features::extractors::dnfile
