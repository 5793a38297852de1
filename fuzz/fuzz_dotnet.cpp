// Fuzz target for the .NET metadata reader and the .NET file features: arbitrary bytes
// either give a PEFormatError or a file whose every table, heap entry, run and method body
// can be read, and whose file extractor produces its features, without escaping any other
// error, crashing or hanging; the "dotnet" backend then decodes every method and extracts
// every function and instruction feature. Checks that row counts stay within their cap, that
// runs stay within their table, that every span handed out points into the input, and that
// every instruction address lies in its method's code.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/extractors/dnfile/extractor.h"
#include "velk/features/extractors/dnfile/helpers.h"
#include "velk/features/extractors/dotnetfile.h"
#include "velk/formats/dotnet.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::span<const uint8_t> data, std::span<const uint8_t> part) {
  return part.empty() || (part.data() >= data.data() && part.data() + part.size() <= data.data() + data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace velk::formats;
  namespace dn = velk::features::extractors::dnfile;
  const std::span<const uint8_t> data(bytes, size);
  try {
    const DotnetFile file(data);
    for (uint8_t t = 0; t < dotnet::TABLE_COUNT; ++t) check(file.row_count(t) <= dotnet::MAX_ROWS);
    (void)dotnet::decode_all(file);
    for (uint32_t row = 1; row <= file.row_count(dotnet::TABLE_TYPEDEF); ++row) {
      for (const auto& r : file.method_run(row)) check(!r.exists || r.row <= file.row_count(r.table));
      (void)file.field_run(row);
    }
    for (const auto& [token, body] : dn::get_dotnet_managed_method_bodies(file)) {
      check(inside(data, body.code));
      check(body.code.size() == body.code_size);
    }
    (void)dn::get_dotnet_managed_imports(file);
    (void)dn::get_dotnet_managed_methods(file);
    (void)dn::get_dotnet_fields(file);
    (void)dn::get_dotnet_types(file);
    (void)dn::get_dotnet_unmanaged_imports(file);
    velk::features::extractors::DotnetFileFeatureExtractor ex(std::vector<uint8_t>(data.begin(), data.end()));
    size_t n = 0;
    auto count = [&n](const velk::Feature&, const velk::Address&) { ++n; };
    ex.extract_global_features(count);
    ex.extract_file_features(count);

    dn::DnfileFeatureExtractor code(std::vector<uint8_t>(data.begin(), data.end()));
    for (const auto& f : code.get_functions()) {
      code.extract_function_features(f, count);
      const auto* method = f.inner.get<dn::DnMethod>();
      check(method != nullptr);
      for (const auto& bb : code.get_basic_blocks(f)) {
        for (const auto& insn : code.get_instructions(f, bb)) {
          check(insn.address.token() == f.address.value() && insn.address.offset() < method->body.code.size());
          code.extract_insn_features(f, bb, insn, count);
        }
      }
    }
  } catch (const velk::PEFormatError&) {
  }
  return 0;
}
