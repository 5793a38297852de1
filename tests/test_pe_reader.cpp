// PE reader: the committed fixtures (mingw-w64 executables and DLLs, a .NET program, a
// file with embedded PEs) and images built here byte by byte for the edge cases: header
// errors, the loader's mapping rules, ordinal and delay-load imports, forwarders, caps and
// cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe_builder.h"
#include "velk/formats/pe.h"

namespace {

using namespace velk::formats;
using namespace velk::formats::pe_build;
using Bytes = std::vector<uint8_t>;

// Reads a committed PE fixture whole; a missing file is reported as a test failure and yields an
// empty buffer.
Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_TEST_DATA) + "/pe/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


// One data section at RVA 0x1000 backed by 0x1000 raw bytes at 0x400.
PeBuilder with_data_section(bool plus = false) {
  PeBuilder p;
  p.plus = plus;
  // A PE32+ image is also marked AMD64; a PE32 keeps the builder's default machine.
  if (plus) p.machine = IMAGE_FILE_MACHINE_AMD64;
  // Section fields in order: name, virtual address, virtual size, raw pointer, raw size.
  p.sections.push_back({".data", 0x1000, 0x1000, 0x400, 0x1000});
  return p;
}

// ----------------------------------------------------------------------------------------
// Fixtures

TEST(PeFixtures, HeadersAndSections) {
  // first_sections lists only the leading table entries, so a fixture may have more sections than
  // these.
  struct Case {
    const char* file;
    uint16_t machine;
    bool plus;
    bool dll;
    std::vector<std::string> first_sections;
  };
  // capabilities32.exe's fourth name is the raw "/4" field: name() gives the stored field, while
  // section_name resolves long names through the string table.
  const std::vector<Case> cases = {
      {"capabilities32.exe", IMAGE_FILE_MACHINE_I386, false, false, {".text", ".data", ".rdata", "/4"}},
      {"capabilities64.exe", IMAGE_FILE_MACHINE_AMD64, true, false, {".text", ".data", ".rdata", ".pdata"}},
      {"exports32.dll", IMAGE_FILE_MACHINE_I386, false, true, {".text", ".data", ".rdata"}},
      {"exports64.dll", IMAGE_FILE_MACHINE_AMD64, true, true, {".text", ".data", ".rdata"}},
      {"packed64.exe", IMAGE_FILE_MACHINE_AMD64, true, false, {"UPX0", "UPX1"}},
      {"hello_dotnet.exe", IMAGE_FILE_MACHINE_I386, false, false, {".text", ".rsrc", ".reloc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = read_fixture(c.file);
    // The regions checked below point into bytes, so the buffer must outlive pe.
    const PE pe(bytes);
    EXPECT_EQ(pe.file_header().machine, c.machine);
    EXPECT_EQ(pe.is_pe32_plus(), c.plus);
    EXPECT_EQ(pe.is_dll(), c.dll);
    ASSERT_GE(pe.sections().size(), c.first_sections.size());
    for (size_t i = 0; i < c.first_sections.size(); ++i) EXPECT_EQ(pe.sections()[i].name(), c.first_sections[i]);
    // The fixtures are well formed and must parse without a single warning.
    EXPECT_TRUE(pe.warnings().empty());
    // Every mapped region lies inside the file and inside its virtual size.
    for (const auto& r : pe.mapped_regions()) {
      // A region's raw bytes may be shorter than its virtual size, the rest being zero fill, but
      // never longer.
      EXPECT_LE(r.raw.size(), r.virtual_size) << r.name;
      EXPECT_GE(r.raw.data(), bytes.data());
      EXPECT_LE(r.raw.data() + r.raw.size(), bytes.data() + bytes.size());
    }
    // Each section's first raw byte maps back to the section's RVA.
    for (const auto& s : pe.sections()) {
      // A section without raw data has no file offset to map back.
      if (s.raw_size == 0) continue;
      EXPECT_EQ(pe.rva_to_offset(s.virtual_address), s.pointer_to_raw_data) << s.name();
      EXPECT_EQ(pe.offset_to_rva(s.pointer_to_raw_data), s.virtual_address) << s.name();
    }
  }
}

// Finds an import by exact, case-sensitive DLL and function name; owner, when given, receives the
// descriptor that holds it. Returns null when nothing matches.
const ImportEntry* find_import(const std::vector<ImportDescriptor>& descs, std::string_view dll, std::string_view name,
                               const ImportDescriptor** owner = nullptr) {
  for (const auto& d : descs) {
    if (d.dll != dll) continue;
    for (const auto& i : d.imports)
      if (i.name == name) {
        if (owner) *owner = &d;
        return &i;
      }
  }
  return nullptr;
}

TEST(PeFixtures, ImportsByNameOrdinalAndDelayLoad) {
  for (const char* file : {"capabilities32.exe", "capabilities64.exe"}) {
    SCOPED_TRACE(file);
    const Bytes bytes = read_fixture(file);
    const PE pe(bytes);
    const auto imports = pe.imports();
    EXPECT_TRUE(imports.warnings.empty());
    // ntohl comes by ordinal 14 from the library made of ws2_ordinals.def.
    bool found_ordinal = false;
    // An ordinal import carries its ordinal and no name.
    for (const auto& d : imports.value)
      for (const auto& i : d.imports)
        if (d.dll == "ws2_32.dll" && i.by_ordinal && i.ordinal == 14 && i.name.empty()) found_ordinal = true;
    EXPECT_TRUE(found_ordinal);
    const ImportDescriptor* kernel32 = nullptr;
    // find_import matches exactly, so the DLL must be spelled "KERNEL32.dll" here, unlike the
    // lowercase ws2_32.dll above.
    for (const char* api : {"CreateProcessA", "VirtualAllocEx", "WriteProcessMemory", "CreateRemoteThread", "CreateFileW"}) {
      const ImportEntry* e = find_import(imports.value, "KERNEL32.dll", api, &kernel32);
      ASSERT_NE(e, nullptr) << api;
      EXPECT_FALSE(e->by_ordinal);
      // The address is the slot in the IAT, as an absolute virtual address.
      EXPECT_EQ(e->address, pe.image_base() + e->slot_rva);
      EXPECT_GE(e->slot_rva, kernel32->first_thunk);
      // The slot lies inside this descriptor's IAT: from first_thunk over one thunk per import, 4
      // bytes each in PE32 and 8 in PE32+.
      EXPECT_LT(e->slot_rva, kernel32->first_thunk + kernel32->imports.size() * (pe.is_pe32_plus() ? 8 : 4));
    }
    for (const char* api : {"RegOpenKeyExW", "RegSetValueExW", "CryptAcquireContextA", "CryptCreateHash"})
      EXPECT_NE(find_import(imports.value, "ADVAPI32.dll", api), nullptr) << api;
    for (const char* api : {"WSAStartup", "socket", "connect", "send", "recv"})
      EXPECT_NE(find_import(imports.value, "WS2_32.dll", api), nullptr) << api;

    const auto delay = pe.delay_imports();
    EXPECT_TRUE(delay.warnings.empty());
    ASSERT_EQ(delay.value.size(), 1u);
    EXPECT_EQ(delay.value[0].dll, "user32.dll");
    EXPECT_TRUE(delay.value[0].delay_load);
    ASSERT_EQ(delay.value[0].imports.size(), 1u);
    EXPECT_EQ(delay.value[0].imports[0].name, "MessageBoxA");
    // With a single import, its slot is the first entry of the delay IAT.
    EXPECT_EQ(delay.value[0].imports[0].slot_rva, delay.value[0].first_thunk);
  }
}

TEST(PeFixtures, ExportsOrdinalsAndForwarder) {
  for (const char* file : {"exports32.dll", "exports64.dll"}) {
    SCOPED_TRACE(file);
    const Bytes bytes = read_fixture(file);
    const PE pe(bytes);
    const auto ex = pe.exports();
    EXPECT_TRUE(ex.warnings.empty());
    ASSERT_TRUE(ex.value.has_value());
    // The export directory's own name field equals the fixture's file name.
    EXPECT_EQ(ex.value->name, file);
    struct Want {
      uint32_t ordinal;
      std::optional<std::string_view> name;
      std::optional<std::string_view> forwarder;
    };
    // Symbols come in the order of the named entries, sorted bytewise so capitals come first,
    // followed by the ordinal-only entry.
    const std::vector<Want> wants = {
        {7, "CreateFileA", std::nullopt},
        {9, "HeapAlloc", "NTDLL.RtlAllocateHeap"},
        {1, "fixture_add", std::nullopt},
        {6, "fixture_counter", std::nullopt},
        {2, "fixture_mul", std::nullopt},
        {5, std::nullopt, std::nullopt},  // exported by ordinal only
    };
    ASSERT_EQ(ex.value->symbols.size(), wants.size());
    for (size_t i = 0; i < wants.size(); ++i) {
      const auto& s = ex.value->symbols[i];
      EXPECT_EQ(s.ordinal, wants[i].ordinal) << i;
      EXPECT_EQ(s.name, wants[i].name) << i;
      EXPECT_EQ(s.forwarder, wants[i].forwarder) << i;
      // A forwarder's address points at its text inside the export directory, so only
      // non-forwarded symbols are checked.
      if (!s.forwarder) {
        const Section* sec = pe.section_for_rva(s.address);
        ASSERT_NE(sec, nullptr);
        EXPECT_NE(sec->name(), ".edata") << "a non-forwarded export points into code or data";
      }
    }
    const auto relocs = pe.relocations();
    EXPECT_TRUE(relocs.warnings.empty());
    EXPECT_FALSE(relocs.value.empty());
    // Every base relocation targets an RVA that the image maps.
    for (const auto& r : relocs.value) EXPECT_TRUE(pe.is_mapped(r.rva));
  }
}

TEST(PeFixtures, PackedLookingFileHasFewImports) {
  const Bytes bytes = read_fixture("packed64.exe");
  const PE pe(bytes);
  const auto imports = pe.imports();
  // One descriptor with just two imports by name, in table order.
  ASSERT_EQ(imports.value.size(), 1u);
  EXPECT_EQ(imports.value[0].dll, "KERNEL32.dll");
  std::vector<std::string_view> names;
  for (const auto& i : imports.value[0].imports) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"GetProcAddress", "LoadLibraryA"}));
}

