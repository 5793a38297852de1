// The .NET metadata reader, the metadata helpers and the .NET file features over the C#
// fixtures of tests/data/dotnet (sources and build.sh beside them): headers, streams,
// nested and generic types, runs, property accessors, member references, P/Invoke,
// non-ASCII user strings, method bodies, architectures and mixed mode; and the damaged
// copies in tests/data/dotnet/malformed, whose readers must end with what they could read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file_extractor_checks.h"
#include "velk/exceptions.h"
#include "velk/features/extractors/dnfile/helpers.h"
#include "velk/features/extractors/dotnetfile.h"
#include "velk/formats/dotnet.h"

namespace {

using namespace velk;
using namespace velk::features::extractors;
using namespace velk::features::extractors::dnfile;
using namespace velk::features::extractors::file_checks;
namespace md = velk::formats::dotnet;
using Bytes = std::vector<uint8_t>;

// Joins VELK_TEST_DATA, "/dotnet/" and the name, so names such as "malformed/x.exe" reach the
// subfolder.
Bytes fixture(const std::string& name) { return read_file(std::string(VELK_TEST_DATA) + "/dotnet/" + name); }

// Puts the MethodDef table number 0x06 in the top byte of a metadata token, so row 19 gives
// 0x06000013; a row needs to fit in the low 24 bits or it spills into the table byte.
constexpr uint32_t methoddef(uint32_t row) { return 0x06000000 | row; }

// Linear scan that returns the first entry whose str() equals text, or nullptr; the pointer points
// into the vector, so it is only usable while that vector lives unchanged.
const DnType* find_member(const std::vector<DnType>& types, const std::string& text) {
  for (const auto& t : types)
    if (t.str() == text) return &t;
  return nullptr;
}

// ----------------------------------------------------------------------------------------
// Reader

TEST(DotnetReader, HeadersStreamsAndTables) {
  const Bytes bytes = fixture("features.exe");
  const DnFile file(bytes);
  ASSERT_TRUE(file.has_clr_header());
  ASSERT_TRUE(file.has_tables());
  EXPECT_TRUE(file.warnings().empty());
  // Equality with ILONLY alone means no other CLR flag, 32BITREQUIRED included, is set in this
  // fixture.
  EXPECT_EQ(file.clr_flags(), md::COMIMAGE_FLAGS_ILONLY);
  EXPECT_EQ(file.entry_point(), methoddef(19));  // Worker.Main
  EXPECT_EQ(file.clr_header()->major_runtime_version, 2);
  EXPECT_EQ(file.version_string(), "v4.0.30319");
  std::vector<std::string> names;
  for (const auto& s : file.streams()) names.emplace_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"#~", "#Strings", "#US", "#GUID", "#Blob"}));
  // Under ECMA-335 each set bit of HeapSizes widens one heap's indexes to four bytes, so zero
  // means every heap index in these tables is two bytes wide.
  EXPECT_EQ(file.heap_sizes(), 0);
  EXPECT_EQ(file.row_count(md::TABLE_TYPEDEF), 6u);
  EXPECT_EQ(file.row_count(md::TABLE_METHODDEF), 20u);
  EXPECT_EQ(file.module(1)->name, "features.exe");
  EXPECT_TRUE(file.guid(1).has_value());  // the module's Mvid
  // GUID heap indexes start at 1 and this fixture holds a single GUID, so index 2 is past the heap
  // and yields no value.
  EXPECT_FALSE(file.guid(2).has_value());

  // The generic class's extends column is a coded TypeDefOrRef index to TypeRef System.Object.
  const auto box = file.type_def(5);
  // TypeDef rows count from 1 with row 1 being <Module>, so row 5 is the fifth type in the table.
  EXPECT_EQ(box->name, "Box`1");
  ASSERT_EQ(box->extends.table, md::TABLE_TYPEREF);
  EXPECT_EQ(file.type_ref(box->extends.row)->name, "Object");

  // Runs: Box`1 owns one field and MethodDef rows 6 to 8; the last type's run ends at the table.
  std::vector<uint32_t> rows;
  // A run goes from a type's MethodList index up to the next type's, so Box`1 starting at 6 and
  // yielding 6 to 8 means TypeDef 6 starts its list at 9.
  for (const auto& r : file.method_run(5)) rows.push_back(r.row);
  EXPECT_EQ(rows, (std::vector<uint32_t>{6, 7, 8}));
  // TypeDef 6 is the last of the six types, so its run ends at the table's end: MethodDef rows 9
  // to 20, 20 - 9 + 1 = 12 rows.
  EXPECT_EQ(file.method_run(6).size(), 12u);
  EXPECT_EQ(file.field_run(5).size(), 1u);
  // A type row past the table gives an empty run, not an error.
  EXPECT_TRUE(file.method_run(7).empty());
}

