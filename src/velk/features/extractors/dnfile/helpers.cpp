/*
 * Reads the .NET metadata of a DnFile into the flat records that the cache and extractor index by
 * token. The records are managed imports (MemberRefs on a TypeRef), MethodDef methods and Field
 * rows named after their owning TypeDef, TypeDef and TypeRef types, ImplMap native imports and
 * property accessor access; the file also reads user strings, resolves tokens and reads method
 * bodies. Nested type names are built by walking the NestedClass table (TypeDefs) or
 * ResolutionScope chains (TypeRefs), outermost first, and each walk is bounded by cycle detection
 * and MAX_NESTING_DEPTH. Rows that do not resolve are skipped with a debug log instead of failing
 * the whole listing.
 */
#include "velk/features/extractors/dnfile/helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "velk/log.h"

namespace velk::features::extractors::dnfile {

namespace {

// The logger is looked up once, on first use, and then reused by every helper.
log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.dnfile.helpers");
  return l;
}

// ".ctor" and ".cctor" are kept without their dot.
std::string member_name(std::string_view name) {
  if (name == ".ctor") return "ctor";
  if (name == ".cctor") return "cctor";
  return std::string(name);
}

// The accessor prefix ("get_", "set_") of a name, removed; which one it was.
std::optional<FeatureAccess> strip_accessor(std::string_view& name) {
  // The prefix includes the underscore, so "get_Length" becomes "Length" with READ, while "getter"
  // is left as it is.
  if (name.starts_with("get_")) {
    name.remove_prefix(4);
    return FeatureAccess::READ;
  }
  if (name.starts_with("set_")) {
    name.remove_prefix(4);
    return FeatureAccess::WRITE;
  }
  return std::nullopt;
}

}  // namespace

std::optional<md::Ref> get_dotnet_table_row(const DnFile& file, uint8_t table, uint32_t row_id) {
  // Checking the row first keeps ref_to from being asked for a row the table does not have.
  if (!file.row_exists(table, row_id)) return std::nullopt;
  return file.ref_to(table, row_id);
}

std::optional<std::string> read_dotnet_user_string(const DnFile& file, uint32_t token) {
  // The low 24 bits of the token are the offset into the #US heap, and this offset is what the
  // logs show.
  const uint32_t offset = token & 0xFFFFFF;
  if (!file.has_user_strings()) {
    VELK_DEBUG(logger(), "#US stream does not exist for stream index 0x{:08x}", offset);
    return std::nullopt;
  }
  md::UserString s = file.user_string(offset);
  if (s.state == md::UserString::State::INVALID) {
    VELK_DEBUG(logger(), "failed to decode #US stream index 0x{:08x} ({})", offset, log::escape_markup(s.error));
    return std::nullopt;
  }
  // An ABSENT string returns nothing without a log, while only INVALID is reported.
  if (s.state == md::UserString::State::ABSENT) return std::nullopt;
  return std::move(s.text);
}

ResolvedToken resolve_dotnet_token(const DnFile& file, uint32_t token) {
  ResolvedToken out;
  out.token = token;
  // User-string tokens name no table row, so they are read from the #US heap; if the string cannot
  // be read, the result keeps only its token and the default kind.
  if (token >> 24 == md::TOKEN_USER_STRING) {
    if (auto s = read_dotnet_user_string(file, token)) {
      out.kind = ResolvedToken::Kind::USER_STRING;
      out.user_string = std::move(*s);
    }
    return out;
  }
  // Every other token is looked up as a table row, and a missing row leaves the kind at its
  // default.
  const md::Ref row = file.resolve_token(token);
  if (row.exists) {
    out.kind = ResolvedToken::Kind::ROW;
    out.row = row;
  }
  return out;
}

std::optional<md::MethodBody> read_dotnet_method_body(const DnFile& file, const md::MethodDefRow& row) {
  // method_body throws ParseError on a malformed body; catching it here lets one bad method be
  // skipped instead of ending the whole enumeration.
  try {
    return file.method_body(row.rva);
  } catch (const ParseError& e) {
    VELK_DEBUG(logger(), "failed to parse managed method body @ 0x{:08x} ({})", row.rva, log::escape_markup(e.what()));
    return std::nullopt;
  }
}