TEST(PeFixtures, OverlayHoldsPlainAndEncodedPe) {
  const Bytes base = read_fixture("packed64.exe");
  const Bytes plain = read_fixture("exports64.dll");
  const Bytes bytes = read_fixture("embedded64.exe");
  const PE pe(bytes);
  // embedded64.exe is packed64.exe with data appended, so the overlay begins exactly where
  // packed64.exe's bytes end.
  ASSERT_EQ(pe.overlay_offset(), base.size());
  // The first part of the overlay is exports64.dll byte for byte and parses as a PE on its own.
  const PE inner(pe.overlay().first(plain.size()));
  ASSERT_TRUE(inner.exports().value.has_value());
  // The rest is exports32.dll XOR 0x55: "MZ" encoded.
  const auto encoded = pe.overlay().subspan(plain.size());
  ASSERT_GE(encoded.size(), 2u);
  EXPECT_EQ(encoded[0], 'M' ^ 0x55);
  EXPECT_EQ(encoded[1], 'Z' ^ 0x55);
  // The base file alone ends with its last section, so it has no overlay.
  EXPECT_FALSE(PE(read_fixture("packed64.exe")).overlay_offset().has_value());
}

TEST(PeFixtures, DotNetHeaderAndResources) {
  const Bytes bytes = read_fixture("hello_dotnet.exe");
  const PE pe(bytes);
  const auto clr = pe.clr_header();
  ASSERT_TRUE(clr.has_value());
  // 72 is the size of the CLR header structure.
  EXPECT_EQ(clr->cb, 72u);
  EXPECT_NE(clr->metadata.virtual_address, 0u);
  const auto md = pe.bytes_at_rva(clr->metadata.virtual_address, 4);
  ASSERT_TRUE(md.has_value());
  // The metadata root starts with its signature bytes.
  EXPECT_EQ(std::string(md->begin(), md->end()), "BSJB");
  const auto res = pe.resources();
  EXPECT_TRUE(res.warnings.empty());
  ASSERT_FALSE(res.value.empty());
  // A resource path has three levels: type, name, language.
  EXPECT_EQ(res.value[0].path.size(), 3u);
  EXPECT_EQ(res.value[0].path[0].id, 16u);  // RT_VERSION
  // The data span covers exactly the size given in the resource's data entry.
  EXPECT_EQ(res.value[0].data.size(), res.value[0].size);
  EXPECT_FALSE(PE(read_fixture("capabilities64.exe")).clr_header().has_value());
}

// ----------------------------------------------------------------------------------------
// Header errors

