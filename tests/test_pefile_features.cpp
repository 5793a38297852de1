// PE file features over the committed mingw-w64 fixtures (tests/data/pe, see build.sh):
// exports at their addresses with the forwarded one, imports by name and by ordinal with
// their variants, sections, embedded and XOR-encoded embedded PE files, strings, the order
// of the handlers, the global features; and small images built here for the edge cases of
// names (no DLL extension, non-ASCII bytes) and machines without an architecture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "file_extractor_checks.h"
#include "pe_builder.h"
#include "velk/exceptions.h"
#include "velk/features/extractors/pefile.h"

namespace {

using namespace velk;
using namespace velk::features::extractors;
using namespace velk::features::extractors::file_checks;
using Bytes = std::vector<uint8_t>;

// Joins the VELK_TEST_DATA directory with pe/ and the name without checking that the file exists.
// A missing fixture shows up as the IOError that the path constructor throws, as NotAPeFile
// checks.
std::string fixture(const std::string& name) { return std::string(VELK_TEST_DATA) + "/pe/" + name; }

// Returns the index of the first pair of the given kind, or pairs.size() when there is none, so an
// absent kind compares as later than every present one. HandlersInOrderEndingWithFormat relies on
// this: its check that strings is below pairs.size() is what catches a file with no strings at
// all.
size_t first_index(const std::vector<FeaturePair>& pairs, FeatureKind kind) {
  for (size_t i = 0; i < pairs.size(); ++i)
    if (pairs[i].feature.kind() == kind) return i;
  return pairs.size();
}

// ----------------------------------------------------------------------------------------
// Fixtures

struct FeatureCase {
  // Used as the gtest parameter name by the generator below, so it must be unique and hold only
  // letters, digits and underscores.
  const char* name;
  // File name under the pe fixture directory, resolved through fixture().
  const char* file;
  Feature feature;
  // The address it must be produced at; nullopt: must not be produced at all.
  std::optional<Address> address;
};

// Empty parameterised fixture; each FeatureCase in the suite below becomes one test.
class PefileFixtureFeatures : public testing::TestWithParam<FeatureCase> {};

// Extracts every file feature of the fixture and gathers each address at which the case's feature
// occurs.
TEST_P(PefileFixtureFeatures, ProducedWhereExpected) {
  const FeatureCase& c = GetParam();
  PefileFeatureExtractor ex{std::filesystem::path(fixture(c.file))};
  const auto found = addresses_of(file_features(ex), c.feature);
  // A present feature may also occur at other addresses, so the check only asks that the expected
  // one is among them. An absent feature must not occur anywhere in the file.
  if (c.address) {
    EXPECT_NE(std::find(found.begin(), found.end(), *c.address), found.end())
        << c.feature << " not at " << *c.address << " (found " << found.size() << " times)";
  } else {
    EXPECT_TRUE(found.empty()) << c.feature << " produced " << found.size() << " times";
  }
}

// Each case names one file and one feature. Exports, import slots and sections are expected at
// image base plus RVA, embedded files at file offsets, and the format at NO_ADDRESS.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, PefileFixtureFeatures,
    testing::Values(
        // exports64.dll: image base 0x321e70000; ordinals 1, 2, 5 (by ordinal only), 6, 7, 9.
        FeatureCase{"named_export", "exports64.dll", Export("fixture_add"), AbsoluteVirtualAddress(0x321e71370)},
        FeatureCase{"data_export", "exports64.dll", Export("fixture_counter"), AbsoluteVirtualAddress(0x321e73010)},
        FeatureCase{"export_named_like_api", "exports64.dll", Export("CreateFileA"),
                    AbsoluteVirtualAddress(0x321e7137e)},
        FeatureCase{"forwarded_export_as_forwarder", "exports64.dll", Export("ntdll.RtlAllocateHeap"),
                    AbsoluteVirtualAddress(0x321e78084)},
        FeatureCase{"forwarded_export_characteristic", "exports64.dll", Characteristic("forwarded export"),
                    AbsoluteVirtualAddress(0x321e78084)},
        FeatureCase{"forwarded_export_own_name_absent", "exports64.dll", Export("HeapAlloc"), std::nullopt},
        FeatureCase{"ordinal_only_export_absent", "exports64.dll", Export("fixture_hidden"), std::nullopt},
        FeatureCase{"export32_forwarded", "exports32.dll", Export("ntdll.RtlAllocateHeap"),
                    AbsoluteVirtualAddress(0x6d9c7084)},
        FeatureCase{"export32_named", "exports32.dll", Export("fixture_mul"), AbsoluteVirtualAddress(0x6d9c14bb)},
        FeatureCase{"no_forwarded_export_in_exe", "capabilities64.exe", Characteristic("forwarded export"),
                    std::nullopt},
        // capabilities64.exe: image base 0x140000000; ntohl is ws2_32.dll ordinal 14.
        FeatureCase{"ordinal_import", "capabilities64.exe", Import("ws2_32.#14"), AbsoluteVirtualAddress(0x14000e370)},
        FeatureCase{"ordinal_import_bare_absent", "capabilities64.exe", Import("#14"), std::nullopt},
        FeatureCase{"ordinal_import_named_absent", "capabilities64.exe", Import("ntohl"), std::nullopt},
        FeatureCase{"import_qualified", "capabilities64.exe", Import("kernel32.CreateFileW"),
                    AbsoluteVirtualAddress(0x14000e3d0)},
        FeatureCase{"import_bare", "capabilities64.exe", Import("CreateFileW"), AbsoluteVirtualAddress(0x14000e3d0)},
        FeatureCase{"import_qualified_without_w", "capabilities64.exe", Import("kernel32.CreateFile"),
                    AbsoluteVirtualAddress(0x14000e3d0)},
        FeatureCase{"import_bare_without_w", "capabilities64.exe", Import("CreateFile"),
                    AbsoluteVirtualAddress(0x14000e3d0)},
        FeatureCase{"import_upper_case_dll", "capabilities64.exe", Import("advapi32.RegOpenKeyExW"),
                    AbsoluteVirtualAddress(0x14000e3b0)},
        FeatureCase{"import_dll_keeps_no_extension", "capabilities64.exe", Import("ws2_32.dll.socket"), std::nullopt},
        FeatureCase{"import_socket", "capabilities64.exe", Import("ws2_32.socket"), AbsoluteVirtualAddress(0x14000e628)},
        FeatureCase{"delay_load_import_not_read", "capabilities64.exe", Import("MessageBoxA"), std::nullopt},
        FeatureCase{"import32_ordinal", "capabilities32.exe", Import("ws2_32.#14"), AbsoluteVirtualAddress(0x40e200)},
        FeatureCase{"import32_named", "capabilities32.exe", Import("kernel32.CreateFileW"),
                    AbsoluteVirtualAddress(0x40e230)},
        FeatureCase{"import_of_dll", "exports32.dll", Import("kernel32.LoadLibraryA"),
                    AbsoluteVirtualAddress(0x6d9c80d4)},
        // Sections at image base + RVA, names cut at the first NUL or at 8 bytes.
        FeatureCase{"section_text", "capabilities64.exe", Section(".text"), AbsoluteVirtualAddress(0x140001000)},
        FeatureCase{"section_reloc", "capabilities64.exe", Section(".reloc"), AbsoluteVirtualAddress(0x140011000)},
        FeatureCase{"section_long_name_reference", "capabilities32.exe", Section("/4"), AbsoluteVirtualAddress(0x40b000)},
        FeatureCase{"section_eight_bytes", "exports32.dll", Section(".eh_fram"), AbsoluteVirtualAddress(0x6d9c5000)},
        FeatureCase{"section_renamed_upx0", "packed64.exe", Section("UPX0"), AbsoluteVirtualAddress(0x140001000)},
        FeatureCase{"section_renamed_upx1", "packed64.exe", Section("UPX1"), AbsoluteVirtualAddress(0x140002000)},
        FeatureCase{"section_renamed_text_absent", "packed64.exe", Section(".text"), std::nullopt},
        // Embedded PE files: none in a plain file, whose own header at 0 is not reported.
        FeatureCase{"own_header_not_embedded", "capabilities64.exe", Characteristic("embedded pe"), std::nullopt},
        FeatureCase{"dll_not_embedded", "exports64.dll", Characteristic("embedded pe"), std::nullopt},
        FeatureCase{"embedded_plain", "embedded64.exe", Characteristic("embedded pe"), FileOffsetAddress(0xe00)},
        FeatureCase{"embedded_xor", "embedded64.exe", Characteristic("embedded pe"), FileOffsetAddress(0x3e00)},
        FeatureCase{"format", "packed64.exe", Format("pe"), NO_ADDRESS}),
    [](const testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.name); });

