// velk-dotnet-dump: prints what the .NET metadata reader finds in an assembly, one item a
// line with tab-separated fields, for scripts that compare it with other readers
// (scripts/compare_monodis.py) and for eyes.
//   velk-dotnet-dump FILE                 the metadata lines below
//   velk-dotnet-dump --il FILE            one "il" line per method body instead
//   velk-dotnet-dump --code-dir DIR FILE  also writes each body's code bytes to
//                                         DIR/<token>.bin (CIL fuzz corpus)
// Lines:
//   header   <CLR flags> <entry point> <runtime major.minor> <metadata version string>
//   typedef  <row> <name (Ns.Outer/Inner)> <FieldList> <MethodList> <flags> <TypeNamespace> <TypeName>
//   method   <row> <owning TypeDef row> <method name>
//   memberref <row> <parent table> <parent row> <parent name (TypeRef parents)> <name>
//   implmap  <row> <flags> <import name> <module name> <forwarded member token>
//   warning  <text>
//   il       <MethodDef token> <body RVA> <instruction count> <mnemonics, blank-separated>
//            [<decoding error>]
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/extractors/dnfile/helpers.h"
#include "velk/formats/cil.h"

namespace {

namespace md = velk::formats::dotnet;
namespace dn = velk::features::extractors::dnfile;

std::string type_name(const dn::DnFile& file, const dn::NestedClassIndex& index, uint32_t row) {
  const auto def = file.type_def(row);
  if (!def) return "";
  const auto [ns, classes] = dn::resolve_nested_typedef_name(file, index, row, *def);
  return dn::format_name(classes, ns);
}

// The il lines: every method body as the CIL decoder reads it.
void print_il(const dn::DnFile& file, const std::string& code_dir) {
  velk::formats::cil::DecodedBody decoded;
  for (const auto& [token, body] : dn::get_dotnet_managed_method_bodies(file)) {
    velk::formats::cil::decode(body.code, decoded);
    std::string mnemonics;
    for (const auto& insn : decoded.instructions) {
      if (!mnemonics.empty()) mnemonics += ' ';
      mnemonics += velk::formats::cil::opcode_info(insn.opcode)->mnemonic;
    }
    std::printf("il\t0x%08x\t0x%x\t%zu\t%s%s%s\n", token, body.rva, decoded.instructions.size(), mnemonics.c_str(),
                decoded.error.empty() ? "" : "\t", decoded.error.c_str());
    if (!code_dir.empty()) {
      std::ofstream out(code_dir + "/" + std::to_string(token) + ".bin", std::ios::binary);
      out.write(reinterpret_cast<const char*>(body.code.data()), static_cast<std::streamsize>(body.code.size()));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool il = false;
  std::string code_dir;
  int at = 1;
  for (; at < argc - 1; ++at) {
    const std::string opt = argv[at];
    if (opt == "--il") {
      il = true;
    } else if (opt == "--code-dir" && at + 2 < argc) {
      il = true;
      code_dir = argv[++at];
    } else {
      break;
    }
  }
  if (at != argc - 1) {
    std::fprintf(stderr, "usage: velk-dotnet-dump [--il] [--code-dir DIR] FILE\n");
    return 2;
  }
  argv[1] = argv[at];
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const dn::DnFile file(bytes);
    if (!file.has_clr_header()) {
      std::fprintf(stderr, "%s: no CLR header\n", argv[1]);
      return 1;
    }
    if (il) {
      print_il(file, code_dir);
      return 0;
    }
    const auto& clr = *file.clr_header();
    std::printf("header\t0x%x\t0x%08x\t%u.%u\t%s\n", clr.flags, clr.entry_point_token, clr.major_runtime_version,
                clr.minor_runtime_version, std::string(file.version_string()).c_str());
    const auto index = dn::get_dotnet_nested_class_table_index(file);
    for (uint32_t row = 1; row <= file.row_count(md::TABLE_TYPEDEF); ++row) {
      const auto def = file.type_def(row);
      std::printf("typedef\t%u\t%s\t%u\t%u\t0x%x\t%s\t%s\n", row, type_name(file, index, row).c_str(),
                  def->field_list, def->method_list, def->flags, std::string(def->namespace_).c_str(),
                  std::string(def->name).c_str());
    }
    for (uint32_t row = 1; row <= file.row_count(md::TABLE_TYPEDEF); ++row) {
      for (const md::Ref& m : file.method_run(row)) {
        const auto method = file.method_def(m.row);
        std::printf("method\t%u\t%u\t%s\n", m.row, row, method ? std::string(method->name).c_str() : "");
      }
    }
    for (uint32_t row = 1; row <= file.row_count(md::TABLE_MEMBERREF); ++row) {
      const auto ref = file.member_ref(row);
      std::string parent;
      if (ref->class_.table == md::TABLE_TYPEREF) {
        if (const auto t = file.type_ref(ref->class_.row)) {
          const auto [ns, classes] = dn::resolve_nested_typeref_name(file, ref->class_.row, *t);
          parent = dn::format_name(classes, ns);
        }
      }
      const auto table = md::table_name(ref->class_.table);
      std::printf("memberref\t%u\t%s\t%u\t%s\t%s\n", row, table ? std::string(*table).c_str() : "-",
                  ref->class_.row, parent.c_str(), std::string(ref->name).c_str());
    }
    for (uint32_t row = 1; row <= file.row_count(md::TABLE_IMPLMAP); ++row) {
      const auto map = file.impl_map(row);
      const auto module = file.module_ref(map->import_scope.row);
      std::printf("implmap\t%u\t%u\t%s\t%s\t0x%08x\n", row, map->mapping_flags, std::string(map->import_name).c_str(),
                  module ? std::string(module->name).c_str() : "", map->member_forwarded.token());
    }
    for (const auto& w : file.warnings()) std::printf("warning\t%s\n", w.c_str());
  } catch (const velk::ParseError& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