TEST(DotnetReader, NoClrHeaderAndNoPeFile) {
  // A native PE fixture with no CLR header, used both for the reader and the extractor below.
  const Bytes native = read_file(std::string(VELK_TEST_DATA) + "/pe/capabilities64.exe");
  const DnFile file(native);
  EXPECT_FALSE(file.has_clr_header());
  // With no metadata every row count reads as zero, which is why the type list built from them is
  // empty.
  EXPECT_EQ(file.row_count(md::TABLE_TYPEDEF), 0u);
  EXPECT_TRUE(get_dotnet_types(file).empty());
  // Starts with "MZ" but is far too short to be a PE image: unlike the native file above, this
  // throws instead of building a reader.
  const Bytes junk = {'M', 'Z', 1, 2, 3};
  EXPECT_THROW(DnFile{junk}, PEFormatError);
  // The extractor built on a plain PE file (detection asks every PE file) answers its
  // global features and no file features instead of failing.
  DotnetFileFeatureExtractor ex(native);
  EXPECT_FALSE(ex.is_dotnet_file());
  EXPECT_EQ(addresses_of(global_features(ex), OS("any")).size(), 1u);
  EXPECT_TRUE(file_features(ex).empty());
}

TEST(DotnetReader, MethodBodies) {
  const Bytes bytes = fixture("features.exe");
  const DnFile file(bytes);
  // Pairs of MethodDef token and parsed body, one per method whose row points at IL.
  const auto bodies = get_dotnet_managed_method_bodies(file);
  // Every method but the two P/Invoke declarations has IL.
  EXPECT_EQ(bodies.size(), 18u);
  for (const auto& [token, body] : bodies) {
    EXPECT_NE(token, methoddef(10));
    EXPECT_NE(token, methoddef(11));
    // The copied code matches the size in its header, and the IL starts right after that header.
    EXPECT_EQ(body.code.size(), body.code_size);
    EXPECT_EQ(body.code_offset, body.offset + body.header_size);
    // A tiny header is a single byte, so any body that is not fat has to report a header size of
    // 1.
    EXPECT_EQ(body.fat ? body.header_size : 1, body.header_size);
    EXPECT_EQ(body.code.back(), 0x2A) << std::hex << token;  // every body here ends in ret
  }
  // A P/Invoke row has no RVA and so no body; an RVA outside the file gives none either.
  EXPECT_FALSE(read_dotnet_method_body(file, *file.method_def(10)).has_value());
  // Row 1 is copied and only its RVA moved far past the image, so any failure comes from the RVA
  // alone.
  md::MethodDefRow outside = *file.method_def(1);
  outside.rva = 0x7FFFFFF0;
  EXPECT_FALSE(read_dotnet_method_body(file, outside).has_value());
  // Fetch has locals and a try/finally: a fat header with an exception section.
  const auto fetch = std::find_if(bodies.begin(), bodies.end(), [](const auto& b) { return b.first == methoddef(17); });
  ASSERT_NE(fetch, bodies.end());
  EXPECT_TRUE(fetch->second.fat);
  EXPECT_NE(fetch->second.local_var_sig_token, 0u);
  ASSERT_EQ(fetch->second.clauses.size(), 1u);
  EXPECT_EQ(fetch->second.clauses[0].flags, 2u);  // finally
}