// Strings, ASCII and UTF-16LE, at the offsets where the file holds them.
TEST(PefileFeatures, StringsAtTheirFileOffsets) {
  // The bytes are kept here for searching and a copy goes to the extractor, so the offsets found
  // below refer to exactly what the extractor read.
  const Bytes bytes = read_file(fixture("capabilities64.exe"));
  PefileFeatureExtractor ex{Bytes(bytes)};
  const auto pairs = file_features(ex);
  struct Case {
    std::string text;
    std::string encoded;
  };
  std::string wide;
  // Interleaves each character with a zero byte, which is the UTF-16LE form of ASCII text: "fi"
  // becomes f 00 i 00.
  for (char c : std::string("fixture wide string for readers")) wide += std::string{c, '\0'};
  for (const Case& c : {Case{"update.example.invalid", "update.example.invalid"},
                        Case{"fixture wide string for readers", wide}}) {
    // std::search gives the first occurrence only; the extractor may report the string at further
    // offsets too, so only membership is checked below.
    const auto it = std::search(bytes.begin(), bytes.end(), c.encoded.begin(), c.encoded.end());
    // ASSERT rather than EXPECT, because without the string in the fixture the offset computed
    // below would be meaningless.
    ASSERT_NE(it, bytes.end()) << c.text;
    const auto at = FileOffsetAddress(static_cast<uint64_t>(it - bytes.begin()));
    const auto found = addresses_of(pairs, String(c.text));
    EXPECT_NE(std::find(found.begin(), found.end(), at), found.end()) << c.text;
  }
}

