// Writing and reading a frozen feature document of a mid-sized program: 500 functions of 6
// blocks of 8 instructions, 3 features per instruction (about 80,000 feature records,
// mnemonics, APIs and numbers repeating as they do in real code).
//
// Baselines in the same run, the obvious way with nlohmann::json:
// - write: build the whole document as an ordered_json tree, then dump() it;
// - read: parse() the whole document, then convert every feature and address record with
//   feature_from_json and the frozen address reader, into the same null extractor.
// Items processed are feature records, so items/s compare directly.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "velk/features/common_json.h"
#include "velk/features/extractors/null.h"
#include "velk/features/extractors/testing.h"
#include "velk/features/freeze/address.h"
#include "velk/features/freeze/freeze.h"

namespace {

using namespace velk;
using features::extractors::BasicBlockFeatures;
using features::extractors::FeaturePair;
using features::extractors::FunctionFeatures;
using features::extractors::InstructionFeatures;
using features::extractors::NullStaticFeatureExtractor;
using features::extractors::test_support::InMemoryStaticFeatureExtractor;
using json = nlohmann::ordered_json;

constexpr size_t FUNCTIONS = 500, BLOCKS = 6, INSNS = 8;
constexpr size_t RECORDS = FUNCTIONS * (1 + BLOCKS * (1 + INSNS * 3));

InMemoryStaticFeatureExtractor& extractor() {
  static InMemoryStaticFeatureExtractor& ex = *[] {
    auto* p = new InMemoryStaticFeatureExtractor({"0123", "4567", "89ab"}, AbsoluteVirtualAddress(0x400000));
    auto& ex = *p;
    ex.global_features = {{OS(OS_WINDOWS), NO_ADDRESS}, {Arch(ARCH_I386), NO_ADDRESS}, {Format(FORMAT_PE), NO_ADDRESS}};
    static const char* MNEMONICS[] = {"mov", "push", "pop", "call", "lea", "xor", "cmp", "jz", "add", "sub", "ret", "test"};
    std::mt19937_64 rng(7);
    uint64_t va = 0x401000;
    for (size_t f = 0; f < FUNCTIONS; ++f) {
      auto& fn = ex.add_function(AbsoluteVirtualAddress(va), {{Characteristic("loop"), AbsoluteVirtualAddress(va)}});
      for (size_t b = 0; b < BLOCKS; ++b) {
        auto& bb = fn.add_block(AbsoluteVirtualAddress(va), {{BasicBlock(), AbsoluteVirtualAddress(va)}});
        for (size_t i = 0; i < INSNS; ++i, va += 4) {
          const auto a = AbsoluteVirtualAddress(va);
          bb.add_insn(a, {{Mnemonic(MNEMONICS[rng() % 12]), a},
                          {Number(rng() % 64 == 0 ? rng() : rng() % 256), a},
                          {API("kernel32.Function" + std::to_string(rng() % 200)), a}});
        }
      }
    }
    return p;
  }();
  return ex;
}

const std::string& document() {
  static const std::string text = freeze::dumps(extractor());
  return text;
}

// ---- writing

void BM_Write(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(freeze::dumps(extractor()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RECORDS));
  state.counters["bytes"] = static_cast<double>(document().size());
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

json record(const char* owner, const Address& unit, const FeaturePair& p) {
  json r;
  r[owner] = freeze::from_velk(unit).to_json();
  r["address"] = freeze::from_velk(p.address).to_json();
  r["feature"] = feature_to_json(p.feature);
  return r;
}

void BM_WriteBaselineJsonTree(benchmark::State& state) {
  auto& ex = extractor();
  for (auto _ : state) {
    json doc;
    doc["version"] = 3;
    json functions = json::array();
    for (const auto& f : ex.get_functions()) {
      json fo;
      fo["address"] = freeze::from_velk(f.address).to_json();
      fo["features"] = json::array();
      ex.extract_function_features(f, [&](const Feature& ft, const Address& a) {
        fo["features"].push_back(record("function", f.address, {ft, a}));
      });
      fo["basic_blocks"] = json::array();
      for (const auto& bb : ex.get_basic_blocks(f)) {
        json bo;
        bo["address"] = freeze::from_velk(bb.address).to_json();
        bo["features"] = json::array();
        ex.extract_basic_block_features(f, bb, [&](const Feature& ft, const Address& a) {
          bo["features"].push_back(record("basic_block", bb.address, {ft, a}));
        });
        bo["instructions"] = json::array();
        for (const auto& insn : ex.get_instructions(f, bb)) {
          json io;
          io["address"] = freeze::from_velk(insn.address).to_json();
          io["features"] = json::array();
          ex.extract_insn_features(f, bb, insn, [&](const Feature& ft, const Address& a) {
            io["features"].push_back(record("instruction", insn.address, {ft, a}));
          });
          bo["instructions"].push_back(std::move(io));
        }
        fo["basic_blocks"].push_back(std::move(bo));
      }
      functions.push_back(std::move(fo));
    }
    doc["features"]["functions"] = std::move(functions);
    benchmark::DoNotOptimize(doc.dump());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RECORDS));
}
BENCHMARK(BM_WriteBaselineJsonTree)->Unit(benchmark::kMillisecond);

// ---- reading

void BM_Read(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) benchmark::DoNotOptimize(freeze::loads_static(text));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RECORDS));
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

