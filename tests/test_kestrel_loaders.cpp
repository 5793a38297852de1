// kestrel's PE and ELF loaders on the committed fixtures (tests/data/pe, tests/data/kestrel/gt):
// what is mapped where, where position-independent ELF images are loaded, import slots and
// names (ordinals, delay-load, PLT/GOT), exports and forwarders, trusted starts from
// init/fini arrays, and files without section headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kestrel/loader.h"
#include "kestrel/memory.h"

using namespace kestrel;

namespace {

std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where position-independent ELF images (linked at 0) are loaded.
constexpr Addr PIE_AMD64 = 0x555555554000, PIE_I386 = 0x56555000;

const Import* find_import(const Workspace& ws, const std::string& name) {
  for (const Import& i : ws.imports())
    if (i.name == name) return &i;
  return nullptr;
}

TEST(KestrelLoaders, MemoryOfPeImages) {
  struct Case {
    const char* what;
    const char* file;
    Addr address;
    const char* map;     // name of the map holding the address
    int byte;            // expected byte there
    uint8_t perms;
  };
  const std::vector<Case> cases = {
      {"headers mapped at the image base", "pe/capabilities32.exe", 0x400000, "header", 'M', PERM_READ},
      {"headers past the file's header bytes read as zero", "pe/capabilities32.exe", 0x400800, "header", 0, PERM_READ},
      {"code section", "pe/capabilities32.exe", 0x401000, ".text", -1, PERM_READ | PERM_EXEC},
      {"data past its raw bytes is zero-filled", "pe/capabilities32.exe", 0x409ff0, ".data", 0,
       PERM_READ | PERM_WRITE},
      {"uninitialised section is zero-filled", "pe/capabilities32.exe", 0x40d010, ".bss", 0, PERM_READ | PERM_WRITE},
      {"long section name from the string table", "pe/capabilities32.exe", 0x40b000, ".eh_frame", -1, PERM_READ},
      {"PE32+ headers", "pe/capabilities64.exe", 0x140000000, "header", 'M', PERM_READ},
  };
  for (const auto& c : cases) {
    auto ws = load(fixture(c.file), InputKind::AUTO);
    const MemoryMap* m = ws->map_at(c.address);
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(m->name, c.map) << c.what;
    EXPECT_EQ(m->perms, c.perms) << c.what;
    auto b = ws->read_byte(c.address);
    ASSERT_TRUE(b) << c.what;
    if (c.byte >= 0) EXPECT_EQ(*b, c.byte) << c.what;
  }
  // Nothing past the last section.
  auto ws = load(fixture("pe/capabilities32.exe"), InputKind::AUTO);
  EXPECT_FALSE(ws->is_valid_pointer(0x412000));
  EXPECT_FALSE(ws->is_valid_pointer(0x3fffff));
}

TEST(KestrelLoaders, ImportSlots) {
  struct Case {
    const char* file;
    const char* name;  // as listed by imports()
    Addr slot;
    bool delay_load;
  };
  const std::vector<Case> cases = {
      {"pe/capabilities32.exe", "ws2_32.ord14", 0x40e200, false},
      {"pe/capabilities32.exe", "user32.MessageBoxA", 0x40e1f8, true},
      {"pe/capabilities64.exe", "ws2_32.ord14", 0x14000e370, false},
      {"pe/capabilities64.exe", "user32.MessageBoxA", 0x14000e360, true},
      {"pe/exports64.dll", "kernel32.CreateFileA", 0x321e79108, false},
      // ELF: PLT slots (JUMP_SLOT) and GOT slots (GLOB_DAT), in programs linked at 0.
      {"kestrel/gt/c_gcc_O2_amd64.bin", "*.exit", PIE_AMD64 + 0x4030, false},
      {"kestrel/gt/c_gcc_O2_amd64.bin", "*.__libc_start_main", PIE_AMD64 + 0x3fc0, false},
      {"kestrel/gt/c_gcc_O2_i386.bin", "*.strcmp", PIE_I386 + 0x4000, false},
      {"kestrel/gt/c_gcc_O2_i386.bin", "*.__cxa_finalize", PIE_I386 + 0x3fe4, false},
  };
  for (const auto& c : cases) {
    auto ws = load(fixture(c.file), InputKind::AUTO);
    const Import* imp = find_import(*ws, c.name);
    ASSERT_TRUE(imp) << c.file << " " << c.name;
    EXPECT_EQ(imp->slot, c.slot) << c.name;
    EXPECT_EQ(imp->delay_load, c.delay_load) << c.name;
    EXPECT_EQ(ws->import_at(c.slot), imp) << c.name;
  }
  // A variable copied into the executable (R_X86_64_COPY) is not an import slot.
  auto ws = load(fixture("kestrel/gt/c_gcc_O2_amd64.bin"), InputKind::AUTO);
  EXPECT_FALSE(ws->import_at(PIE_AMD64 + 0x4060));
}

TEST(KestrelLoaders, ExportsAndForwarders) {
  auto ws = load(fixture("pe/exports64.dll"), InputKind::AUTO);
  struct Case {
    const char* name;
    Addr address;
    uint32_t ordinal;
  };
  const std::vector<Case> cases = {
      {"fixture_add", 0x321e71370, 1},
      {"fixture_counter", 0x321e73010, 6},
      {"", 0x321e7137a, 5},  // by ordinal only
  };
  for (const auto& c : cases) {
    auto it = std::find_if(ws->exports().begin(), ws->exports().end(),
                           [&](const Export& e) { return e.ordinal == c.ordinal; });
    ASSERT_NE(it, ws->exports().end()) << c.ordinal;
    EXPECT_EQ(it->name, c.name);
    EXPECT_EQ(it->address, c.address);
  }
  ASSERT_EQ(ws->file().forwarded_exports.size(), 1u);
  EXPECT_EQ(ws->file().forwarded_exports[0].name, "HeapAlloc");
  EXPECT_EQ(ws->file().forwarded_exports[0].forwarder, "NTDLL.RtlAllocateHeap");
  EXPECT_EQ(ws->file().forwarded_exports[0].rva, 0x8084u);
}

// Position-independent images (PIE programs, shared objects) are loaded where Linux puts a PIE
// program without address randomisation, so that their small constants are no addresses;
// programs linked at a fixed address stay there. Everything the file addresses moves alike.
TEST(KestrelLoaders, ElfLoadBase) {
  struct Case {
    const char* file;
    Addr image_base, load_bias, entry;
  };
  const std::vector<Case> cases = {
      {"kestrel/gt/c_gcc_O2_amd64.bin", PIE_AMD64, PIE_AMD64, PIE_AMD64 + 0x11b0},
      {"kestrel/gt/c_gcc_O2_i386.bin", PIE_I386, PIE_I386, PIE_I386 + 0x11f0},
      {"elf/libfixture.so", PIE_AMD64, PIE_AMD64, 0},
      {"elf/hello_static", 0x400000, 0, 0x401520},
      {"elf/tiny_i386", 0x8048000, 0, 0x8048074},
  };
  for (const auto& c : cases) {
    auto ws = load(fixture(c.file), InputKind::AUTO);
    EXPECT_EQ(ws->image_base(), c.image_base) << c.file;
    EXPECT_EQ(ws->file().load_bias, c.load_bias) << c.file;
    EXPECT_EQ(ws->file().entry_point, c.entry) << c.file;
    // Nothing is mapped below the image, so no small number reads as an address.
    EXPECT_FALSE(ws->is_valid_pointer(0x30)) << c.file;
    EXPECT_FALSE(ws->is_valid_pointer(c.image_base - 1)) << c.file;
    // Sections of the image moved with it; symbols and exports too.
    for (const FileSection& s : ws->file().sections)
      if (s.name == ".text") EXPECT_TRUE(ws->memory().is_executable(s.address)) << c.file;
    for (const Export& e : ws->exports()) EXPECT_TRUE(ws->is_valid_pointer(e.address)) << c.file << " " << e.name;
  }
}

// No function starts outside the executable sections, whatever names a start there: here
// an entry point moved into the symbol tables that share the code's segment (a link
// without separate code pages puts .dynsym and .dynstr in front of .text).
TEST(KestrelLoaders, FunctionStartsStayInExecutableSections) {
  struct Case {
    const char* what;
    const char* file;
    Addr entry;  // link address to write into e_entry; 0: unchanged
  };
  const std::vector<Case> cases = {
      {"PIE program", "kestrel/gt/c_gcc_O2_amd64.bin", 0},
      {"i386 PIE program", "kestrel/gt/c_gcc_O2_i386.bin", 0},
      {"shared object", "elf/libfixture.so", 0},
      {"static program", "elf/hello_static", 0},
      {"entry in .dynsym of the code segment", "elf/os_linker", 0x208},
      {"entry in .dynstr of the code segment", "elf/os_linker", 0x220},
  };
  for (const auto& c : cases) {
    auto bytes = fixture(c.file);
    if (c.entry) std::memcpy(&bytes[24], &c.entry, 8);  // e_entry of a 64-bit header
    auto ws = load(bytes, InputKind::AUTO);
    ws->analyze();
    std::vector<std::pair<Addr, Addr>> code;
    for (const FileSection& s : ws->file().sections)
      if (s.flags & 4) code.emplace_back(s.address, s.address + s.size);  // SHF_EXECINSTR
    ASSERT_FALSE(code.empty()) << c.what;
    if (!c.entry) EXPECT_FALSE(ws->functions().empty()) << c.what;
    for (const Function& f : ws->functions()) {
      const bool in_code =
          std::any_of(code.begin(), code.end(), [&](auto r) { return f.entry >= r.first && f.entry < r.second; });
      EXPECT_TRUE(in_code) << c.what << ": function at 0x" << std::hex << f.entry;
    }
    if (c.entry) EXPECT_FALSE(ws->function_at(ws->file().load_bias + c.entry)) << c.what;
  }
}

// Init and fini arrays name trusted starts: with discovery off, only they (and the
// entry point, symbols, unwind tables, call targets) make functions.
TEST(KestrelLoaders, InitAndFiniArraysAreFunctionStarts) {
  struct Case {
    const char* file;
    Addr init_slot, init_target, fini_slot, fini_target;
  };
  const std::vector<Case> cases = {
      {"kestrel/gt/c_gcc_O2_amd64.bin", PIE_AMD64 + 0x3db0, PIE_AMD64 + 0x1290, PIE_AMD64 + 0x3db8,
       PIE_AMD64 + 0x1250},
      {"kestrel/gt/c_gcc_O2_i386.bin", PIE_I386 + 0x3ed4, PIE_I386 + 0x1310, PIE_I386 + 0x3ed8, PIE_I386 + 0x12c0},
  };
  for (const auto& c : cases) {
    auto ws = load(fixture(c.file), InputKind::AUTO);
    EXPECT_EQ(ws->read_pointer(c.init_slot), c.init_target) << c.file;
    EXPECT_EQ(ws->read_pointer(c.fini_slot), c.fini_target) << c.file;
    AnalysisOptions opt;
    opt.pointer_discovery = false;
    opt.prologue_discovery = false;
    ws->analyze(opt);
    EXPECT_TRUE(ws->function_at(c.init_target)) << c.file;
    EXPECT_TRUE(ws->function_at(c.fini_target)) << c.file;
  }
}

// Without section headers, the dynamic segment gives the same imports.
TEST(KestrelLoaders, ElfWithoutSectionHeadersUsesTheDynamicSegment) {
  for (const char* name : {"kestrel/gt/c_gcc_O2_amd64.bin", "kestrel/gt/c_gcc_O2_i386.bin"}) {
    auto bytes = fixture(name);
    auto full = load(bytes, InputKind::AUTO);
    const bool is64 = bytes[4] == 2;
    // e_shoff, e_shnum and e_shstrndx set to zero.
    if (is64) std::memset(&bytes[40], 0, 8);
    else std::memset(&bytes[32], 0, 4);
    std::memset(&bytes[is64 ? 60 : 48], 0, 4);
    auto bare = load(bytes, InputKind::AUTO);
    EXPECT_TRUE(bare->file().sections.empty()) << name;
    auto slots = [](const Workspace& ws) {
      std::vector<std::pair<Addr, std::string>> out;
      for (const Import& i : ws.imports()) out.emplace_back(i.slot, i.name);
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(slots(*bare), slots(*full)) << name;
    EXPECT_FALSE(bare->imports().empty()) << name;
  }
}

TEST(KestrelLoaders, BrokenFilesAreCorrupt) {
  auto pe = fixture("pe/capabilities32.exe");
  auto elf = fixture("kestrel/gt/c_gcc_O2_amd64.bin");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    InputKind kind;
  };
  auto cut = [](std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
  };
  auto pe_bad_signature = pe;
  pe_bad_signature[0x80] ^= 0xFF;
  auto elf_no_load = elf;
  // Every program header's type set to PT_NULL.
  for (uint16_t i = 0; i < 13; ++i) std::memset(&elf_no_load[64 + 56 * i], 0, 4);
  const std::vector<Case> cases = {
      {"MZ only", {'M', 'Z', 0, 0}, InputKind::PE},
      {"no PE signature", pe_bad_signature, InputKind::PE},
      {"ELF magic only", {0x7F, 'E', 'L', 'F'}, InputKind::ELF},
      {"program headers cut off", cut(elf, 100), InputKind::ELF},
      {"no loadable segment", elf_no_load, InputKind::ELF},
  };
  for (const auto& c : cases) EXPECT_THROW(load(c.bytes, c.kind), CorruptFile) << c.what;
}

// A file cut inside its section table is what the Windows loader would map: the headers
// past the end read as zeros, so the image loads with what is there.
TEST(KestrelLoaders, SectionTableCutOffLoads) {
  auto pe = fixture("pe/capabilities32.exe");
  pe.resize(0x1a0);
  auto ws = load(pe, InputKind::PE);
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->memory().maps().empty());
}