// Exact equality fixes the order as well: the XOR-encoded file at 0x3e00 comes out before the
// plain one at 0xe00, although it lies later in the file.
TEST(PefileFeatures, EmbeddedPeEncodedFirstThenPlain) {
  PefileFeatureExtractor ex{std::filesystem::path(fixture("embedded64.exe"))};
  const auto pairs = file_features(ex);
  // exports64.dll follows packed64.exe at 0xe00; exports32.dll XOR 0x55 follows at 0x3e00.
  EXPECT_EQ(addresses_of(pairs, Characteristic("embedded pe")),
            (std::vector<Address>{FileOffsetAddress(0x3e00), FileOffsetAddress(0xe00)}));
  // The embedded files' own exports are not the outer file's.
  EXPECT_TRUE(addresses_of(pairs, Export("fixture_add")).empty());
}

// Gathers every pair at the forwarder's address. Exact equality proves nothing else is reported
// there and that the export comes before its characteristic.
TEST(PefileFeatures, ForwardedExportGivesExactlyForwarderAndCharacteristic) {
  PefileFeatureExtractor ex{std::filesystem::path(fixture("exports64.dll"))};
  const auto pairs = file_features(ex);
  std::vector<FeaturePair> at_forwarder;
  for (const auto& p : pairs)
    if (p.address == AbsoluteVirtualAddress(0x321e78084)) at_forwarder.push_back(p);
  EXPECT_EQ(at_forwarder, (std::vector<FeaturePair>{{Export("ntdll.RtlAllocateHeap"), AbsoluteVirtualAddress(0x321e78084)},
                                                    {Characteristic("forwarded export"),
                                                     AbsoluteVirtualAddress(0x321e78084)}}));
  // Export names in the order the extractor yields them. The forwarder string is second because
  // its place follows the export's own name, HeapAlloc per the fixture cases above, which sorts
  // bytewise between CreateFileA and fixture_add.
  std::vector<std::string> exports;
  for (const auto& p : pairs)
    if (p.feature.kind() == FeatureKind::Export) exports.push_back(std::string(p.feature.text()));
  // Name-table order (sorted by name), the ordinal-only export left out.
  EXPECT_EQ(exports, (std::vector<std::string>{"CreateFileA", "ntdll.RtlAllocateHeap", "fixture_add",
                                               "fixture_counter", "fixture_mul"}));
}