std::vector<FeaturePair> pairs(const nlohmann::json& list) {
  std::vector<FeaturePair> out;
  for (const auto& r : list)
    out.push_back({feature_from_json(r.at("feature")), freeze::to_velk(freeze::Address::from_json(r.at("address")))});
  return out;
}

void BM_ReadBaselineJsonTree(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    const nlohmann::json doc = nlohmann::json::parse(text);
    auto ex = std::make_shared<NullStaticFeatureExtractor>();
    for (const auto& fo : doc.at("features").at("functions")) {
      FunctionFeatures f;
      f.features = pairs(fo.at("features"));
      for (const auto& bo : fo.at("basic_blocks")) {
        BasicBlockFeatures b;
        b.features = pairs(bo.at("features"));
        for (const auto& io : bo.at("instructions"))
          b.instructions[freeze::to_velk(freeze::Address::from_json(io.at("address")))] =
              InstructionFeatures{pairs(io.at("features"))};
        f.basic_blocks[freeze::to_velk(freeze::Address::from_json(bo.at("address")))] = std::move(b);
      }
      ex->functions[freeze::to_velk(freeze::Address::from_json(fo.at("address")))] = std::move(f);
    }
    benchmark::DoNotOptimize(ex);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RECORDS));
}
BENCHMARK(BM_ReadBaselineJsonTree)->Unit(benchmark::kMillisecond);

// The file as a whole: compression and decompression added.
void BM_DumpAndLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(freeze::load(freeze::dump(extractor())));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RECORDS));
}
BENCHMARK(BM_DumpAndLoad)->Unit(benchmark::kMillisecond);

// ---- a whole file of a large program
//
// A frozen file the size of a big shared library: 15,000 functions of 6 blocks of 4
// instructions (90,000 blocks), 3 features per instruction and a few per block and function,
// about 1.2 million feature records and 150 MB of JSON. At this size holding the whole text,
// zero-filling and regrowing the buffers around it cost more than writing the JSON.
//
// Baselines, the simple way over the same writer and reader: dump by dumps() of the whole
// text and one compress2() into a buffer of compressBound(); load by inflating into a
// std::string that doubles as it fills, then loads() (which adds one copy of the text for
// the parser's padding, a small part of the whole).

constexpr size_t BIG_FUNCTIONS = 15000, BIG_BLOCKS = 6, BIG_INSNS = 4;
constexpr size_t BIG_RECORDS = BIG_FUNCTIONS * (1 + BIG_BLOCKS * (1 + BIG_INSNS * 3));

