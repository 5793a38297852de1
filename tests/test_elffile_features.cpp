// ELF file features over the committed gcc fixtures (tests/data/elf, see build.sh):
// exports from the symbol tables and again through the dynamic segment, imports at their
// relocation offsets, sections with the null section, strings, the order of the handlers,
// OS and architecture (also for machines patched into a copy of a fixture).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "file_extractor_checks.h"
#include "velk/exceptions.h"
#include "velk/features/extractors/elffile.h"

namespace {

using namespace velk;
using namespace velk::features::extractors;
using namespace velk::features::extractors::file_checks;
using Bytes = std::vector<uint8_t>;

// Full path of an ELF fixture under the test data directory.
std::string fixture(const std::string& name) { return std::string(VELK_TEST_DATA) + "/elf/" + name; }

// One parameterised case. name also becomes the instance name, so it must be unique and a valid
// test identifier.
struct FeatureCase {
  const char* name;
  const char* file;
  Feature feature;
  // Every address it is produced at, in order; empty: not produced.
  std::vector<Address> addresses;
};

class ElfFixtureFeatures : public testing::TestWithParam<FeatureCase> {};

TEST_P(ElfFixtureFeatures, ProducedWhereExpected) {
  const FeatureCase& c = GetParam();
  ElfFeatureExtractor ex{std::filesystem::path(fixture(c.file))};
  // Every address the feature appears at is compared, in order, so both duplicates and their order
  // matter.
  EXPECT_EQ(addresses_of(file_features(ex), c.feature), c.addresses) << c.feature;
}

// The last argument names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ElfFixtureFeatures,
    testing::Values(
        // hello_dyn: printf and exit through the PLT (.rela.plt), __libc_start_main and
        // __cxa_finalize through the GOT (.rela.dyn); the weak NOTYPE symbols are no imports.
        FeatureCase{"plt_import", "hello_dyn", Import("printf"), {FileOffsetAddress(0x4000)}},
        FeatureCase{"plt_import_exit", "hello_dyn", Import("exit"), {FileOffsetAddress(0x4008)}},
        FeatureCase{"got_import", "hello_dyn", Import("__libc_start_main"), {FileOffsetAddress(0x3fc0)}},
        FeatureCase{"weak_function_import", "hello_dyn", Import("__cxa_finalize"), {FileOffsetAddress(0x3fe0)}},
        FeatureCase{"notype_not_imported", "hello_dyn", Import("__gmon_start__"), {}},
        FeatureCase{"defined_not_imported", "hello_dyn", Import("fixture_twice"), {}},
        FeatureCase{"undefined_not_exported", "hello_dyn", Export("printf"), {}},
        // Exports of an executable come from .symtab only (its .dynsym defines nothing).
        FeatureCase{"symtab_function_export", "hello_dyn", Export("main"), {AbsoluteVirtualAddress(0x1060)}},
        FeatureCase{"symtab_object_export", "hello_dyn", Export("fixture_global"), {AbsoluteVirtualAddress(0x4020)}},
        FeatureCase{"file_symbol_not_exported", "hello_dyn", Export("hello.c"), {}},
        FeatureCase{"stripped_has_no_symtab_exports", "hello_stripped", Export("main"), {}},
        FeatureCase{"stripped_keeps_imports", "hello_stripped", Import("printf"), {FileOffsetAddress(0x4000)}},
        // libfixture.so: each export three times: .dynsym, .symtab and the dynamic segment.
        FeatureCase{"shared_function_export",
                    "libfixture.so",
                    Export("fixture_add"),
                    {AbsoluteVirtualAddress(0x1120), AbsoluteVirtualAddress(0x1120), AbsoluteVirtualAddress(0x1120)}},
        FeatureCase{"shared_ifunc_export",
                    "libfixture.so",
                    Export("fixture_fast"),
                    {AbsoluteVirtualAddress(0x1130), AbsoluteVirtualAddress(0x1130), AbsoluteVirtualAddress(0x1130)}},
        FeatureCase{"shared_object_export",
                    "libfixture.so",
                    Export("fixture_counter"),
                    {AbsoluteVirtualAddress(0x4010), AbsoluteVirtualAddress(0x4010), AbsoluteVirtualAddress(0x4010)}},
        FeatureCase{"local_function_export", "libfixture.so", Export("resolve_fixture_fast"),
                    {AbsoluteVirtualAddress(0x1130)}},
        FeatureCase{"shared_import", "libfixture.so", Import("puts"), {FileOffsetAddress(0x4000)}},
        FeatureCase{"relocated_defined_object_not_imported", "libfixture.so", Import("fixture_counter"), {}},
        // Sections: the null section as "NULL" at 0, the others at their addresses.
        FeatureCase{"null_section", "hello_dyn", Section("NULL"), {AbsoluteVirtualAddress(0)}},
        FeatureCase{"interp_section", "hello_dyn", Section(".interp"), {AbsoluteVirtualAddress(0x318)}},
        FeatureCase{"unmapped_section", "hello_dyn", Section(".symtab"), {AbsoluteVirtualAddress(0)}},
        FeatureCase{"static_null_section", "hello_static", Section("NULL"), {AbsoluteVirtualAddress(0)}},
        FeatureCase{"i386_null_section", "tiny_i386", Section("NULL"), {AbsoluteVirtualAddress(0)}}),
    [](const testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.name); });