// An import by ordinal gets only the qualified dll.#ordinal form at its IAT slot, with no bare
// "#14" and no API name.
TEST(PefileFeatures, OrdinalImportGivesOnlyTheQualifiedName) {
  PefileFeatureExtractor ex{std::filesystem::path(fixture("capabilities64.exe"))};
  const auto pairs = file_features(ex);
  std::vector<Feature> at_slot;
  for (const auto& p : pairs)
    if (p.address == AbsoluteVirtualAddress(0x14000e370)) at_slot.push_back(p.feature);
  EXPECT_EQ(at_slot, std::vector<Feature>{Import("ws2_32.#14")});
  std::vector<Feature> at_create_file;
  for (const auto& p : pairs)
    if (p.address == AbsoluteVirtualAddress(0x14000e3d0)) at_create_file.push_back(p.feature);
  // A named import ending in W gives four features at one slot, in this order: qualified, bare,
  // qualified without the W, bare without it.
  EXPECT_EQ(at_create_file, (std::vector<Feature>{Import("kernel32.CreateFileW"), Import("CreateFileW"),
                                                  Import("kernel32.CreateFile"), Import("CreateFile")}));
}

// Checks the handler order on a file that has every kind: embedded PE first, then imports,
// sections and strings, with the format pair last.
TEST(PefileFeatures, HandlersInOrderEndingWithFormat) {
  PefileFeatureExtractor ex{std::filesystem::path(fixture("embedded64.exe"))};
  const auto pairs = file_features(ex);
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs.front().feature, Characteristic("embedded pe"));
  const size_t imports = first_index(pairs, FeatureKind::Import);
  const size_t sections = first_index(pairs, FeatureKind::Section);
  const size_t strings = first_index(pairs, FeatureKind::String);
  // first_index returns pairs.size() for a missing kind, so these comparisons also require each
  // kind to be present.
  EXPECT_LT(imports, sections);
  EXPECT_LT(sections, strings);
  EXPECT_LT(strings, pairs.size());
  EXPECT_EQ(pairs.back(), (FeaturePair{Format("pe"), NO_ADDRESS}));
  // The first Format pair being the last pair means the format is produced exactly once.
  EXPECT_EQ(first_index(pairs, FeatureKind::Format), pairs.size() - 1);

  // In a DLL the exports are emitted before the imports.
  PefileFeatureExtractor dll{std::filesystem::path(fixture("exports64.dll"))};
  const auto dll_pairs = file_features(dll);
  EXPECT_LT(first_index(dll_pairs, FeatureKind::Export), first_index(dll_pairs, FeatureKind::Import));
}

// Global features are OS then Arch, both without an address, and the base address is the image
// base of each fixture.
TEST(PefileFeatures, GlobalFeaturesAndBaseAddress) {
  struct Case {
    const char* file;
    const char* arch;
    uint64_t base;
  };
  for (const Case& c : {Case{"capabilities32.exe", "i386", 0x400000}, Case{"capabilities64.exe", "amd64", 0x140000000},
                        Case{"exports32.dll", "i386", 0x6d9c0000}, Case{"exports64.dll", "amd64", 0x321e70000},
                        Case{"hello_dotnet.exe", "i386", 0x400000}}) {
    // Names the file in any failure from this iteration.
    SCOPED_TRACE(c.file);
    PefileFeatureExtractor ex{std::filesystem::path(fixture(c.file))};
    EXPECT_EQ(global_features(ex),
              (std::vector<FeaturePair>{{OS("windows"), NO_ADDRESS}, {Arch(c.arch), NO_ADDRESS}}));
    EXPECT_EQ(ex.get_base_address(), AbsoluteVirtualAddress(c.base));
  }
}

// Extraction must be deterministic and independent of how the extractor was built: the path and
// byte constructors give identical features and hashes.
TEST(PefileFeatures, RepeatableAndSameFromPathOrBytes) {
  const std::string path = fixture("capabilities32.exe");
  PefileFeatureExtractor from_path{std::filesystem::path(path)};
  PefileFeatureExtractor from_bytes{read_file(path)};
  const auto first = file_features(from_path);
  EXPECT_EQ(first, file_features(from_path));
  EXPECT_EQ(first, file_features(from_bytes));
  EXPECT_EQ(global_features(from_path), global_features(from_path));
  // The hashes must equal those computed directly from the file's bytes.
  EXPECT_EQ(from_path.get_sample_hashes(), SampleHashes::from_bytes(read_file(path)));
  EXPECT_EQ(from_path.get_sample_hashes(), from_bytes.get_sample_hashes());
  EXPECT_EQ(from_path.name(), "PefileFeatureExtractor");
}