InMemoryStaticFeatureExtractor& big_extractor() {
  static InMemoryStaticFeatureExtractor& ex = *[] {
    auto* p = new InMemoryStaticFeatureExtractor({"0123", "4567", "89ab"}, AbsoluteVirtualAddress(0x400000));
    auto& ex = *p;
    ex.global_features = {{OS(OS_LINUX), NO_ADDRESS}, {Arch(ARCH_AMD64), NO_ADDRESS}, {Format(FORMAT_ELF), NO_ADDRESS}};
    static const char* MNEMONICS[] = {"mov", "push", "pop", "call", "lea", "xor", "cmp", "jz", "add", "sub", "ret", "test"};
    std::mt19937_64 rng(11);
    uint64_t va = 0x401000;
    for (size_t f = 0; f < BIG_FUNCTIONS; ++f) {
      auto& fn = ex.add_function(AbsoluteVirtualAddress(va), {{Characteristic("loop"), AbsoluteVirtualAddress(va)}});
      for (size_t b = 0; b < BIG_BLOCKS; ++b) {
        auto& bb = fn.add_block(AbsoluteVirtualAddress(va), {{BasicBlock(), AbsoluteVirtualAddress(va)}});
        for (size_t i = 0; i < BIG_INSNS; ++i, va += 5) {
          const auto a = AbsoluteVirtualAddress(va);
          std::string bytes(16, '\0');
          for (auto& c : bytes) c = static_cast<char>(rng());
          bb.add_insn(a, {{Mnemonic(MNEMONICS[rng() % 12]), a},
                          {Number(rng() % 64 == 0 ? rng() : rng() % 256), a},
                          {Bytes(bytes), a}});
        }
      }
    }
    return p;
  }();
  return ex;
}

const std::string& big_file() {
  static const std::string bytes = freeze::dump(big_extractor());
  return bytes;
}

void BM_BigDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(freeze::dump(big_extractor()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BIG_RECORDS));
  state.counters["file_bytes"] = static_cast<double>(big_file().size());
}
BENCHMARK(BM_BigDump)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BigDumpBaselineWholeText(benchmark::State& state) {
  for (auto _ : state) {
    const std::string text = freeze::dumps(big_extractor());
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(freeze::MAGIC.size() + size, '\0');
    std::memcpy(out.data(), freeze::MAGIC.data(), freeze::MAGIC.size());
    compress2(reinterpret_cast<Bytef*>(out.data() + freeze::MAGIC.size()), &size,
              reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
    out.resize(freeze::MAGIC.size() + size);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BIG_RECORDS));
}
BENCHMARK(BM_BigDumpBaselineWholeText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BigLoad(benchmark::State& state) {
  const std::string& bytes = big_file();
  for (auto _ : state) benchmark::DoNotOptimize(freeze::load(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BIG_RECORDS));
}
BENCHMARK(BM_BigLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BigLoadBaselineStringInflate(benchmark::State& state) {
  const std::string& bytes = big_file();
  for (auto _ : state) {
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + freeze::MAGIC.size()));
    zs.avail_in = static_cast<uInt>(bytes.size() - freeze::MAGIC.size());
    std::string text(bytes.size() * 4, '\0');
    size_t produced = 0;
    for (int r = Z_OK; r != Z_STREAM_END;) {
      if (produced == text.size()) text.resize(text.size() * 2);
      zs.next_out = reinterpret_cast<Bytef*>(text.data() + produced);
      zs.avail_out = static_cast<uInt>(text.size() - produced);
      r = inflate(&zs, Z_NO_FLUSH);
      produced = text.size() - zs.avail_out;
      if (r != Z_OK && r != Z_STREAM_END) break;
    }
    inflateEnd(&zs);
    text.resize(produced);
    benchmark::DoNotOptimize(freeze::loads(text));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BIG_RECORDS));
}
BENCHMARK(BM_BigLoadBaselineStringInflate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