std::vector<std::pair<uint32_t, md::MethodBody>> get_dotnet_managed_method_bodies(const DnFile& file) {
  std::vector<std::pair<uint32_t, md::MethodBody>> out;
  iter_dotnet_table(file, md::TABLE_METHODDEF, [&](uint32_t rid) {
    const auto row = file.method_def(rid);
    // Only IL code is kept. Abstract and P/Invoke methods have no managed body to read, so they
    // are skipped without a log.
    if ((row->impl_flags & md::METHOD_IMPL_CODE_TYPE_MASK) != md::METHOD_IMPL_IL) return;
    if (row->flags & (md::METHOD_ABSTRACT | md::METHOD_PINVOKE_IMPL)) return;
    auto body = read_dotnet_method_body(file, *row);
    if (!body) {
      VELK_DEBUG(logger(), "MethodDef[0x{:x}] skipped: method body could not be read", rid);
      return;
    }
    out.emplace_back(calculate_dotnet_token_value(md::TABLE_METHODDEF, rid), std::move(*body));
  });
  return out;
}

std::vector<DnType> get_dotnet_managed_imports(const DnFile& file) {
  std::vector<DnType> out;
  iter_dotnet_table(file, md::TABLE_MEMBERREF, [&](uint32_t rid) {
    const auto row = file.member_ref(rid);
    // Only MemberRefs whose parent is a TypeRef count as imports; other parents are skipped
    // silently.
    if (row->class_.table != md::TABLE_TYPEREF) return;
    const auto parent = file.type_ref(row->class_.row);
    if (!parent) {
      VELK_DEBUG(logger(), "MemberRef[0x{:x}] skipped: its TypeRef 0x{:x} does not exist", rid, row->class_.row);
      return;
    }
    std::string_view name = row->name;
    // The accessor prefix is stripped before member_name runs, so "get_Length" gives the member
    // "Length" with READ access.
    const auto access = strip_accessor(name);
    auto [ns, classes] = resolve_nested_typeref_name(file, row->class_.row, *parent);
    out.push_back({calculate_dotnet_token_value(md::TABLE_MEMBERREF, rid), std::move(classes), std::move(ns),
                   member_name(name), access});
  });
  return out;
}

std::vector<std::pair<uint32_t, FeatureAccess>> get_dotnet_methoddef_property_accessors(const DnFile& file) {
  std::vector<std::pair<uint32_t, FeatureAccess>> out;
  iter_dotnet_table(file, md::TABLE_METHODSEMANTICS, [&](uint32_t rid) {
    const auto row = file.method_semantics(rid);
    if (!row->association.exists) {
      VELK_DEBUG(logger(), "MethodSemantics[0x{:x}] skipped: its Association row does not exist", rid);
      return;
    }
    // Event accessors are dropped. The setter flag is tested first, so a row that sets both flags
    // counts as WRITE.
    if (row->association.table == md::TABLE_EVENT) return;
    if (!row->method.has_table()) {
      VELK_DEBUG(logger(), "MethodSemantics[0x{:x}] skipped: its Method names no table", rid);
      return;
    }
    const uint32_t token = row->method.token();
    if (row->semantics & md::SEMANTICS_SETTER) out.emplace_back(token, FeatureAccess::WRITE);
    else if (row->semantics & md::SEMANTICS_GETTER) out.emplace_back(token, FeatureAccess::READ);
  });
  return out;
}

namespace {

// Calls fn(token, row, owner's namespace, owner's class names) for each entry of each
// TypeDef's run (method or field) that names a row of the owned table.
template <typename Fn>
void for_each_owned(const DnFile& file, uint8_t owned, Fn&& fn) {
  // The nesting index is built once per call and shared by every TypeDef that the walk visits.
  const NestedClassIndex index = get_dotnet_nested_class_table_index(file);
  const bool methods = owned == md::TABLE_METHODDEF;
  iter_dotnet_table(file, md::TABLE_TYPEDEF, [&](uint32_t rid) {
    const auto run = methods ? file.method_run(rid) : file.field_run(rid);
    if (run.empty()) return;
    // The owner's name is resolved once per type and passed to each of its members.
    const auto [ns, classes] = resolve_nested_typedef_name(file, index, rid, *file.type_def(rid));
    for (size_t i = 0; i < run.size(); ++i) {
      // Run entries that do not exist or point into another table are logged with their position
      // in the run and then skipped.
      if (!run[i].exists || run[i].table != owned) {
        VELK_DEBUG(logger(), "TypeDef[0x{:x}] {}[0x{:x}] skipped: no {} row", rid, methods ? "MethodList" : "FieldList",
                   i, methods ? "MethodDef" : "Field");
        continue;
      }
      fn(run[i].token(), run[i].row, ns, classes);
    }
  });
}

}  // namespace