// The sink returns ++seen < 3, which is true for the first two features and false on the third.
// seen ending at exactly 3 shows that the extractor stops right after the first false, and that
// the file yields at least three features.
TEST(PefileFeatures, StopsWhenTheSinkSaysSo) {
  PefileFeatureExtractor ex{std::filesystem::path(fixture("embedded64.exe"))};
  size_t seen = 0;
  ex.extract_file_features([&](const Feature&, const Address&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3u);
}

// Delegates to the shared check, giving an address inside .text of this fixture (see section_text)
// and the message expected when non-file features are requested.
TEST(PefileFeatures, FileOnly) {
  PefileFeatureExtractor ex{std::filesystem::path(fixture("capabilities64.exe"))};
  expect_only_file_features(ex, 0x140001000, "PefileFeatureExtract can only be used to extract file features");
}

// Every malformed byte input must make the constructor throw PEFormatError, and a missing path
// must make it throw IOError.
TEST(PefileFeatures, NotAPeFile) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // A 0x100-byte buffer with the MZ signature. Its e_lfanew, the 32-bit little-endian field at
  // 0x3c, holds 0x80, and only zeros follow there.
  Bytes no_nt(0x100, 0);
  no_nt[0] = 'M';
  no_nt[1] = 'Z';
  no_nt[0x3c] = 0x80;  // e_lfanew points at zeros, not "PE\0\0"
  for (const Case& c : {Case{"empty", {}}, Case{"MZ only", {'M', 'Z'}}, Case{"no NT headers", no_nt},
                        Case{"ELF", {0x7f, 'E', 'L', 'F', 2, 1, 1, 0}}}) {
    // c is const, so the bytes are copied into a temporary for the constructor.
    EXPECT_THROW(PefileFeatureExtractor{Bytes(c.bytes)}, PEFormatError) << c.name;
  }
  EXPECT_THROW(PefileFeatureExtractor{std::filesystem::path(fixture("no-such-file.exe"))}, IOError);
}

// ----------------------------------------------------------------------------------------
// Built images: edge cases of names and machines

// A PE32 image (base 0x400000) with one section ".idata" at RVA 0x1000 backed by the file
// at 0x400, holding one import descriptor of `dll` with the named imports given; extra
// sections have no raw data.
Bytes image(uint16_t machine, std::string_view dll, const std::vector<std::string>& imports,
            const std::vector<std::string>& extra_sections = {}) {
  // The builder's machine field decides the Arch global feature, as Machines shows.
  formats::pe_build::PeBuilder pe;
  pe.machine = machine;
  // The one section with file data; extra sections follow it at RVA 0x2000, 0x3000 and so on.
  pe.sections.push_back({".idata", 0x1000, 0x1000, 0x400, 0x1000});
  for (size_t i = 0; i < extra_sections.size(); ++i)
    pe.sections.push_back({extra_sections[i], 0x2000 + 0x1000 * static_cast<uint32_t>(i), 0x1000, 0, 0});
  // Data directory 1 is the import table. Its 40 bytes span the one 20-byte descriptor and the 20
  // bytes after it, which the builder leaves unwritten as the terminating descriptor.
  pe.dirs[1] = {0x1000, 40};  // import directory
  // Descriptor at RVA 0x1000: lookup table 0x1100, name 0x1080, IAT 0x1200.
  pe.u32(0x1000, 0x1100);
  pe.u32(0x100c, 0x1080);
  pe.u32(0x1010, 0x1200);
  pe.str(0x1080, dll);
  // Each import gets a hint/name entry: two hint bytes, then the name at +2. Entries start at
  // 0x1300 and are 0x40 apart.
  uint32_t name_rva = 0x1300;
  for (size_t i = 0; i < imports.size(); ++i) {
    // Lookup and IAT slots are 4 bytes each, as in PE32, and both point at the same hint/name
    // entry. For the second import they lie at 0x1104 and 0x1204, and its name lies at 0x1342.
    pe.u32(0x1100 + 4 * static_cast<uint32_t>(i), name_rva);
    pe.u32(0x1200 + 4 * static_cast<uint32_t>(i), name_rva);
    pe.str(name_rva + 2, imports[i]);
    name_rva += 0x40;
  }
  return pe.build();
}

// Keeps the pairs' order, so tests can compare the exact sequence of one kind.
std::vector<Feature> features_of_kind(const std::vector<FeaturePair>& pairs, FeatureKind kind) {
  std::vector<Feature> out;
  for (const auto& p : pairs)
    if (p.feature.kind() == kind) out.push_back(p.feature);
  return out;
}

