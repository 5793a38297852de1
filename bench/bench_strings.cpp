// String scans and the embedded-PE search over 100 MB of generated executable-like data:
// 4 KiB regions of random bytes (code, compressed data), zero padding, ASCII text and
// UTF-16 text, mixed at random, plus a few planted PE headers (one XOR-encoded).
//
// Baselines in the same run, over the same data:
// - BM_Baseline_ByteSum: one read of every byte (what memory bandwidth allows);
// - BM_Baseline_ScalarAscii / BM_Baseline_ScalarUtf16: the plain one-byte-at-a-time
//   scans with the same results, against which the production scans' ratios are read;
// - BM_Baseline_CarveMemmem: the work-list search done with one memmem per key and hit.
// Bytes processed are the buffer's, so the reported rates are MB/s of input.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "velk/features/extractors/common.h"
#include "velk/features/extractors/helpers.h"
#include "velk/features/extractors/strings.h"

namespace {

using namespace velk::features::extractors;

constexpr size_t SIZE = 100 * 1024 * 1024;
constexpr size_t REGION = 4096;

void plant_pe(std::vector<uint8_t>& buf, size_t at, uint8_t key) {
  const uint32_t lfanew = 0x80;
  auto put = [&](size_t off, uint8_t b) { buf[at + off] = b ^ key; };
  put(0, 'M');
  put(1, 'Z');
  for (int i = 0; i < 4; ++i) put(0x3C + i, static_cast<uint8_t>(lfanew >> (8 * i)));
  put(lfanew, 'P');
  put(lfanew + 1, 'E');
}

const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(SIZE);
    std::mt19937_64 rng(2024);
    static const char WORDS[] = "kernel32 CreateFileW http://example.org/index.html SOFTWARE\\Microsoft\\Windows ";
    for (size_t r = 0; r < SIZE; r += REGION) {
      const unsigned kind = rng() % 10;
      uint8_t* p = b.data() + r;
      if (kind < 4) {  // random bytes
        for (size_t i = 0; i < REGION; i += 8) {
          const uint64_t v = rng();
          std::memcpy(p + i, &v, 8);
        }
      } else if (kind < 6) {  // padding
        std::memset(p, 0, REGION);
      } else if (kind < 8) {  // ASCII strings separated by NULs
        for (size_t i = 0; i < REGION; ++i) {
          const uint64_t v = rng();
          p[i] = (v % 23 == 0) ? 0 : static_cast<uint8_t>(WORDS[v % (sizeof(WORDS) - 1)]);
        }
      } else {  // UTF-16 strings separated by NUL units
        for (size_t i = 0; i + 1 < REGION; i += 2) {
          const uint64_t v = rng();
          p[i] = (v % 23 == 0) ? 0 : static_cast<uint8_t>(WORDS[v % (sizeof(WORDS) - 1)]);
          p[i + 1] = 0;
        }
      }
    }
    plant_pe(b, 0, 0);
    plant_pe(b, SIZE / 3, 0);
    plant_pe(b, SIZE / 2, 0x42);
    return b;
  }();
  return buf;
}

void set_rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(SIZE));
}

void BM_AsciiScan(benchmark::State& state) {
  const auto& b = data();
  for (auto _ : state) {
    size_t n = 0, chars = 0;
    strings::extract_ascii_strings(b, 4, [&](std::string_view s, uint64_t) {
      ++n;
      chars += s.size();
    });
    benchmark::DoNotOptimize(n + chars);
    state.counters["strings"] = static_cast<double>(n);
  }
  set_rate(state);
}

void BM_Utf16Scan(benchmark::State& state) {
  const auto& b = data();
  for (auto _ : state) {
    size_t n = 0, chars = 0;
    strings::extract_unicode_strings(b, 4, [&](std::string_view s, uint64_t) {
      ++n;
      chars += s.size();
    });
    benchmark::DoNotOptimize(n + chars);
    state.counters["strings"] = static_cast<double>(n);
  }
  set_rate(state);
}