TEST(DotnetReader, UserStringsAndTokens) {
  const Bytes bytes = fixture("features.exe");
  const DnFile file(bytes);
  // A 0x70 token's low 24 bits are a #US heap offset; "nested" is 12 UTF-16 bytes plus a final
  // byte and a one-byte length, 14 bytes from offset 1, so the next string sits at 0x0F.
  EXPECT_EQ(read_dotnet_user_string(file, 0x70000001), "nested");
  // The ten UTF-16 units take 21 bytes plus a length byte, so the next entry starts at 0x0F + 22 =
  // 0x25, the token used below; the text comes back as UTF-8.
  EXPECT_EQ(read_dotnet_user_string(file, 0x7000000F), "café ☕ 日本語");
  const auto s = resolve_dotnet_token(file, 0x70000025);
  EXPECT_EQ(s.kind, ResolvedToken::Kind::USER_STRING);
  EXPECT_EQ(s.user_string, "plain ascii text");
  // An offset far beyond the #US heap yields no string.
  EXPECT_FALSE(read_dotnet_user_string(file, 0x70FFFFFF).has_value());
  struct Case {
    uint32_t token;
    ResolvedToken::Kind kind;
  };
  // In order: TypeDef row 1 resolves; row 0 does not exist since rows start at 1; row 7 is past
  // the six TypeDefs; table 0x3F is no table; MemberRef row 1 resolves; #US offset 0xFFFF is past
  // the heap.
  for (const Case c : {Case{0x02000001, ResolvedToken::Kind::ROW}, Case{0x02000000, ResolvedToken::Kind::INVALID},
                       Case{0x02000007, ResolvedToken::Kind::INVALID}, Case{0x3F000001, ResolvedToken::Kind::INVALID},
                       Case{0x0A000001, ResolvedToken::Kind::ROW}, Case{0x7000FFFF, ResolvedToken::Kind::INVALID}})
    EXPECT_EQ(resolve_dotnet_token(file, c.token).kind, c.kind) << std::hex << c.token;
  EXPECT_FALSE(get_dotnet_table_row(file, md::TABLE_TYPEDEF, 0).has_value());
  EXPECT_TRUE(get_dotnet_table_row(file, md::TABLE_TYPEDEF, 1).has_value());
  // The row is masked to 24 bits before the table goes into the top byte: 0x1234567 loses its 0x1
  // and becomes 0x0A234567.
  EXPECT_EQ(calculate_dotnet_token_value(md::TABLE_MEMBERREF, 0x1234567), 0x0A234567u);
}

// ----------------------------------------------------------------------------------------
// Helpers

