// Rule cache records from arbitrary bytes. The input is tried twice: as a whole cache file
// (header, zlib stream, record) through RuleCache::load, and as the record itself, which
// lets the fuzzer reach the deserialiser without having to forge zlib checksums. Either
// gives a rule set or raises InvalidCacheError; any other exception is a bug.
//
// A rule set that loads must behave: every scope can be matched, and writing it again and
// reading that back writes the very same bytes (the record is a fixed point after one
// round, though the input may spell numbers less compactly).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "velk/engine.h"
#include "velk/features/address.h"
#include "velk/features/common.h"
#include "velk/rules/cache.h"
#include "velk/rules/ruleset.h"

namespace {

using namespace velk::rules;

const velk::FeatureSet& sample_features() {
  static const velk::FeatureSet fs = [] {
    velk::FeatureSet f;
    auto a = velk::AbsoluteVirtualAddress(0x401000);
    f.add(velk::API("CreateFileA"), a);
    f.add(velk::String("hello world"), a);
    f.add(velk::Number(16), a);
    f.add(velk::Mnemonic("xor"), a);
    f.add(velk::Characteristic("nzxor"), a);
    f.add(velk::OS("windows"), velk::NO_ADDRESS);
    f.add(velk::Format("pe"), velk::NO_ADDRESS);
    f.add(velk::Bytes(std::string_view("MZ\x90\x00", 4)), a);
    return f;
  }();
  return fs;
}

void exercise(const cache::RuleCache& record) {
  const RuleSet& rules = record.ruleset;
  for (const Rule& r : rules.rules()) {
    (void)r.repr();
    (void)r.statement.str();
  }
  for (Scope scope : RuleSet::SCOPES_IN_INDEX_ORDER)
    (void)rules.match(scope, sample_features(), velk::AbsoluteVirtualAddress(0x401000));

  std::string once = cache::detail::serialize_record(record.id, rules);
  cache::RuleCache again =
      cache::detail::deserialize_record({reinterpret_cast<const uint8_t*>(once.data()), once.size()});
  if (cache::detail::serialize_record(again.id, again.ruleset) != once) std::abort();
  if (again.ruleset.size() != rules.size() || again.ruleset.source_rule_count() != rules.source_rule_count())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  try {
    exercise(cache::RuleCache::load(bytes));
  } catch (const cache::InvalidCacheError&) {
  }
  try {
    exercise(cache::detail::deserialize_record(bytes));
  } catch (const cache::InvalidCacheError&) {
  }
  return 0;
}