// The expected lists show the naming rules. A DLL name with no extension leaves the module part
// empty, as in .CreateFileA. foo.drv.dll yields foo. Names not ending in A or W, such as Sleep and
// Beep, get only the qualified and bare forms. A non-ASCII byte drops that import, or, in the DLL
// name, the whole descriptor.
TEST(PefileBuiltImages, ImportNames) {
  struct Case {
    const char* name;
    std::string dll;
    std::vector<std::string> imports;
    std::vector<Feature> expected;
  };
  const std::vector<Case> cases = {
      {"dll without extension", "KERNEL32", {"CreateFileA"},
       {Import(".CreateFileA"), Import("CreateFileA"), Import(".CreateFile"), Import("CreateFile")}},
      {"api set name keeps its dots", "api-ms-win-core-synch-l1-2-0.dll", {"Sleep"},
       {Import("api-ms-win-core-synch-l1-2-0.Sleep"), Import("Sleep")}},
      {"driver extension stripped by the variants", "foo.drv.dll", {"GetWindowTextW"},
       {Import("foo.GetWindowTextW"), Import("GetWindowTextW"), Import("foo.GetWindowText"), Import("GetWindowText")}},
      {"non-ASCII import skipped", "user32.dll", {"Mess\xe4geBoxA", "Beep"}, {Import("user32.Beep"), Import("Beep")}},
      {"non-ASCII DLL skips the descriptor", "k\xe9rnel32.dll", {"Sleep"}, {}},
  };
  for (const auto& c : cases) {
    // Every case uses machine 0x14c, which Machines maps to i386.
    PefileFeatureExtractor ex{image(0x14c, c.dll, c.imports)};
    EXPECT_EQ(features_of_kind(file_features(ex), FeatureKind::Import), c.expected) << c.name;
  }
}

// Import addresses are the IAT slots: base 0x400000 + IAT RVA 0x1200 + 4 per entry, giving
// 0x401200 for socket and 0x401204 for connect.
TEST(PefileBuiltImages, ImportAddressIsTheSlot) {
  PefileFeatureExtractor ex{image(0x14c, "ws2_32.dll", {"socket", "connect"})};
  const auto pairs = file_features(ex);
  EXPECT_EQ(addresses_of(pairs, Import("ws2_32.socket")), std::vector<Address>{AbsoluteVirtualAddress(0x401200)});
  EXPECT_EQ(addresses_of(pairs, Import("connect")), std::vector<Address>{AbsoluteVirtualAddress(0x401204)});
}

// The extra sections are "" at 0x402000, "x\x80y" at 0x403000 and ".text\0zz" at 0x404000. The
// empty name is still reported, the non-ASCII one is dropped, and the last is cut at its NUL.
TEST(PefileBuiltImages, SectionNames) {
  PefileFeatureExtractor ex{image(0x14c, "a.dll", {}, {"", std::string("x\x80y", 3), std::string(".text\0zz", 8)})};
  std::vector<FeaturePair> sections;
  for (const auto& p : file_features(ex))
    if (p.feature.kind() == FeatureKind::Section) sections.push_back(p);
  EXPECT_EQ(sections, (std::vector<FeaturePair>{{Section(".idata"), AbsoluteVirtualAddress(0x401000)},
                                                {Section(""), AbsoluteVirtualAddress(0x402000)},
                                                {Section(".text"), AbsoluteVirtualAddress(0x404000)}}));
}

// Only machines with a known architecture add an Arch feature; the OS feature is produced for
// every machine.
TEST(PefileBuiltImages, Machines) {
  struct Case {
    uint16_t machine;
    std::vector<FeaturePair> globals;
  };
  const std::vector<Case> cases = {
      {0x14c, {{OS("windows"), NO_ADDRESS}, {Arch("i386"), NO_ADDRESS}}},
      {0x8664, {{OS("windows"), NO_ADDRESS}, {Arch("amd64"), NO_ADDRESS}}},
      {0xaa64, {{OS("windows"), NO_ADDRESS}}},  // ARM64: no architecture, a warning
      {0x1234, {{OS("windows"), NO_ADDRESS}}},  // no symbolic name either
  };
  for (const auto& c : cases) {
    PefileFeatureExtractor ex{image(c.machine, "a.dll", {})};
    // The machine number is streamed so that a failure names its case.
    EXPECT_EQ(global_features(ex), c.globals) << c.machine;
  }
}

}  // namespace
