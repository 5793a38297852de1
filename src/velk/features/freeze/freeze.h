// Frozen feature files: every feature an extractor produced for one input, with its scopes
// and addresses, saved so that the features can be matched again later without the input
// or its analysis.
//
// File layout: the eight bytes MAGIC ("velk0000"), then one zlib stream (RFC 1950) whose
// content is the document as compact UTF-8 JSON:
//
//   {"version": 3, "base_address": A, "sample_hashes": {"md5", "sha1", "sha256"},
//    "flavor": "static" | "dynamic", "extractor": {"name", "version"}, "features": {...}}
//
// Static features: {"global_": [{"feature": F}], "file": [{"address": A, "feature": F}],
// "functions": [{"address", "features": [{"function", "address", "feature"}],
// "basic_blocks": [{"address", "features": [{"basic_block", ...}], "instructions": [{"address",
// "features": [{"instruction", ...}]}]}]}]}. Dynamic features: "global_", "file" and
// "processes": [{"address", "name", "features": [{"process", ...}], "threads": [{"address",
// "features": [{"thread", ...}], "calls": [{"address", "name", "features": [{"call", ...}]}]}]}].
// A is a frozen address (features/freeze/address.h), F a feature in its JSON form
// (features/common.h). In each feature record the first address is the owning unit's and
// "address" is where the feature was seen.
//
// The writer uses the key names above in that order. The reader also accepts "base address",
// "global", "basic blocks" and "basic block" (and both spellings of feature value keys),
// ignores keys it does not know, and requires all others, except that a feature's
// "description" may be missing (none), an address's "value" may be missing (null) and the
// extractor's "version" may be missing (this program's version). A document that does not
// fit fails with a ValueError naming the offending place, for example
//   invalid freeze document: features.functions[2].basic_blocks[0]: missing key "address"
//
// Reading gives a null extractor (features/extractors/null.h). Hostile input: the
// decompressed document is capped (MAX_DOCUMENT_SIZE), and every list in it is bounded by
// that size; all failures are ValueErrors with a message, never a crash.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/null.h"

namespace velk::freeze {

using features::extractors::DynamicFeatureExtractor;
using features::extractors::FeatureExtractor;
using features::extractors::NullDynamicFeatureExtractor;
using features::extractors::NullStaticFeatureExtractor;
using features::extractors::StaticFeatureExtractor;

inline constexpr std::string_view MAGIC = "velk0000";
inline constexpr int CURRENT_VERSION = 3;

// Largest decompressed document load() accepts. A frozen file of a large program holds a few
// hundred megabytes of JSON; a few kilobytes of crafted zlib data could otherwise claim any
// amount of memory.
inline constexpr size_t MAX_DOCUMENT_SIZE = size_t{1} << 30;

// The document's JSON text: dumps_static for a static extractor, dumps_dynamic for a dynamic
// one; anything else fails with ValueError "Invalid feature extractor". Texts that are not
// valid UTF-8 are written with U+FFFD in place of the bad bytes, so the file always loads.
std::string dumps_static(StaticFeatureExtractor& extractor);
std::string dumps_dynamic(DynamicFeatureExtractor& extractor);
std::string dumps(FeatureExtractor& extractor);

// The file's bytes: MAGIC and the zlib compression (default level) of dumps().
std::string dump(FeatureExtractor& extractor);

// Whether the bytes begin with MAGIC.
bool is_freeze(std::string_view bytes) noexcept;
bool is_freeze(std::span<const uint8_t> bytes) noexcept;

// Reads a document: "version" other than 3 fails with "unsupported freeze format version: "
// and the version; "flavor" chooses loads_static or loads_dynamic, anything else fails with
// "unsupported freeze format flavor: " and the flavor. loads_static and loads_dynamic refuse
// a document of the other flavor.
std::shared_ptr<FeatureExtractor> loads(std::string_view text);
std::shared_ptr<NullStaticFeatureExtractor> loads_static(std::string_view text);
std::shared_ptr<NullDynamicFeatureExtractor> loads_dynamic(std::string_view text);

// Reads a file's bytes: without MAGIC fails with "missing magic header"; otherwise
// decompresses the rest (at most max_document_size bytes, a damaged or truncated stream or
// data after it fail) and reads the document with loads().
std::shared_ptr<FeatureExtractor> load(std::string_view bytes, size_t max_document_size = MAX_DOCUMENT_SIZE);
std::shared_ptr<FeatureExtractor> load(std::span<const uint8_t> bytes, size_t max_document_size = MAX_DOCUMENT_SIZE);
// load() of a file's contents; IOError when it cannot be read.
std::shared_ptr<FeatureExtractor> load_from_path(const std::filesystem::path& path);

}  // namespace velk::freeze