std::vector<DnType> get_dotnet_managed_methods(const DnFile& file) {
  std::vector<DnType> out;
  std::unordered_map<uint32_t, FeatureAccess> accessors;
  // If a token has several MethodSemantics rows, the last one listed sets its access.
  for (const auto& [token, access] : get_dotnet_methoddef_property_accessors(file)) accessors[token] = access;
  for_each_owned(file, md::TABLE_METHODDEF,
                 [&](uint32_t token, uint32_t row, const std::string& ns, const std::vector<std::string>& classes) {
                   std::string_view name = file.method_def(row)->name;
                   // The prefix is stripped from every method name, but access is only set for
                   // tokens found among the accessors, so a plain method "get_X" becomes "X" with
                   // no access.
                   strip_accessor(name);
                   const auto found = accessors.find(token);
                   out.push_back({token, classes, ns, member_name(name),
                                  found == accessors.end() ? std::nullopt : std::optional(found->second)});
                 });
  return out;
}

std::vector<DnType> get_dotnet_fields(const DnFile& file) {
  std::vector<DnType> out;
  for_each_owned(file, md::TABLE_FIELD,
                 [&](uint32_t token, uint32_t row, const std::string& ns, const std::vector<std::string>& classes) {
                   // Field names are kept as they are, with no constructor renaming, and access
                   // stays empty.
                   out.push_back({token, classes, ns, std::string(file.field(row)->name), std::nullopt});
                 });
  return out;
}

std::vector<DnType> get_dotnet_types(const DnFile& file) {
  std::vector<DnType> out;
  const NestedClassIndex index = get_dotnet_nested_class_table_index(file);
  // All TypeDefs are listed first and then all TypeRefs. Both get an empty member name and no
  // access.
  iter_dotnet_table(file, md::TABLE_TYPEDEF, [&](uint32_t rid) {
    auto [ns, classes] = resolve_nested_typedef_name(file, index, rid, *file.type_def(rid));
    out.push_back({calculate_dotnet_token_value(md::TABLE_TYPEDEF, rid), std::move(classes), std::move(ns), {}, {}});
  });
  iter_dotnet_table(file, md::TABLE_TYPEREF, [&](uint32_t rid) {
    auto [ns, classes] = resolve_nested_typeref_name(file, rid, *file.type_ref(rid));
    out.push_back({calculate_dotnet_token_value(md::TABLE_TYPEREF, rid), std::move(classes), std::move(ns), {}, {}});
  });
  return out;
}

std::vector<DnUnmanagedMethod> get_dotnet_unmanaged_imports(const DnFile& file) {
  std::vector<DnUnmanagedMethod> out;
  iter_dotnet_table(file, md::TABLE_IMPLMAP, [&](uint32_t rid) {
    const auto row = file.impl_map(rid);
    std::string module;
    // If no ModuleRef is found, the module stays empty but the row is still kept, as long as it
    // forwards a member.
    if (const auto scope = file.module_ref(row->import_scope.row); scope && row->import_scope.exists)
      module = scope->name;
    else
      VELK_DEBUG(logger(), "ImplMap[0x{:x}]: its ImportScope names no ModuleRef row", rid);
    if (!row->member_forwarded.has_table()) {
      VELK_DEBUG(logger(), "ImplMap[0x{:x}] skipped: its MemberForwarded names no table", rid);
      return;
    }
    // The module is cut at its first dot, so "kernel32.dll" becomes "kernel32" and "System.Native"
    // becomes "System".
    if (const size_t dot = module.find('.'); dot != std::string::npos) module.resize(dot);
    out.push_back({row->member_forwarded.token(), std::move(module), std::string(row->import_name)});
  });
  return out;
}

NestedClassIndex get_dotnet_nested_class_table_index(const DnFile& file) {
  NestedClassIndex index;
  iter_dotnet_table(file, md::TABLE_NESTEDCLASS, [&](uint32_t rid) {
    const auto row = file.nested_class(rid);
    // Each nested TypeDef row maps to its enclosing row. A later NestedClass row for the same
    // nested type replaces the earlier one.
    index[row->nested_class.row] = row->enclosing_class.row;
  });
  return index;
}

