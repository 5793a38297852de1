// Speed of the PE and ELF readers and of ELF OS detection on large real files: a mingw-w64
// DLL of several MB with thousands of exports, and the system's libcrypto. The baseline is
// one pass over the same bytes (summing them), the least any reader that looks at every
// byte must pay; the header parses touch only a few KB and are measured per file.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "velk/features/extractors/elf.h"
#include "velk/formats/elf.h"
#include "velk/formats/pe.h"
#include "velk/log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the bytes of the first readable path in a null-terminated list, read once per process.
// The cache is keyed by the array's address, not its contents, so each list must be one fixed
// array. A list with no readable file caches an empty vector, which run() turns into a skipped
// benchmark.
const Bytes& load(const char* const* candidates) {
  static std::vector<std::pair<const char* const*, Bytes>> cache;
  for (auto& [key, bytes] : cache)
    if (key == candidates) return bytes;
  Bytes bytes;
  // Walks the list until its nullptr terminator and stops at the first file that opens.
  for (const char* const* p = candidates; *p; ++p) {
    std::ifstream in(*p, std::ios::binary);
    if (!in) continue;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    break;
  }
  cache.emplace_back(candidates, std::move(bytes));
  return cache.back().second;
}

// Candidate paths in order of preference; the trailing nullptr ends the list for load().
constexpr const char* PE_FILES[] = {
    "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/adalib/libgnat-12.dll",
    "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/adalib/libgnat-12.dll",
    "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll",
    nullptr,
};
constexpr const char* ELF_FILES[] = {
    "/usr/lib/x86_64-linux-gnu/libcrypto.so.3",
    "/usr/lib/x86_64-linux-gnu/libc.so.6",
    nullptr,
};

const Bytes& pe_bytes() { return load(PE_FILES); }
const Bytes& elf_bytes() { return load(ELF_FILES); }

template <typename F>
void run(benchmark::State& state, const Bytes& bytes, F&& f) {
  // A missing file is reported as an error instead of timing zero bytes.
  if (bytes.empty()) {
    state.SkipWithError("input file not found");
    return;
  }
  for (auto _ : state) f(bytes);
  // The rate always counts the whole file, even for parses that read only headers, so every
  // benchmark's bytes/s compares with the summing baseline over the same bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Baseline_SumBytes_PE(benchmark::State& state) {
  // Summing into uint64_t and passing the result to DoNotOptimize makes the compiler keep the pass
  // over every byte.
  run(state, pe_bytes(), [](const Bytes& b) { benchmark::DoNotOptimize(std::accumulate(b.begin(), b.end(), uint64_t(0))); });
}
void BM_Baseline_SumBytes_ELF(benchmark::State& state) {
  run(state, elf_bytes(), [](const Bytes& b) { benchmark::DoNotOptimize(std::accumulate(b.begin(), b.end(), uint64_t(0))); });
}

void BM_PE_HeadersAndSections(benchmark::State& state) {
  run(state, pe_bytes(), [](const Bytes& b) {
    // The reader is built inside each iteration, so construction is part of every timed parse.
    velk::formats::PE pe(b);
    benchmark::DoNotOptimize(pe.sections().size());
  });
}
void BM_PE_Imports(benchmark::State& state) {
  run(state, pe_bytes(), [](const Bytes& b) {
    velk::formats::PE pe(b);
    benchmark::DoNotOptimize(pe.imports().value.size());
  });
}
void BM_PE_Exports(benchmark::State& state) {
  run(state, pe_bytes(), [](const Bytes& b) {
    velk::formats::PE pe(b);
    const auto ex = pe.exports();
    benchmark::DoNotOptimize(ex.value->symbols.size());
  });
}
// One reader object serves every table query, so this times one full parse of every table.
void BM_PE_All(benchmark::State& state) {
  run(state, pe_bytes(), [](const Bytes& b) {
    velk::formats::PE pe(b);
    benchmark::DoNotOptimize(pe.imports().value.size());
    benchmark::DoNotOptimize(pe.delay_imports().value.size());
    benchmark::DoNotOptimize(pe.exports().value->symbols.size());
    benchmark::DoNotOptimize(pe.relocations().value.size());
    benchmark::DoNotOptimize(pe.resources().value.size());
    benchmark::DoNotOptimize(pe.mapped_regions().size());
  });
}

void BM_ELF_HeadersAndSections(benchmark::State& state) {
  run(state, elf_bytes(), [](const Bytes& b) {
    velk::formats::ElfFile elf(b);
    benchmark::DoNotOptimize(elf.sections().size());
  });
}
void BM_ELF_SymbolTables(benchmark::State& state) {
  run(state, elf_bytes(), [](const Bytes& b) {
    velk::formats::ElfFile elf(b);
    size_t n = 0;
    // Only SHT_SYMTAB and SHT_DYNSYM sections are read, and their symbol counts are added
    // together.
    for (const auto& s : elf.sections())
      if (s.type == velk::formats::SHT_SYMTAB || s.type == velk::formats::SHT_DYNSYM) n += elf.symbols(s).size();
    benchmark::DoNotOptimize(n);
  });
}
void BM_ELF_DynamicSymbolsAndRelocations(benchmark::State& state) {
  run(state, elf_bytes(), [](const Bytes& b) {
    velk::formats::ElfFile elf(b);
    size_t n = 0;
    // For each PT_DYNAMIC segment, the dynamic symbols are counted and every relocation entry's
    // symbol index is added to n, so each entry must be decoded.
    for (const auto& p : elf.segments()) {
      if (p.type != velk::formats::PT_DYNAMIC) continue;
      n += elf.dynamic_symbols(p).size();
      for (const auto& t : elf.dynamic_relocation_tables(p))
        for (size_t i = 0; i < t.count(); ++i) n += t.get(i)->symbol;
    }
    benchmark::DoNotOptimize(n);
  });
}
void BM_ELF_DetectOs(benchmark::State& state) {
  // Raises the root log level to Warning before the timed runs.
  velk::log::set_root_level(velk::log::Level::Warning);
  run(state, elf_bytes(), [](const Bytes& b) { benchmark::DoNotOptimize(velk::features::extractors::elf::detect_elf_os(b)); });
}

}  // namespace

BENCHMARK(BM_Baseline_SumBytes_PE);
BENCHMARK(BM_PE_HeadersAndSections);
BENCHMARK(BM_PE_Imports);
BENCHMARK(BM_PE_Exports);
BENCHMARK(BM_PE_All);
BENCHMARK(BM_Baseline_SumBytes_ELF);
BENCHMARK(BM_ELF_HeadersAndSections);
BENCHMARK(BM_ELF_SymbolTables);
BENCHMARK(BM_ELF_DynamicSymbolsAndRelocations);
BENCHMARK(BM_ELF_DetectOs);