TEST(PeHeaders, MalformedHeadersRaiseFormatError) {
  // Every malformed case is derived from this valid image, whose PE signature the builder places
  // at 0x80.
  const Bytes good = with_data_section().build();
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // Copies the valid image and applies one patch, leaving good untouched for the next case.
  auto patched = [&](auto f) {
    Bytes b = good;
    f(b);
    return b;
  };
  // 0x3c holds e_lfanew; 0xfffffffe is chosen so that adding the header sizes to it would wrap in
  // 32 bits. Cutting at 0x90 stops 12 bytes into the 20-byte file header, and 0x98, right after
  // it, is where the optional header's magic sits.
  const std::vector<Case> cases = {
      {"empty", {}, "\"MZ\" not found"},
      {"not MZ", Bytes{'Z', 'M', 0, 0}, "\"MZ\" not found"},
      {"MZ only", Bytes{'M', 'Z'}, "too small for a DOS header"},
      {"e_lfanew past end", patched([](Bytes& b) { put32(b, 0x3c, 0x7ffffff0); }), "e_lfanew 0x7ffffff0 points outside"},
      {"e_lfanew wraps", patched([](Bytes& b) { put32(b, 0x3c, 0xfffffffe); }), "points outside"},
      {"no PE signature", patched([](Bytes& b) { b[0x80] = 'N'; b[0x81] = 'E'; }), "signature"},
      {"file header cut", Bytes(good.begin(), good.begin() + 0x90), "file header truncated"},
      {"optional header cut", Bytes(good.begin(), good.begin() + 0x98), "optional header truncated"},
      {"unknown magic", patched([](Bytes& b) { put16(b, 0x98, 0x107); }), "unknown optional header magic 0x107"},
  };
  // Each case must throw PEFormatError with the expected fragment in its message; any other
  // exception type escapes the catch and fails the test.
  for (const auto& c : cases) {
    try {
      PE pe(c.bytes);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const velk::PEFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// The loader sees zeros past the end of the file, so a section table that runs past it is
// read as zeros there: a header cut in the middle keeps its first fields, and headers
// wholly past the end map nothing.
TEST(PeHeaders, SectionTablePastTheEndReadsAsZeros) {
  PeBuilder p = with_data_section();
  p.sections.push_back({".text", 0x2000, 0x100, 0x1400, 0x200});
  p.sections.push_back({".rsrc", 0x3000, 0x100, 0x1600, 0x200});
  Bytes b = p.build();
  // Cut the file in the middle of the second section header: its name, virtual size and
  // virtual address are there, its raw size and raw pointer are not.
  const size_t second = 0x80 + 24 + 224 + 40;
  // 16 bytes keep the 8-byte name, the virtual size and the virtual address.
  b.resize(second + 16);
  const PE pe(b);
  ASSERT_EQ(pe.sections().size(), 3u);
  // Exactly one warning, saying only the first header was complete.
  ASSERT_EQ(pe.warnings().size(), 1u);
  EXPECT_NE(pe.warnings()[0].find("section table runs past the end of the file after 1 of 3 headers"),
            std::string::npos)
      << pe.warnings()[0];
  const Section& cut = pe.sections()[1];
  EXPECT_EQ(cut.name(), ".text");
  EXPECT_EQ(cut.virtual_address, 0x2000u);
  EXPECT_EQ(cut.virtual_size, 0x100u);
  EXPECT_EQ(cut.size_of_raw_data, 0u);
  EXPECT_EQ(cut.pointer_to_raw_data, 0u);
  const Section& gone = pe.sections()[2];
  // A header wholly past the end reads as zeros in every field, the name included.
  EXPECT_EQ(gone.name(), "");
  EXPECT_EQ(gone.map_size, 0u);
  // The cut section maps zeros; the one past the end maps nothing.
  EXPECT_TRUE(pe.is_mapped(0x2000));
  EXPECT_FALSE(pe.is_mapped(0x3000));
}

TEST(PeHeaders, TinyFileReadsMissingOptionalHeaderAsZeros) {
  Bytes b = with_data_section().build();
  // The first 64 bytes of the optional header hold the magic; the data directories lie past them.
  b.resize(0x80 + 24 + 64);  // magic present, data directories past the end
  const PE pe(b);
  EXPECT_EQ(pe.directory(IMAGE_DIRECTORY_ENTRY_IMPORT).virtual_address, 0u);
  // The section headers past the end read as zeros: sections that map nothing.
  for (const Section& sec : pe.sections()) EXPECT_EQ(sec.map_size, 0u);
  // A zero import directory gives an empty list, not an error.
  EXPECT_TRUE(pe.imports().value.empty());
}

TEST(PeHeaders, MachineNames) {
  EXPECT_EQ(machine_name(IMAGE_FILE_MACHINE_I386), "IMAGE_FILE_MACHINE_I386");
  EXPECT_EQ(machine_name(IMAGE_FILE_MACHINE_AMD64), "IMAGE_FILE_MACHINE_AMD64");
  EXPECT_EQ(machine_name(IMAGE_FILE_MACHINE_ARM64), "IMAGE_FILE_MACHINE_ARM64");
  // An unknown machine value gives no name rather than a fallback string.
  EXPECT_EQ(machine_name(0x1234), std::nullopt);
}

// ----------------------------------------------------------------------------------------
// Address mapping

TEST(PeMapping, LoaderRules) {
  struct Case {
    const char* name;
    PeBuilder pe;
    uint32_t rva;
    std::optional<uint64_t> offset;  // file offset, when file-backed
    bool mapped;
  };
  // One section; the file is padded to 0x3000 bytes (or cut there) unless the image is flat.
  auto one = [](PeBuilder::Sec s, uint32_t sa = 0x1000, uint32_t fa = 0x200) {
    PeBuilder p;
    p.section_alignment = sa;
    p.file_alignment = fa;
    p.sections.push_back(s);
    if (sa >= 0x1000) p.file_size = 0x3000;
    return p;
  };
  // Worked cases: a raw pointer of 0x5ff rounds down to 0x400; a raw size of 0x201 rounds up to
  // 0x400, so 0x13ff is offset 0x7ff; a raw size of 0x4000 is cut to the virtual 0x1000, so 0x1fff
  // is 0x13ff; a virtual size of 0x10 rounds up to 0x1000, so 0x1fff maps as zero and 0x2000 not
  // at all; virtual address 0x1234 rounds down to 0x1000; in the flat cases the RVA is the file
  // offset.
  const std::vector<Case> cases = {
      {"section start", one({".a", 0x1000, 0x800, 0x400, 0x800}), 0x1000, 0x400, true},
      {"inside raw data", one({".a", 0x1000, 0x800, 0x400, 0x800}), 0x17ff, 0xbff, true},
      {"raw pointer rounded down to 512", one({".a", 0x1000, 0x800, 0x5ff, 0x800}), 0x1000, 0x400, true},
      {"virtual tail is zero-filled", one({".a", 0x1000, 0x3000, 0x400, 0x200}), 0x1200, std::nullopt, true},
      {"tail up to section alignment", one({".a", 0x1000, 0x10, 0x400, 0x200}), 0x1fff, std::nullopt, true},
      {"past the aligned virtual size", one({".a", 0x1000, 0x10, 0x400, 0x200}), 0x2000, std::nullopt, false},
      {"raw size capped by virtual size", one({".a", 0x1000, 0x1000, 0x400, 0x4000}), 0x1fff, 0x13ff, true},
      {"raw size rounded up to file alignment", one({".a", 0x1000, 0x1000, 0x400, 0x201}), 0x13ff, 0x7ff, true},
      {"virtual size 0 uses raw size", one({".a", 0x1000, 0, 0x400, 0x200}), 0x11ff, 0x5ff, true},
      {"uninitialized data", one({".bss", 0x1000, 0x1000, 0, 0}), 0x1000, std::nullopt, true},
      {"raw data past end of file", one({".a", 0x1000, 0x1000, 0x100000, 0x200}), 0x1000, std::nullopt, true},
      {"header byte", one({".a", 0x1000, 0x800, 0x400, 0x800}), 0x3c, 0x3c, true},
      {"header page beyond SizeOfHeaders", one({".a", 0x1000, 0x800, 0x400, 0x800}), 0x800, std::nullopt, true},
      {"unaligned virtual address", one({".a", 0x1234, 0x800, 0x400, 0x800}), 0x1000, 0x400, true},
      {"low alignment maps flat", one({".a", 0x400, 0x200, 0x400, 0x200}, 0x200, 0x200), 0x500, 0x500, true},
      {"low alignment past the image", one({".a", 0x400, 0x200, 0x400, 0x200}, 0x200, 0x200), 0x700, std::nullopt, false},
      {"beyond every section", one({".a", 0x1000, 0x800, 0x400, 0x800}), 0x5000, std::nullopt, false},
  };
  // A file-backed RVA must round-trip through offset_to_rva, and read_image must succeed exactly
  // when the RVA is mapped.
  for (const auto& c : cases) {
    const Bytes b = c.pe.build();
    const PE pe(b);
    EXPECT_EQ(pe.rva_to_offset(c.rva), c.offset) << c.name;
    EXPECT_EQ(pe.is_mapped(c.rva), c.mapped) << c.name;
    if (c.offset) EXPECT_EQ(pe.offset_to_rva(*c.offset), c.rva) << c.name;
    std::array<uint8_t, 1> one_byte{0xcc};
    EXPECT_EQ(pe.read_image(c.rva, one_byte), c.mapped) << c.name;
    // The 0xcc sentinel shows that a zero-filled byte is really written as 0.
    if (c.mapped && !c.offset) EXPECT_EQ(one_byte[0], 0) << c.name << ": zero fill";
  }
}

TEST(PeMapping, ReadsAcrossSectionsAndZeroFill) {
  PeBuilder p;
  p.sections.push_back({".a", 0x1000, 0x1000, 0x400, 0x200});   // 0x1200..0x2000 zero-filled
  p.sections.push_back({".b", 0x2000, 0x1000, 0x600, 0x200});
  // "A" sits at 0x11fe, near the end of .a's 0x200 raw bytes, which run from 0x1000 to 0x11ff.
  p.str(0x11fe, "A");
  p.str(0x2000, "BC");
  const Bytes b = p.build();
  const PE pe(b);
  // 0xe04 bytes from 0x11fe run to 0x2001: index 0 is 'A', indices 2 to 0xe01 are .a's zero fill
  // (0x1200 to 0x1fff), and 0xe02 and 0xe03 are "BC" at the start of .b.
  std::vector<uint8_t> out(0xe04);
  ASSERT_TRUE(pe.read_image(0x11fe, out));
  EXPECT_EQ(out[0], 'A');
  EXPECT_TRUE(std::all_of(out.begin() + 2, out.begin() + 0xe02, [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(out[0xe02], 'B');
  EXPECT_EQ(out[0xe03], 'C');
  // A read that leaves the image fails as a whole.
  std::vector<uint8_t> past(0x2000);
  // .b ends at 0x3000, so a 0x2000-byte read from 0x2000 runs out of the image.
  EXPECT_FALSE(pe.read_image(0x2000, past));
  // The end of this read would wrap past 2^32.
  EXPECT_FALSE(pe.read_image(0xffffffff, std::span(out.data(), 2)));
  // Strings: one in raw data, one starting in the zero fill.
  EXPECT_EQ(pe.cstring_at_rva(0x2000), "BC");
  // 0x1500 is in zero fill, which reads as an empty string.
  EXPECT_EQ(pe.cstring_at_rva(0x1500), "");
  EXPECT_EQ(pe.cstring_at_rva(0x9000), std::nullopt);
  // bytes_at_rva returns file bytes only, so a range that reaches zero fill gives none.
  EXPECT_FALSE(pe.bytes_at_rva(0x11fe, 0x10).has_value()) << "crosses into zero fill";
  // The loader's view: headers, then both sections.
  const auto regions = pe.mapped_regions();
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_TRUE(regions[0].is_headers);
  // The header region spans one section-aligned 0x1000 page.
  EXPECT_EQ(regions[0].virtual_size, 0x1000u);
  EXPECT_EQ(regions[1].name, ".a");
  // .a's region holds its 0x200 raw bytes while covering 0x1000 virtually.
  EXPECT_EQ(regions[1].raw.size(), 0x200u);
  EXPECT_EQ(regions[1].virtual_size, 0x1000u);
}

// .a spans 0x1000 to 0x3000 and overlaps .b; .b, earlier in the table, owns 0x2000, .a keeps what
// only it covers, and the overlap gives one warning.
TEST(PeMapping, OverlappingSectionsFirstInTableWins) {
  PeBuilder p;
  p.sections.push_back({".b", 0x2000, 0x1000, 0x600, 0x200});
  p.sections.push_back({".a", 0x1000, 0x2000, 0x400, 0x200});
  const Bytes b = p.build();
  const PE pe(b);
  EXPECT_EQ(pe.section_for_rva(0x2000)->name(), ".b");
  EXPECT_EQ(pe.section_for_rva(0x1000)->name(), ".a");
  EXPECT_EQ(pe.warnings().size(), 1u);
}

// ----------------------------------------------------------------------------------------
// Imports

TEST(PeImports, NamesOrdinalsAndFallbacks) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    PeBuilder p = with_data_section(plus);
    // The ordinal flag is the thunk's top bit, bit 63 in PE32+ and bit 31 in PE32; ts is the thunk
    // size.
    const uint64_t ord = plus ? (uint64_t(1) << 63) : 0x80000000u;
    const uint32_t ts = plus ? 8 : 4;
    // 60 bytes are three 20-byte descriptors; the third stays zero and ends the table.
    p.dirs[IMAGE_DIRECTORY_ENTRY_IMPORT] = {0x1000, 60};
    // Descriptor 0: ws2_32.dll, lookup table at 0x1100, IAT at 0x1200: ordinal 115, name.
    p.u32(0x1000, 0x1100);
    // Offsets 0, 12 and 16 of a descriptor hold the RVAs of the lookup table, the DLL name and the
    // IAT.
    p.u32(0x100c, 0x1400);
    p.u32(0x1010, 0x1200);
    p.str(0x1400, "ws2_32.dll");
    p.thunk(0x1100, ord | 115);
    p.thunk(0x1100 + ts, 0x1500);
    // A hint/name entry: a 16-bit hint, then the name.
    p.u16(0x1500, 7);
    p.str(0x1502, "WSAStartup");
    p.thunk(0x1200, 0xdeadbeef);  // bound value in the IAT
    p.thunk(0x1200 + ts, 0xdeadbeef);
    // Descriptor 1: no lookup table; names from the IAT at 0x1300. Its second name points
    // outside the image and is skipped with a warning.
    p.u32(0x1014 + 12, 0x1410);
    p.u32(0x1014 + 16, 0x1300);
    p.str(0x1410, "KERNEL32");
    p.thunk(0x1300, 0x1600);
    // The hint at 0x1600 stays zero and the name follows at 0x1602.
    p.str(0x1602, "CreateFileA");
    p.thunk(0x1300 + ts, 0x00f00000);
    // The third thunk reuses the same name entry; skipping the second does not shift addresses, so
    // this import keeps slot 0x1300 + 2 * ts.
    p.thunk(0x1300 + 2 * ts, 0x1600);
    const Bytes b = p.build();
    const PE pe(b);
    const auto imports = pe.imports();
    ASSERT_EQ(imports.value.size(), 2u);
    const auto& ws2 = imports.value[0];
    EXPECT_EQ(ws2.dll, "ws2_32.dll");
    ASSERT_EQ(ws2.imports.size(), 2u);
    EXPECT_TRUE(ws2.imports[0].by_ordinal);
    EXPECT_EQ(ws2.imports[0].ordinal, 115);
    // An import's address is the absolute address of its IAT slot, and bound carries the value
    // stored in that slot.
    EXPECT_EQ(ws2.imports[0].address, p.image_base + 0x1200);
    EXPECT_EQ(ws2.imports[0].bound, 0xdeadbeefu);
    EXPECT_FALSE(ws2.imports[1].by_ordinal);
    EXPECT_EQ(ws2.imports[1].name, "WSAStartup");
    EXPECT_EQ(ws2.imports[1].hint, 7);
    EXPECT_EQ(ws2.imports[1].address, p.image_base + 0x1200 + ts);
    const auto& k32 = imports.value[1];
    EXPECT_EQ(k32.dll, "KERNEL32");
    ASSERT_EQ(k32.imports.size(), 2u);
    EXPECT_EQ(k32.imports[0].name, "CreateFileA");
    EXPECT_EQ(k32.imports[1].address, p.image_base + 0x1300 + 2 * ts);
    ASSERT_EQ(imports.warnings.size(), 1u);
    EXPECT_NE(imports.warnings[0].find("not mapped"), std::string::npos);
  }
}

TEST(PeImports, UnterminatedDescriptorTableStopsAtTheImageEnd) {
  PeBuilder p = with_data_section();
  // The directory claims one descriptor, but the walk reads until a zero descriptor; every word up
  // to 0x2000 is nonzero, so only the image end stops it.
  p.dirs[IMAGE_DIRECTORY_ENTRY_IMPORT] = {0x1f00, 20};
  for (uint32_t at = 0x1f00; at < 0x2000; at += 4) p.u32(at, 0x1800);  // garbage, never zero
  const Bytes b = p.build();
  const PE pe(b);
  const auto imports = pe.imports();
  EXPECT_FALSE(imports.warnings.empty());
  // The last 0x100 bytes of the image hold at most 12 whole 20-byte descriptors.
  EXPECT_LE(imports.value.size(), 0x100u / 20);
}

TEST(PeImports, ThunksPerDllAreCapped) {
  PeBuilder p;
  // Ten thunks over the cap, so the cap and not the terminator ends the walk.
  const uint32_t n = MAX_THUNKS_PER_DLL + 10;
  // n thunks of 4 bytes plus a zero terminator.
  const uint32_t table_size = (n + 1) * 4;
  // The section reaches far enough past 0x2000 to hold the whole lookup table there.
  p.sections.push_back({".idata", 0x1000, 0x1000 + table_size, 0x400, 0x1000 + table_size});
  p.dirs[IMAGE_DIRECTORY_ENTRY_IMPORT] = {0x1000, 40};
  p.u32(0x1000, 0x2000);
  p.u32(0x100c, 0x1100);
  // The lookup table and the IAT share 0x2000.
  p.u32(0x1010, 0x2000);
  p.str(0x1100, "many.dll");
  // Ordinal thunks need no name entries; the low 16 bits give the ordinal.
  for (uint32_t i = 0; i < n; ++i) p.u32(0x2000 + 4 * i, 0x80000000u | (i & 0xffff));
  const Bytes b = p.build();
  const PE pe(b);
  const auto imports = pe.imports();
  ASSERT_EQ(imports.value.size(), 1u);
  EXPECT_EQ(imports.value[0].imports.size(), MAX_THUNKS_PER_DLL);
  ASSERT_EQ(imports.warnings.size(), 1u);
  // The warning states the cap's value.
  EXPECT_NE(imports.warnings[0].find("more than 65536 thunks"), std::string::npos);
}

TEST(PeImports, DelayLoadDescriptorsOfBothStyles) {
  // Attribute 1 marks a descriptor whose fields are RVAs; 0 marks one holding absolute addresses,
  // from which the reader must subtract the image base.
  for (uint32_t attributes : {1u, 0u}) {
    SCOPED_TRACE(attributes ? "RVA descriptor" : "VA descriptor");
    PeBuilder p = with_data_section();
    const uint32_t bias = attributes ? 0 : static_cast<uint32_t>(p.image_base);
    // 64 bytes are two 32-byte descriptors; the second stays zero and ends the table.
    p.dirs[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT] = {0x1000, 64};
    p.u32(0x1000, attributes);
    p.u32(0x1004, bias + 0x1400);  // DLL name
    p.u32(0x1008, bias + 0x1480);  // module handle
    p.u32(0x100c, bias + 0x1200);  // IAT
    p.u32(0x1010, bias + 0x1100);  // INT
    p.str(0x1400, "user32.dll");
    // The name table holds a biased pointer to a hint/name entry, then an ordinal entry, which
    // takes no bias.
    p.u32(0x1100, bias + 0x1500);
    p.u32(0x1104, 0x80000000u | 2);
    p.str(0x1502, "MessageBoxW");
    const Bytes b = p.build();
    const PE pe(b);
    const auto delay = pe.delay_imports();
    EXPECT_TRUE(delay.warnings.empty());
    ASSERT_EQ(delay.value.size(), 1u);
    const auto& d = delay.value[0];
    EXPECT_EQ(d.dll, "user32.dll");
    // The module handle is reported as an RVA in both styles.
    EXPECT_EQ(d.module_handle_rva, 0x1480u);
    ASSERT_EQ(d.imports.size(), 2u);
    EXPECT_EQ(d.imports[0].name, "MessageBoxW");
    EXPECT_EQ(d.imports[0].address, p.image_base + 0x1200);
    EXPECT_TRUE(d.imports[1].by_ordinal);
    EXPECT_EQ(d.imports[1].ordinal, 2);
    // Delay-load descriptors do not show up among ordinary imports.
    EXPECT_TRUE(pe.imports().value.empty());
  }
}

TEST(PeImports, BoundImportDirectory) {
  PeBuilder p = with_data_section();
  // The bound-import table lives in the headers.
  p.dirs[IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT] = {0x300, 0x40};
  // A descriptor: time stamp, offset of the module name from the table start, number of forwarder
  // refs.
  p.u32(0x300, 0x11111111);
  p.u16(0x304, 0x28);
  p.u16(0x306, 1);
  // The forwarder ref follows its descriptor with the same layout; its last 16 bits stay unused.
  p.u32(0x308, 0x22222222);
  p.u16(0x30c, 0x35);
  // Name offsets 0x28 and 0x35 count from the table start at 0x300.
  p.str(0x328, "KERNEL32.dll");
  p.str(0x335, "NTDLL.DLL");
  const Bytes b = p.build();
  const PE pe(b);
  const auto bound = pe.bound_imports();
  // The forwarder ref is read as part of the first descriptor and the zero entry at 0x310 ends the
  // table, so there is one module.
  ASSERT_EQ(bound.value.size(), 1u);
  EXPECT_EQ(bound.value[0].module, "KERNEL32.dll");
  EXPECT_EQ(bound.value[0].time_date_stamp, 0x11111111u);
  ASSERT_EQ(bound.value[0].forwarder_refs.size(), 1u);
  EXPECT_EQ(bound.value[0].forwarder_refs[0].module, "NTDLL.DLL");
}

// ----------------------------------------------------------------------------------------
// Exports

PeBuilder export_image(uint32_t functions, uint32_t names) {
  // Directory fields at the offsets used: DLL name at 0xc, ordinal base at 0x10, function and name
  // counts at 0x14 and 0x18, and the function, name and name-ordinal table RVAs at 0x1c, 0x20 and
  // 0x24.
  PeBuilder p = with_data_section();
  p.dirs[IMAGE_DIRECTORY_ENTRY_EXPORT] = {0x1000, 0x200};
  p.u32(0x100c, 0x1180);  // DLL name
  p.str(0x1180, "fix.dll");
  p.u32(0x1010, 10);  // Base
  p.u32(0x1014, functions);
  p.u32(0x1018, names);
  p.u32(0x101c, 0x1040);  // functions
  p.u32(0x1020, 0x1060);  // names
  p.u32(0x1024, 0x1070);  // name ordinals
  return p;
}

TEST(PeExports, NamesOrdinalsForwardersAndHoles) {
  PeBuilder p = export_image(4, 2);
  p.u32(0x1040, 0x1800);  // index 0: named "beta"
  p.u32(0x1044, 0x1100);  // index 1: forwarder text inside the directory
  p.u32(0x1048, 0);       // index 2: hole
  p.u32(0x104c, 0x1900);  // index 3: ordinal only
  p.u32(0x1060, 0x1190);
  p.u32(0x1064, 0x11a0);
  // Name ordinals are indices into the function table, not biased ordinals.
  p.u16(0x1070, 0);
  p.u16(0x1072, 1);
  p.str(0x1190, "beta");
  p.str(0x11a0, "HeapAlloc");
  p.str(0x1100, "NTDLL.RtlAllocateHeap");
  const Bytes b = p.build();
  const PE pe(b);
  const auto ex = pe.exports();
  EXPECT_TRUE(ex.warnings.empty());
  ASSERT_TRUE(ex.value);
  EXPECT_EQ(ex.value->name, "fix.dll");
  const auto& s = ex.value->symbols;
  // Four function slots give three symbols: the hole at index 2 is dropped.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "beta");
  EXPECT_EQ(s[0].ordinal, 10u);
  EXPECT_EQ(s[0].address, 0x1800u);
  EXPECT_EQ(s[0].forwarder, std::nullopt);
  EXPECT_EQ(s[1].name, "HeapAlloc");
  // Index 1's RVA 0x1100 lies inside the directory (0x1000 to 0x1200), so it is read as forwarder
  // text.
  EXPECT_EQ(s[1].forwarder, "NTDLL.RtlAllocateHeap");
  EXPECT_EQ(s[2].name, std::nullopt);
  // An ordinal is the base plus the index: 10 + 3 = 13.
  EXPECT_EQ(s[2].ordinal, 13u);
}

TEST(PeExports, HugeCountsAreCappedAndBadIndicesSkipped) {
  // A function count of 0xffffffff with a single name.
  PeBuilder p = export_image(0xffffffff, 1);
  p.u32(0x1040, 0x1800);
  p.u32(0x1060, 0x1190);
  p.u16(0x1070, 0xffff);  // beyond what the address table can hold here
  p.str(0x1190, "ghost");
  const Bytes b = p.build();
  const PE pe(b);
  const auto ex = pe.exports();
  ASSERT_TRUE(ex.value);
  // The address table is cut at the cap, then at the end of the image.
  EXPECT_LT(ex.value->symbols.size(), MAX_EXPORTS);
  // The name's index points beyond the table that was read, so the name is dropped and no symbol
  // has one.
  for (const auto& s : ex.value->symbols) EXPECT_FALSE(s.name.has_value());
  ASSERT_GE(ex.warnings.size(), 2u);
  // The first warning reports the cap on the function count.
  EXPECT_NE(ex.warnings[0].find("only 65536 read"), std::string::npos);
}

TEST(PeExports, UnmappedDirectoryGivesNone) {
  PeBuilder p = with_data_section();
  // RVA 0x80000 lies outside every section.
  p.dirs[IMAGE_DIRECTORY_ENTRY_EXPORT] = {0x80000, 0x40};
  const Bytes b = p.build();
  const auto ex = PE(b).exports();
  // An unmapped export directory gives no exports and one warning.
  EXPECT_FALSE(ex.value);
  EXPECT_EQ(ex.warnings.size(), 1u);
}

// ----------------------------------------------------------------------------------------
// Relocations and resources

TEST(PeRelocations, BlocksPaddingAndBrokenSizes) {
  PeBuilder p = with_data_section();
  p.dirs[IMAGE_DIRECTORY_ENTRY_BASERELOC] = {0x1000, 0x20};
  // A block is a page RVA, then its total size including the 8-byte header; 12 leaves room for two
  // 16-bit entries.
  p.u32(0x1000, 0x3000);
  p.u32(0x1004, 12);
  // Type in the top 4 bits, offset in the low 12: type 3 at 0x3000 + 0x010.
  p.u16(0x1008, 0x3010);  // HIGHLOW at 0x3010
  // ABSOLUTE entries only pad a block and yield no relocation.
  p.u16(0x100a, 0x0000);  // ABSOLUTE padding
  p.u32(0x100c, 0x4000);
  p.u32(0x1010, 4);  // too small: the walk stops here
  const Bytes b = p.build();
  const auto relocs = PE(b).relocations();
  ASSERT_EQ(relocs.value.size(), 1u);
  EXPECT_EQ(relocs.value[0].rva, 0x3010u);
  EXPECT_EQ(relocs.value[0].type, 3);
  ASSERT_EQ(relocs.warnings.size(), 1u);
  // The warning quotes the bad block size.
  EXPECT_NE(relocs.warnings[0].find("size 4"), std::string::npos);
}

// A block size far beyond one page over a huge zero-filled section must not make the
// reader allocate or scan gigabytes.
TEST(PeRelocations, OversizedBlockStops) {
  PeBuilder p;
  // A virtual size near 4 GiB with only 0x200 raw bytes: almost all of the section is zero fill.
  p.sections.push_back({".reloc", 0x1000, 0xfff00000, 0x400, 0x200});
  p.dirs[IMAGE_DIRECTORY_ENTRY_BASERELOC] = {0x1000, 0xfff00000};
  p.u32(0x1000, 0x3000);
  // A block size far beyond what the entries for one page can need; the walk must reject it before
  // reading entries.
  p.u32(0x1004, 0xffe00000);
  const Bytes b = p.build();
  const auto relocs = PE(b).relocations();
  EXPECT_TRUE(relocs.value.empty());
  ASSERT_EQ(relocs.warnings.size(), 1u);
  EXPECT_NE(relocs.warnings[0].find("more than a page can need"), std::string::npos);
}

TEST(PeResources, TreeWithNamesAndACycle) {
  PeBuilder p = with_data_section();
  p.dirs[IMAGE_DIRECTORY_ENTRY_RESOURCE] = {0x1000, 0x400};
  // A resource directory keeps its named and id entry counts at offsets 12 and 14, with 8-byte
  // entries from offset 16.
  auto dir = [&](uint32_t at, uint16_t named, uint16_t ids) {
    p.u16(at + 12, named);
    p.u16(at + 14, ids);
  };
  // Root: one named type "TXT" -> directory at +0x40; one id type 99 -> back to the root.
  dir(0x1000, 1, 1);
  // A set top bit on the name field marks a name, here at offset 0x300 from the resource root; on
  // the offset field it marks a subdirectory.
  p.u32(0x1010, 0x80000000u | 0x300);
  p.u32(0x1014, 0x80000000u | 0x40);
  p.u32(0x1018, 99);
  // Id 99's subdirectory is offset 0, the root itself.
  p.u32(0x101c, 0x80000000u | 0x0);
  // A name is a 16-bit length, then that many UTF-16 units.
  p.u16(0x1300, 3);
  p.u16(0x1302, 'T');
  p.u16(0x1304, 'X');
  p.u16(0x1306, 'T');
  // +0x40: one id entry 1 -> language directory at +0x80.
  dir(0x1040, 0, 1);
  p.u32(0x1050, 1);
  p.u32(0x1054, 0x80000000u | 0x80);
  // +0x80: language 1033 -> data entry at +0xc0.
  dir(0x1080, 0, 1);
  p.u32(0x1090, 1033);
  // Top bit clear: the offset leads to a data entry, not a directory.
  p.u32(0x1094, 0xc0);
  // A data entry: data RVA, size, code page.
  p.u32(0x10c0, 0x1200);
  p.u32(0x10c4, 5);
  p.u32(0x10c8, 1252);
  p.str(0x1200, "hello");
  const Bytes b = p.build();
  const auto res = PE(b).resources();
  // The cycle back to the root yields nothing but one warning; only the TXT branch reaches data.
  ASSERT_EQ(res.value.size(), 1u);
  const auto& r = res.value[0];
  ASSERT_EQ(r.path.size(), 3u);
  EXPECT_TRUE(r.path[0].is_name);
  EXPECT_EQ(r.path[0].name, u"TXT");
  EXPECT_EQ(r.path[1].id, 1u);
  EXPECT_EQ(r.path[2].id, 1033u);
  EXPECT_EQ(r.code_page, 1252u);
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "hello");
  ASSERT_EQ(res.warnings.size(), 1u);
  EXPECT_NE(res.warnings[0].find("cycle"), std::string::npos);
}

TEST(PeResources, SelfReferencingDirectoriesTerminate) {
  // Every entry of a wide directory points to the next directory, which points back: the
  // walk must end through the visited set or the depth cap.
  PeBuilder p = with_data_section();
  p.dirs[IMAGE_DIRECTORY_ENTRY_RESOURCE] = {0x1000, 0x800};
  // 16 directories 0x80 apart, each with 12 id entries; directory d points to d + 1, and the last
  // back to the first.
  for (uint32_t d = 0; d < 16; ++d) {
    const uint32_t at = 0x1000 + d * 0x80;
    p.u16(at + 14, 12);
    for (uint32_t e = 0; e < 12; ++e) {
      p.u32(at + 16 + 8 * e, e);
      p.u32(at + 20 + 8 * e, 0x80000000u | (((d + 1) % 16) * 0x80));
    }
  }
  const Bytes b = p.build();
  const auto res = PE(b).resources();
  // No branch ends in a data entry, so nothing is collected.
  EXPECT_TRUE(res.value.empty());
  EXPECT_FALSE(res.warnings.empty());
  // At most one warning beyond MAX_WARNINGS, however many repeated visits the tree offers.
  EXPECT_LE(res.warnings.size(), MAX_WARNINGS + 1);
}

}  // namespace

// ----------------------------------------------------------------------------------------
// TLS callbacks, the exception directory's function table, long section names

namespace {

TEST(PeDirectories, TlsCallbacks) {
  struct Case {
    const char* name;
    bool plus;
    uint32_t array_rva;             // AddressOfCallBacks - image base (0: field is 0)
    uint64_t field_override;        // when set, the AddressOfCallBacks field as stored
    std::vector<uint64_t> entries;  // written at array_rva, as stored
    bool terminate;
    std::vector<uint64_t> expected;
    bool warns;
  };
  // A nonzero image base makes absolute addresses and RVAs differ.
  const uint64_t base = 0x400000;
  // In "array below the image base" the stored field 0x1000 lies under the base and gives no RVA,
  // so nothing is read. In "array runs off the image" two 4-byte entries fill 0x1ff8 to 0x2000 and
  // no terminator fits; both are kept with a warning.
  const std::vector<Case> cases = {
      {"two callbacks", false, 0x1100, 0, {base + 0x1200, base + 0x1300}, true, {base + 0x1200, base + 0x1300}, false},
      {"PE32+ callback", true, 0x1100, 0, {base + 0x1200}, true, {base + 0x1200}, false},
      {"no array", false, 0, 0, {}, true, {}, false},
      {"array below the image base", false, 0x1100, 0x1000, {}, true, {}, true},
      {"array runs off the image", false, 0x1ff8, 0, {base + 0x1200, base + 0x1300}, false,
       {base + 0x1200, base + 0x1300}, true},
  };
  for (const auto& c : cases) {
    PeBuilder p = with_data_section(c.plus);
    p.image_base = base;
    const size_t ps = c.plus ? 8 : 4;
    // The TLS directory is 24 bytes in PE32 and 40 in PE32+.
    p.dirs[IMAGE_DIRECTORY_ENTRY_TLS] = {0x1000, c.plus ? 40u : 24u};
    // The stored AddressOfCallBacks: the override when set, else the array's absolute address,
    // else 0.
    uint64_t field = c.field_override ? c.field_override : c.array_rva ? base + c.array_rva : 0;
    // AddressOfCallBacks is the fourth pointer-sized field of the TLS directory.
    p.thunk(0x1000 + 3 * static_cast<uint32_t>(ps), field);
    for (size_t i = 0; i < c.entries.size(); ++i) p.thunk(c.array_rva + static_cast<uint32_t>(i * ps), c.entries[i]);
    // A zero entry ends the array.
    if (c.terminate && c.array_rva) p.thunk(c.array_rva + static_cast<uint32_t>(c.entries.size() * ps), 0);
    Bytes b = p.build();
    PE pe(b);
    auto got = pe.tls_callbacks();
    EXPECT_EQ(got.value, c.expected) << c.name;
    EXPECT_EQ(!got.warnings.empty(), c.warns) << c.name;
  }
  // No TLS directory.
  Bytes b = with_data_section().build();
  // An image without a TLS directory gives an empty list.
  EXPECT_TRUE(PE(b).tls_callbacks().value.empty());
}

TEST(PeDirectories, RuntimeFunctionsStopAtZeroEntryAndNeedPe32Plus) {
  for (bool plus : {true, false}) {
    PeBuilder p = with_data_section(plus);
    // Four 12-byte entries, each holding begin, end and unwind-info RVAs.
    p.dirs[IMAGE_DIRECTORY_ENTRY_EXCEPTION] = {0x1000, 4 * 12};
    // The third entry is all zero and ends the table, so the fourth is never read.
    const uint32_t entries[][3] = {{0x2000, 0x2010, 0x3000}, {0x2010, 0x2040, 0x3008}, {0, 0, 0}, {0x5000, 0x5010, 0}};
    for (uint32_t i = 0; i < 4; ++i)
      for (uint32_t j = 0; j < 3; ++j) p.u32(0x1000 + 12 * i + 4 * j, entries[i][j]);
    Bytes b = p.build();
    auto got = PE(b).runtime_functions().value;
    // A PE32 image gives no function table.
    if (!plus) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].begin, 0x2010u);
    EXPECT_EQ(got[1].end, 0x2040u);
    EXPECT_EQ(got[1].unwind_info, 0x3008u);
  }
  // A table declared past the image ends with a warning at the unmapped entry.
  PeBuilder p = with_data_section(true);
  // Two entries declared from 0x1ff4; the first ends exactly at the image end, 0x2000, and the
  // second is unmapped.
  p.dirs[IMAGE_DIRECTORY_ENTRY_EXCEPTION] = {0x1ff4, 24};
  p.u32(0x1ff4, 0x1000);
  p.u32(0x1ff8, 0x1010);
  p.u32(0x1ffc, 0x1800);
  Bytes b = p.build();
  auto got = PE(b).runtime_functions();
  EXPECT_EQ(got.value.size(), 1u);
  EXPECT_FALSE(got.warnings.empty());
}

TEST(PeSections, LongNamesFromTheStringTable) {
  struct Case {
    const char* name;
    std::string field;
    bool symbol_table;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"reference", "/4", true, ".eh_frame"},
      {"second string", "/14", true, ".debug_info"},
      {"plain name", ".text", true, ".text"},
      {"not a number", "/x4", true, "/x4"},
      {"offset past the file", "/9999999", true, "/9999999"},
      {"offset inside the size field", "/2", true, "/2"},
      {"no symbol table", "/4", false, "/4"},
  };
  for (const auto& c : cases) {
    PeBuilder p = with_data_section();
    p.sections[0].name = c.field;
    Bytes b = p.build();
    // The symbol table is appended at the end of the built file.
    const size_t symtab = b.size();
    if (c.symbol_table) {
      // Two 18-byte symbols, then the string table: its size, then the strings.
      b.resize(symtab + 2 * 18);
      const size_t table = b.size();
      // Its size counts itself: 4, then ".eh_frame" with its terminator (10), then ".debug_info"
      // with its terminator (12).
      put32(b, table, 4 + 10 + 12);
      put_str(b, table + 4, ".eh_frame");
      put_str(b, table + 14, ".debug_info");
      // PointerToSymbolTable and NumberOfSymbols sit at file-header offsets 8 and 12, after the
      // 4-byte signature at 0x80.
      put32(b, 0x80 + 12, static_cast<uint32_t>(symtab));  // PointerToSymbolTable
      put32(b, 0x80 + 16, 2);                             // NumberOfSymbols
    }
    PE pe(b);
    ASSERT_EQ(pe.sections().size(), 1u) << c.name;
    // section_name resolves the long name, where name() would keep the raw field.
    EXPECT_EQ(pe.section_name(pe.sections()[0]), c.expected) << c.name;
  }
}

}  // namespace