std::pair<std::string, std::vector<std::string>> resolve_nested_typedef_name(const DnFile& file,
                                                                               const NestedClassIndex& index,
                                                                               uint32_t row_id,
                                                                               const md::TypeDefRow& row) {
  auto found = index.find(row_id);
  // A type that is not nested keeps its own namespace and a single-element name list.
  if (found == index.end()) return {std::string(row.namespace_), {std::string(row.name)}};
  std::vector<std::string> names = {std::string(row.name)};
  std::string_view ns = row.namespace_;
  std::unordered_set<uint32_t> seen = {row_id};
  // Names are gathered innermost first and reversed at the end. For example, C inside B inside A
  // in namespace N yields ("N", [A, B, C]): the namespace comes from the outermost type reached.
  for (size_t depth = 0; found != index.end(); ++depth) {
    const uint32_t enclosing = found->second;
    const auto outer = file.type_def(enclosing);
    // A missing enclosing row falls back to the type's own namespace but keeps the names gathered
    // so far.
    if (!outer) {
      VELK_DEBUG(logger(), "TypeDef[0x{:x}] nesting ends early: no enclosing TypeDef 0x{:x}", row_id, enclosing);
      std::reverse(names.begin(), names.end());
      return {std::string(row.namespace_), std::move(names)};
    }
    // On a cycle or at the depth limit, the walk keeps the names and namespace gathered up to the
    // last valid outer type.
    if (depth == md::MAX_NESTING_DEPTH || !seen.insert(enclosing).second) {
      VELK_DEBUG(logger(), "TypeDef[0x{:x}] nesting ends early: a cycle or too deep at 0x{:x}", row_id, enclosing);
      break;
    }
    names.emplace_back(outer->name);
    ns = outer->namespace_;
    found = index.find(enclosing);
  }
  std::reverse(names.begin(), names.end());
  return {std::string(ns), std::move(names)};
}

std::pair<std::string, std::vector<std::string>> resolve_nested_typeref_name(const DnFile& file, uint32_t row_id,
                                                                               const md::TypeRefRow& row) {
  // A TypeRef is nested only when its scope is another TypeRef; any other scope makes it
  // top-level.
  if (row.resolution_scope.table != md::TABLE_TYPEREF) return {std::string(row.namespace_), {std::string(row.name)}};
  std::vector<std::string> names = {std::string(row.name)};
  std::string_view ns = row.namespace_;
  std::unordered_set<uint32_t> seen = {row_id};
  md::Ref scope = row.resolution_scope;
  for (size_t depth = 0; scope.table == md::TABLE_TYPEREF; ++depth) {
    const auto outer = file.type_ref(scope.row);
    if (!outer) {
      VELK_DEBUG(logger(), "TypeRef[0x{:x}] scope ends early: no TypeRef 0x{:x}", row_id, scope.row);
      std::reverse(names.begin(), names.end());
      return {std::string(row.namespace_), std::move(names)};
    }
    if (depth == md::MAX_NESTING_DEPTH || !seen.insert(scope.row).second) {
      VELK_DEBUG(logger(), "TypeRef[0x{:x}] scope ends early: a cycle or too deep at 0x{:x}", row_id, scope.row);
      break;
    }
    names.emplace_back(outer->name);
    ns = outer->namespace_;
    scope = outer->resolution_scope;
  }
  std::reverse(names.begin(), names.end());
  return {std::string(ns), std::move(names)};
}

// The file is mixed mode exactly when the ILONLY flag is clear in the CLR header flags.
bool is_dotnet_mixed_mode(const DnFile& file) { return !(file.clr_flags() & formats::dotnet::COMIMAGE_FLAGS_ILONLY); }

DnfileMethodBodyReader::DnfileMethodBodyReader(const DnFile& file, const md::MethodDefRow& row) : file_(file) {
  // A body RVA that maps to no file offset starts the reader at offset 0.
  offset_ = file.rva_to_offset(row.rva).value_or(0);
}

std::vector<uint8_t> DnfileMethodBodyReader::read(size_t n) {
  std::vector<uint8_t> out;
  // When the offset maps to no RVA, the result is empty; near the end of the image it may also be
  // shorter than n.
  if (const auto rva = file_.offset_to_rva(offset_)) {
    const auto bytes = file_.pe().bytes_at_rva_upto(*rva, n);
    out.assign(bytes.begin(), bytes.end());
  }
  // The offset advances by n even after a short or empty read, so later reads stay in step with
  // the byte counts the caller asked for.
  offset_ += n;
  return out;
}

}  // namespace velk::features::extractors::dnfile