TEST(DotnetHelpers, TypesMethodsAndAccessors) {
  const Bytes bytes = fixture("features.exe");
  const DnFile file(bytes);
  const auto methods = get_dotnet_managed_methods(file);
  struct Case {
    const char* text;
    uint32_t row;
    std::optional<FeatureAccess> access;
  };
  for (const Case& c : {
           // Nested classes are joined with "/", the namespace leads with a dot, and the member
           // follows "::"; constructors show without a leading dot.
           Case{"Demo.Outer.A/B/C::M", 4, std::nullopt},
           Case{"Demo.Outer.A/B/C::cctor", 5, std::nullopt},
           Case{"Demo.Outer.Box`1::ctor", 6, std::nullopt},
           Case{"Demo.Worker::Timeout", 12, FeatureAccess::READ},
           Case{"Demo.Worker::OpenFile", 10, std::nullopt},
           // A getter's name without a property that owns it: no access.
           Case{"Demo.Worker::Value", 16, std::nullopt},
       }) {
    const auto it = std::find_if(methods.begin(), methods.end(), [&](const DnType& t) { return t.token == methoddef(c.row); });
    ASSERT_NE(it, methods.end()) << c.text;
    EXPECT_EQ(it->str(), c.text);
    EXPECT_EQ(it->access, c.access) << c.text;
  }
  EXPECT_EQ(std::find_if(methods.begin(), methods.end(), [](const DnType& t) { return t.token == methoddef(13); })->access,
            FeatureAccess::WRITE);
  const auto c = std::find_if(methods.begin(), methods.end(), [](const DnType& t) { return t.token == methoddef(4); });
  // class_ holds the nesting chain from the outermost class inward, while the namespace belongs
  // only to the outermost.
  EXPECT_EQ(c->class_, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(c->namespace_, "Demo.Outer");

  const auto fields = get_dotnet_fields(file);
  EXPECT_NE(find_member(fields, "Demo.Outer.A/B/C::Depth"), nullptr);
  EXPECT_NE(find_member(fields, "Demo.Worker::timeout"), nullptr);

  const auto types = get_dotnet_types(file);
  // TypeDefs come first and TypeRefs after them, so index 3 is TypeDef row 4 and index 6, just
  // past the six TypeDefs, is TypeRef row 1 with token 0x01000001.
  ASSERT_EQ(types.size(), file.row_count(md::TABLE_TYPEDEF) + file.row_count(md::TABLE_TYPEREF));
  EXPECT_EQ(types[0].str(), "<Module>");
  EXPECT_EQ(types[3].str(), "Demo.Outer.A/B/C");
  EXPECT_EQ(types[6].token, 0x01000001u);
}

TEST(DotnetHelpers, ManagedAndUnmanagedImports) {
  const Bytes bytes = fixture("features.exe");
  const DnFile file(bytes);
  const auto imports = get_dotnet_managed_imports(file);
  // Imports come from MemberRefs; this one is a property setter, hence WRITE, at MemberRef row 9,
  // token 0x0A000009.
  const DnType* timeout = find_member(imports, "System.Net.WebRequest::Timeout");
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->access, FeatureAccess::WRITE);
  EXPECT_EQ(timeout->token, 0x0A000009u);
  const DnType* ctor = find_member(imports, "System.Net.WebClient::ctor");
  ASSERT_NE(ctor, nullptr);
  EXPECT_FALSE(ctor->access.has_value());
  // A property read on an external type is tagged READ, while a constructor reference gets no
  // access.
  const DnType* machine = find_member(imports, "System.Environment::MachineName");
  ASSERT_NE(machine, nullptr);
  EXPECT_EQ(machine->access, FeatureAccess::READ);
  // Member references on TypeSpecs (the generic List<string>) are no imports.
  EXPECT_EQ(find_member(imports, "System.Collections.Generic.List`1::Add"), nullptr);

  const auto natives = get_dotnet_unmanaged_imports(file);
  // One entry per P/Invoke MethodDef row, in row order, each carrying its module and entry-point
  // names.
  EXPECT_EQ(natives, (std::vector<DnUnmanagedMethod>{{methoddef(10), "kernel32", "CreateFileA"},
                                                     {methoddef(11), "user32", "MessageBoxW"}}));
  // str() joins module and function with a dot.
  EXPECT_EQ(natives[0].str(), "kernel32.CreateFileA");
}

TEST(DotnetHelpers, FormatName) {
  // Namespace and classes are joined with "."; nested classes use "/"; a member is appended after
  // "::"; an empty namespace leaves no leading dot.
  EXPECT_EQ(format_name({"WebClient"}, "System.Net"), "System.Net.WebClient");
  EXPECT_EQ(format_name({"Outer", "Inner"}, "", "ctor"), "Outer/Inner::ctor");
  EXPECT_EQ(format_name({"File"}, "System.IO", "ReadAllBytes"), "System.IO.File::ReadAllBytes");
}

// ----------------------------------------------------------------------------------------
// File features