// Both scans, as extract_file_strings runs them, without making features.
void BM_BothScans(benchmark::State& state) {
  const auto& b = data();
  for (auto _ : state) {
    size_t n = 0;
    auto count = [&](std::string_view, uint64_t) { ++n; };
    strings::extract_ascii_strings(b, 4, count);
    strings::extract_unicode_strings(b, 4, count);
    benchmark::DoNotOptimize(n);
  }
  set_rate(state);
}

// The whole file-string extraction, String features (interned texts) included.
void BM_FileStringFeatures(benchmark::State& state) {
  const auto& b = data();
  for (auto _ : state) {
    size_t n = 0;
    extract_file_strings(b, [&](const velk::Feature&, const velk::Address&) { ++n; });
    benchmark::DoNotOptimize(n);
  }
  set_rate(state);
}

void BM_CarvePe(benchmark::State& state) {
  const auto& b = data();
  for (auto _ : state) {
    auto found = carve_pe(b, 1);
    benchmark::DoNotOptimize(found.data());
    state.counters["found"] = static_cast<double>(found.size());
  }
  set_rate(state);
}

void BM_Baseline_ByteSum(benchmark::State& state) {
  const auto& b = data();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint8_t c : b) sum += c;
    benchmark::DoNotOptimize(sum);
  }
  set_rate(state);
}

void BM_Baseline_ScalarAscii(benchmark::State& state) {
  const auto& b = data();
  for (auto _ : state) {
    size_t n = 0, i = 0;
    const size_t size = b.size();
    while (i < size) {
      while (i < size && !strings::is_ascii_byte(b[i])) ++i;
      const size_t start = i;
      while (i < size && strings::is_ascii_byte(b[i])) ++i;
      if (i - start >= 4) ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  set_rate(state);
}

void BM_Baseline_ScalarUtf16(benchmark::State& state) {
  const auto& b = data();
  for (auto _ : state) {
    size_t n = 0, i = 0;
    const size_t size = b.size();
    auto unit = [&](size_t k) { return k + 1 < size && strings::is_ascii_byte(b[k]) && b[k + 1] == 0; };
    while (i < size) {
      if (!unit(i)) {
        ++i;
        continue;
      }
      const size_t start = i;
      while (unit(i)) i += 2;
      if ((i - start) / 2 >= 4) ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  set_rate(state);
}

// The search as a work list: per key, memmem for the first "MZ" and then for each next one.
void BM_Baseline_CarveMemmem(benchmark::State& state) {
  const auto& b = data();
  for (auto _ : state) {
    size_t found = 0;
    for (int key = 255; key >= 0; --key) {
      const uint8_t mz[2] = {static_cast<uint8_t>('M' ^ key), static_cast<uint8_t>('Z' ^ key)};
      size_t off = 1;
      while (off < b.size()) {
        auto* hit = static_cast<const uint8_t*>(memmem(b.data() + off, b.size() - off, mz, 2));
        if (!hit) break;
        const size_t at = static_cast<size_t>(hit - b.data());
        if (at + 0x40 > b.size()) break;
        uint32_t lfanew = 0;
        for (int i = 0; i < 4; ++i) lfanew |= uint32_t{static_cast<uint8_t>(b[at + 0x3C + i] ^ key)} << (8 * i);
        const size_t pe = at + lfanew;
        if (pe + 2 <= b.size() && b[pe] == ('P' ^ key) && b[pe + 1] == ('E' ^ key)) ++found;
        off = at + 1;
      }
    }
    benchmark::DoNotOptimize(found);
    state.counters["found"] = static_cast<double>(found);
  }
  set_rate(state);
}

BENCHMARK(BM_Baseline_ByteSum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_ScalarAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsciiScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_ScalarUtf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16Scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BothScans)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileStringFeatures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_CarveMemmem)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CarvePe)->Unit(benchmark::kMillisecond);

}  // namespace