TEST(ElfFeatures, StringsAtTheirFileOffsets) {
  const Bytes bytes = read_file(fixture("hello_dyn"));
  // The bytes are copied into the extractor, so the original stays available for the search below.
  ElfFeatureExtractor ex{Bytes(bytes)};
  // The format string "hello %d\n": the newline ends the run.
  const std::string text = "hello %d";
  // std::search finds the first occurrence. The test requires exactly one string feature, at that
  // file offset.
  const auto it = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  ASSERT_NE(it, bytes.end());
  EXPECT_EQ(addresses_of(file_features(ex), String(text)),
            std::vector<Address>{FileOffsetAddress(static_cast<uint64_t>(it - bytes.begin()))});
}

TEST(ElfFeatures, HandlersInOrderEndingWithFormat) {
  ElfFeatureExtractor ex{std::filesystem::path(fixture("libfixture.so"))};
  const auto pairs = file_features(ex);
  std::vector<FeatureKind> kinds;
  // Consecutive pairs of the same kind collapse into one entry. The expected list therefore also
  // checks that each kind forms a single unbroken run.
  for (const auto& p : pairs)
    if (kinds.empty() || kinds.back() != p.feature.kind()) kinds.push_back(p.feature.kind());
  EXPECT_EQ(kinds, (std::vector<FeatureKind>{FeatureKind::Export, FeatureKind::Import, FeatureKind::Section,
                                             FeatureKind::String, FeatureKind::Format}));
  // Format is the final pair and carries no address.
  EXPECT_EQ(pairs.back(), (FeaturePair{Format("elf"), NO_ADDRESS}));
}