TEST(DotnetFileFeatures, ImportsClassesNamespacesAndFormat) {
  DotnetFileFeatureExtractor ex(fixture("features.exe"));
  ASSERT_TRUE(ex.is_dotnet_file());
  EXPECT_FALSE(ex.is_mixed_mode());
  EXPECT_EQ(ex.get_entry_point(), methoddef(19));
  // Major and minor runtime version come from the CLR header as a pair.
  EXPECT_EQ(ex.get_runtime_version(), (std::pair<uint16_t, uint16_t>{2, 5}));
  EXPECT_EQ(ex.get_meta_version_string(), "v4.0.30319");
  EXPECT_EQ(ex.get_base_address(), NO_ADDRESS);
  const auto pairs = file_features(ex);
  // Each P/Invoke import is emitted with and without its module and, since MessageBoxW ends in W,
  // with and without that suffix too, all at the declaring MethodDef token.
  for (const char* name : {"user32.MessageBoxW", "MessageBoxW", "user32.MessageBox", "MessageBox"})
    EXPECT_EQ(addresses_of(pairs, Import(name)), std::vector<Address>{DNTokenAddress(methoddef(11))}) << name;
  // The A suffix is dropped the same way, giving CreateFile for CreateFileA.
  EXPECT_EQ(addresses_of(pairs, Import("kernel32.CreateFile")), std::vector<Address>{DNTokenAddress(methoddef(10))});
  EXPECT_EQ(addresses_of(pairs, Import("System.Net.WebRequest::Timeout")),
            std::vector<Address>{DNTokenAddress(0x0A000009)});
  // Getter and setter are both named after the property, so one name maps to two MethodDef
  // addresses.
  EXPECT_EQ(addresses_of(pairs, FunctionName("Demo.Worker::Timeout")).size(), 2u);  // getter and setter
  // A class feature sits at its TypeDef token, 0x02000004 for TypeDef row 4.
  EXPECT_EQ(addresses_of(pairs, Class("Demo.Outer.A/B/C")), std::vector<Address>{DNTokenAddress(0x02000004)});
  EXPECT_EQ(addresses_of(pairs, Class("System.Net.WebClient")).size(), 1u);
  EXPECT_EQ(addresses_of(pairs, Namespace("System")), std::vector<Address>{NO_ADDRESS});  // many TypeRefs, once
  EXPECT_EQ(addresses_of(pairs, Namespace("Demo.Outer")).size(), 1u);
  EXPECT_EQ(addresses_of(pairs, Format("dotnet")), std::vector<Address>{NO_ADDRESS});
  EXPECT_EQ(addresses_of(pairs, Format("pe")), std::vector<Address>{NO_ADDRESS});
  EXPECT_TRUE(addresses_of(pairs, Characteristic("mixed mode")).empty());
  EXPECT_FALSE(addresses_of(pairs, String("plain ascii text")).empty());
  // The handlers' order: imports first, classes last.
  EXPECT_EQ(pairs.front().feature.kind(), FeatureKind::Import);
  EXPECT_EQ(pairs.back().feature.kind(), FeatureKind::Class);
  expect_only_file_features(ex, 0, dotnetfile::FILE_ONLY_MESSAGE.data());
}

TEST(DotnetFileFeatures, ArchitectureAndMixedMode) {
  Bytes x64_required = fixture("x64.exe");
  {
    const DnFile file(x64_required);
    // In the CLR header the Flags field follows the 4-byte size, the two 2-byte version numbers
    // and the 8-byte metadata directory, so it starts 16 bytes in.
    const size_t at = *file.rva_to_offset(file.clr_header()->rva) + 16;
    x64_required[at] |= md::COMIMAGE_FLAGS_32BITREQUIRED;
  }
  struct Case {
    const char* name;
    Bytes bytes;
    const char* arch;
    bool mixed;
  };
  // A PE32 image is i386 only with 32BITREQUIRED and any CPU without it; PE32+ is amd64, but the
  // contradictory 32BITREQUIRED on PE32+ falls back to any; clearing ILONLY marks mixed mode.
  const std::vector<Case> cases = {
      {"platform-neutral PE32", fixture("anycpu.exe"), "any", false},
      {"PE32 with 32BITREQUIRED", fixture("x86.exe"), "i386", false},
      {"PE32+", fixture("x64.exe"), "amd64", false},
      {"PE32+ with 32BITREQUIRED", x64_required, "any", false},
      {"ILONLY clear", fixture("mixed_mode.exe"), "i386", true},
  };
  for (const Case& c : cases) {
    DotnetFileFeatureExtractor ex(c.bytes);
    const auto globals = global_features(ex);
    // Exactly two: one OS and one Arch feature.
    EXPECT_EQ(globals.size(), 2u) << c.name;  // no format among the global features
    EXPECT_EQ(addresses_of(globals, OS("any")).size(), 1u) << c.name;
    EXPECT_EQ(addresses_of(globals, Arch(c.arch)).size(), 1u) << c.name;
    EXPECT_EQ(ex.is_mixed_mode(), c.mixed) << c.name;
    EXPECT_EQ(addresses_of(file_features(ex), Characteristic("mixed mode")).size(), c.mixed ? 1u : 0u) << c.name;
  }
}