// add_maps keeps exactly what add_map keeps when given the same maps one after the other,
// whatever their order and overlaps.
TEST(KestrelMemory, AddMapsEqualsAddingOneByOne) {
  uint64_t state = 12345;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<MemoryMap> maps;
    const size_t n = 1 + next(40);
    for (size_t i = 0; i < n; ++i) {
      MemoryMap m;
      m.start = next(64) * 0x100;
      m.size = next(8) * 0x80;
      // Now and then a map that reaches the end of the address space.
      if (next(20) == 0) {
        m.start = ~0ULL - next(0x200);
        m.size = 0x1000;
      }
      m.perms = PERM_READ;
      m.name = "m" + std::to_string(i);
      std::vector<uint8_t> bytes(std::min<uint64_t>(m.size, next(0x200)));
      for (auto& b : bytes) b = static_cast<uint8_t>(next(256));
      m.bytes = std::move(bytes);
      maps.push_back(std::move(m));
    }
    Memory one_by_one, batch;
    std::vector<bool> kept_one;
    for (const auto& m : maps) kept_one.push_back(one_by_one.add_map(m));
    const std::vector<bool> kept_batch = batch.add_maps(maps);
    EXPECT_EQ(kept_one, kept_batch) << "round " << round;
    ASSERT_EQ(one_by_one.maps().size(), batch.maps().size()) << "round " << round;
    for (size_t i = 0; i < batch.maps().size(); ++i) {
      const MemoryMap& a = one_by_one.maps()[i];
      const MemoryMap& b = batch.maps()[i];
      EXPECT_EQ(a.start, b.start);
      EXPECT_EQ(a.size, b.size);
      EXPECT_EQ(a.name, b.name);
      EXPECT_TRUE(std::ranges::equal(a.bytes.span(), b.bytes.span()));
      EXPECT_GT(a.end(), a.start) << "a map never wraps past the last address";
      if (i > 0) EXPECT_LE(batch.maps()[i - 1].end(), b.start) << "maps are sorted and disjoint";
    }
    EXPECT_EQ(one_by_one.total_size(), batch.total_size());
  }
}

}  // namespace

namespace {

// Whole files, whatever size they claim: a file larger than one read piece, a file that
// says it is empty but is not (/proc), an empty file, and a missing one.
TEST(KestrelLoaders, ReadFileReadsToTheEnd) {
  const std::string path = ::testing::TempDir() + "/kestrel_read_file.bin";
  std::string big(3 * (1 << 20) + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  std::ofstream(path, std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
  const std::vector<uint8_t> got = read_file(path);
  EXPECT_EQ(std::string(got.begin(), got.end()), big);

  std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
  EXPECT_TRUE(read_file(path).empty());

  const std::vector<uint8_t> status = read_file("/proc/self/status");
  EXPECT_EQ(std::string(status.begin(), status.begin() + 5), "Name:");

  EXPECT_THROW(read_file(path + ".missing"), velk::IOError);
}

}  // namespace