TEST(ElfFeatures, GlobalFeaturesAndBaseAddress) {
  struct Case {
    const char* file;
    std::vector<FeaturePair> globals;
    Address base;
  };
  const std::vector<Case> cases = {
      {"hello_dyn", {{OS("linux"), NO_ADDRESS}, {Arch("amd64"), NO_ADDRESS}}, AbsoluteVirtualAddress(0)},
      {"hello_static", {{OS("linux"), NO_ADDRESS}, {Arch("amd64"), NO_ADDRESS}}, AbsoluteVirtualAddress(0x400000)},
      {"os_osabi_freebsd", {{OS("freebsd"), NO_ADDRESS}, {Arch("amd64"), NO_ADDRESS}}, AbsoluteVirtualAddress(0)},
      {"os_none", {{OS("unknown"), NO_ADDRESS}, {Arch("amd64"), NO_ADDRESS}}, AbsoluteVirtualAddress(0x400000)},
      {"os_glibc_hurd_i386", {{OS("hurd"), NO_ADDRESS}, {Arch("i386"), NO_ADDRESS}}, AbsoluteVirtualAddress(0x8048000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ElfFeatureExtractor ex{std::filesystem::path(fixture(c.file))};
    // Global features are compared as an exact list, OS before Arch, so an extra or reordered
    // global feature fails.
    EXPECT_EQ(global_features(ex), c.globals);
    EXPECT_EQ(ex.get_base_address(), c.base);
  }
}

TEST(ElfFeatures, ArchitectureFromMachine) {
  const Bytes original = read_file(fixture("tiny_i386"));
  struct Case {
    const char* name;
    uint16_t machine;
    std::optional<const char*> arch;
  };
  // tiny_i386 is little-endian, so e_machine at bytes 18 and 19 is written low byte first.
  for (const Case& c : {Case{"i386", 3, "i386"}, Case{"ARM", 40, "arm"}, Case{"AArch64", 183, "aarch64"},
                        Case{"x86-64", 62, "amd64"}, Case{"MIPS", 8, std::nullopt}, Case{"unlisted", 0x7777, std::nullopt}}) {
    // Each case patches a fresh copy, so patches do not accumulate between cases.
    Bytes patched = original;
    patched[18] = static_cast<uint8_t>(c.machine);
    patched[19] = static_cast<uint8_t>(c.machine >> 8);
    ElfFeatureExtractor ex{std::move(patched)};
    std::vector<Feature> arches;
    for (const auto& p : global_features(ex))
      if (p.feature.kind() == FeatureKind::Arch) arches.push_back(p.feature);
    EXPECT_EQ(arches, c.arch ? std::vector<Feature>{Arch(*c.arch)} : std::vector<Feature>{}) << c.name;
  }
}

TEST(ElfFeatures, NoLoadSegmentHasNoBaseAddress) {
  Bytes b = read_file(fixture("tiny_i386"));
  // e_phnum = 0 (offset 44 in a 32-bit header): no segments at all.
  b[44] = 0;
  b[45] = 0;
  ElfFeatureExtractor ex{std::move(b)};
  // With no segments at all there is no base address, reported as NO_ADDRESS rather than 0.
  EXPECT_EQ(ex.get_base_address(), NO_ADDRESS);
}

TEST(ElfFeatures, RepeatableAndSameFromPathOrBytes) {
  const std::string path = fixture("libfixture.so");
  ElfFeatureExtractor from_path{std::filesystem::path(path)};
  ElfFeatureExtractor from_bytes{read_file(path)};
  const auto first = file_features(from_path);
  // A second call on the same extractor must give the same list, so extraction leaves no state
  // that changes the result.
  EXPECT_EQ(first, file_features(from_path));
  EXPECT_EQ(first, file_features(from_bytes));
  EXPECT_EQ(global_features(from_path), global_features(from_bytes));
  // Hashes computed from the path must equal hashes over the raw bytes.
  EXPECT_EQ(from_path.get_sample_hashes(), SampleHashes::from_bytes(read_file(path)));
  EXPECT_EQ(from_path.name(), "ElfFeatureExtractor");
}

TEST(ElfFeatures, FileOnly) {
  ElfFeatureExtractor ex{std::filesystem::path(fixture("hello_dyn"))};
  // 0x1060 is the address of main in hello_dyn, as in the export cases above.
  expect_only_file_features(ex, 0x1060, "ElfFeatureExtractor can only be used to extract file features");
}

TEST(ElfFeatures, NotAnElfFile) {
  // The inputs are empty, magic only (header truncated), an MZ start, and class 9. Each must make
  // the constructor throw ELFError.
  for (const Bytes& b : {Bytes{}, Bytes{0x7f, 'E', 'L', 'F'}, Bytes{'M', 'Z', 0, 0}, Bytes{0x7f, 'E', 'L', 'F', 9, 1, 1}})
    EXPECT_THROW(ElfFeatureExtractor{Bytes(b)}, ELFError) << b.size();
}

TEST(ElfFeatures, TruncatedBeforeTheSectionHeaders) {
  // Cut at 0x3000: the section headers (at 0x35d8) are gone, the dynamic segment (0x2e00 to
  // 0x2fc0) is whole. Exports and imports still come through the dynamic segment; there
  // are no sections to name.
  Bytes b = read_file(fixture("libfixture.so"));
  b.resize(0x3000);
  ElfFeatureExtractor ex{std::move(b)};
  const auto pairs = file_features(ex);
  // Only one address here, against three for the untruncated file, because .dynsym and .symtab are
  // unreachable without section headers.
  EXPECT_EQ(addresses_of(pairs, Export("fixture_add")), std::vector<Address>{AbsoluteVirtualAddress(0x1120)});
  EXPECT_EQ(addresses_of(pairs, Import("puts")), std::vector<Address>{FileOffsetAddress(0x4000)});
  EXPECT_TRUE(std::none_of(pairs.begin(), pairs.end(),
                           [](const FeaturePair& p) { return p.feature.kind() == FeatureKind::Section; }));
  EXPECT_EQ(pairs.back(), (FeaturePair{Format("elf"), NO_ADDRESS}));
}

}  // namespace