TEST(DotnetFileFeatures, AssemblyWithoutMethods) {
  // A library with types but no methods has no entry point token, so it reports 0 and no function
  // names.
  DotnetFileFeatureExtractor ex(fixture("empty.dll"));
  const auto pairs = file_features(ex);
  EXPECT_EQ(ex.get_entry_point(), 0u);
  for (const auto& p : pairs) EXPECT_NE(p.feature.kind(), FeatureKind::FunctionName);
  EXPECT_EQ(addresses_of(pairs, Class("Empty.Color")).size(), 1u);
}

// ----------------------------------------------------------------------------------------
// Damaged metadata: the reader keeps what it could read and every walk ends.

TEST(DotnetMalformed, ReadersEndWithWhatTheyCouldRead) {
  struct Case {
    const char* file;
    const char* warning;  // part of some warning; "" for none
  };
  // Each fixture damages a different part; a nonempty warning is matched as a substring of any
  // warning the reader recorded.
  for (const Case& c : {Case{"huge_row_counts.exe", "table TypeDef claims 4294967295 rows"},
                        Case{"heap_offsets_past_end.exe", ""}, Case{"cyclic_nesting.exe", ""},
                        Case{"all_64_tables.exe", "are not read"}, Case{"cut_in_tables.exe", "cut from"},
                        Case{"unknown_table.exe", "unknown table 0x2d"}}) {
    const Bytes bytes = fixture(std::string("malformed/") + c.file);
    const DnFile file(bytes);
    // An empty warning has a zero first byte, which skips the warning check for that fixture.
    if (*c.warning) {
      const auto& w = file.warnings();
      EXPECT_TRUE(std::any_of(w.begin(), w.end(), [&](const std::string& s) { return s.find(c.warning) != s.npos; }))
          << c.file;
    }
    DotnetFileFeatureExtractor ex(bytes);
    // Even damaged metadata yields some file features, so the extractor is neither empty nor
    // throwing.
    EXPECT_FALSE(file_features(ex).empty()) << c.file;
    (void)get_dotnet_managed_method_bodies(file);
    (void)get_dotnet_fields(file);
    EXPECT_GT(md::decode_all(file).cells, 0u) << c.file;
  }
}

TEST(DotnetMalformed, CyclicNestingAndScopesEnd) {
  const Bytes bytes = fixture("malformed/cyclic_nesting.exe");
  const DnFile file(bytes);
  const auto types = get_dotnet_types(file);
  // B and C enclose each other: each name holds both once, the walk stopping at the repeat.
  EXPECT_EQ(types[2].str(), "C/B");
  EXPECT_EQ(types[3].str(), "B/C");
  // TypeRef 1 and 2 scope each other.
  const auto first = types[file.row_count(md::TABLE_TYPEDEF)];
  EXPECT_EQ(first.class_.size(), 2u);
}

TEST(DotnetMalformed, UnknownTableKeepsTheTablesBeforeIt) {
  const Bytes bytes = fixture("malformed/unknown_table.exe");
  const DnFile file(bytes);
  const Bytes good_bytes = fixture("features.exe");
  const DnFile good(good_bytes);
  // The tables read before the unknown one give the same types and P/Invoke imports as the intact
  // features.exe.
  EXPECT_EQ(get_dotnet_types(file), get_dotnet_types(good));
  EXPECT_EQ(get_dotnet_unmanaged_imports(file), get_dotnet_unmanaged_imports(good));
}

TEST(DotnetMalformed, HeapOffsetsPastTheEndGiveEmptyEntries) {
  const Bytes bytes = fixture("malformed/heap_offsets_past_end.exe");
  const DnFile file(bytes);
  // A name offset past the end of #Strings reads as an empty name instead of failing the row.
  EXPECT_EQ(file.type_def(2)->name, "");
  EXPECT_FALSE(file.blob(100).has_value());
  // The same #US token that reads in features.exe gives nothing when its offset falls past this
  // heap.
  EXPECT_FALSE(read_dotnet_user_string(file, 0x7000000F).has_value());
}

}  // namespace
