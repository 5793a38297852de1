// The rule cache: a built RuleSet stored in a file whose name and header derive from the
// exact bytes of the rule files and the program version, so that a later run with the same
// rules and the same program loads the built set instead of parsing and validating every
// rule file again.
//
// A cache file is
//
//   offset 0   4 bytes   MAGIC "velk"
//   offset 4   4 bytes   VERSION 00 00 00 01
//   offset 8   64 bytes  the cache identifier (ASCII hexadecimal)
//   offset 72  rest      a zlib stream of the serialised cache record
//
// The record is our own binary serialisation (see cache.cpp): a format revision, the
// identifier again, and the whole rule set: every rule (name, scopes, meta as a YAML tree
// with key order, kinds, styles and source positions, definition, statement tree) in the
// order of `rules`, `source_rule_count`, the lists of `rules_by_scope` in their dependency
// orders, and each scope's feature index (features with the ranks of their rules, string
// and bytes searches, rules that cannot be indexed). `rules_by_namespace` is derived again
// on load from the order of `rules`, exactly as the rule set derives it when it is built.
//
// The zlib stream is written with stored (uncompressed) blocks: loading then copies the
// record out and checks the stream's Adler-32 instead of inflating it, which would cost more
// than the rest of a load. Streams with compressed blocks are still read (inflated).
//
// Nothing in a cache file is ever executed: it is data read through the bounded reader,
// every length, count and rule reference is checked, regular expressions are compiled
// again by constructing their features, and decompression is capped.
//
// A file that fails any check is "invalid": load_cached_ruleset deletes it and answers
// nothing, and the caller parses the rules and writes a fresh one. Separate runs share the
// cache directory without locking; files are written to a temporary name and renamed into
// place, so a reader never sees half a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/exceptions.h"
#include "velk/rules/ruleset.h"

namespace velk::rules::cache {

namespace fs = std::filesystem;

// 64 lower-case hexadecimal digits: the SHA-256 of the program version, a zero byte, and
// the sorted SHA-256 digests (as hexadecimal text, each followed by a zero byte) of the
// rule file contents.
using CacheIdentifier = std::string;

inline constexpr std::array<uint8_t, 4> MAGIC = {'v', 'e', 'l', 'k'};
inline constexpr std::array<uint8_t, 4> VERSION = {0x00, 0x00, 0x00, 0x01};
inline constexpr size_t IDENTIFIER_SIZE = 64;
// MAGIC, VERSION and the identifier; the zlib stream follows.
inline constexpr size_t HEADER_SIZE = MAGIC.size() + VERSION.size() + IDENTIFIER_SIZE;

// The serialised record of a rule set of about a thousand rules is a few megabytes
// (definitions included); a larger stream is not one we wrote, and a few kilobytes of
// crafted zlib data could otherwise claim any amount of memory.
inline constexpr size_t MAX_CACHE_RECORD_SIZE = size_t{64} << 20;
// A cache file is read whole; the compressed record is smaller than the record itself.
inline constexpr size_t MAX_CACHE_FILE_SIZE = HEADER_SIZE + MAX_CACHE_RECORD_SIZE;

// A cache file or record that fails validation.
class InvalidCacheError : public ParseError {
 public:
  using ParseError::ParseError;
};

// The identifier of a list of rule file contents; neither their order nor their names
// matter, and two files with equal contents both count.
CacheIdentifier compute_cache_identifier(std::span<const std::string> rule_contents);
CacheIdentifier compute_cache_identifier(std::span<const std::string_view> rule_contents);

// Linux: $XDG_CACHE_HOME as it is when set, else ~/.cache/velk; macOS:
// ~/Library/Caches/velk; Windows: %LOCALAPPDATA%/orvil/velk/cache. Created with its
// parents. RuntimeError when the platform or LOCALAPPDATA leaves it undetermined, IOError
// when it cannot be created.
fs::path get_default_cache_directory();

// cache_dir / "velk-" + the first 8 digits of the identifier + ".cache".
fs::path get_cache_path(const fs::path& cache_dir, const CacheIdentifier& id);

// The cache record: the identifier and the built rule set.
struct RuleCache {
  CacheIdentifier id;
  RuleSet ruleset;

  // The cache file's bytes: header, then the zlib-compressed serialised record.
  std::string dump() const;
  // Validates a cache file's bytes and restores the record: MAGIC and VERSION first, then
  // a zlib stream after the header that decompresses (within MAX_CACHE_RECORD_SIZE) to a
  // well-formed record whose identifier equals the header's. Throws InvalidCacheError.
  static RuleCache load(std::span<const uint8_t> data);
  static RuleCache load(std::string_view data);
};

// dump() of the record (id, ruleset), without moving the rule set into a record.
std::string dump_rule_cache(const CacheIdentifier& id, const RuleSet& ruleset);

// The definitions of the rules that are not generated subscope rules, in the set's order:
// for a rule set read from files, the file contents. The views point into the rules.
std::vector<std::string_view> get_ruleset_content(const RuleSet& ruleset);
CacheIdentifier compute_ruleset_cache_identifier(const RuleSet& ruleset);

// Writes the cache file of the rule set unless it exists (an existing file is never
// rewritten), creating the directory when it is missing. Throws IOError when the file
// cannot be written.
void cache_ruleset(const fs::path& cache_dir, const RuleSet& ruleset);

// The cached rule set of exactly these rule file contents, or nothing: when there is no
// cache file, or when it is invalid (it is then deleted). Besides the checks of
// RuleCache::load, the record's identifier must be the one of these contents: the file name
// holds only its first 8 digits, so another rule set's file could stand at the same path.
std::optional<RuleSet> load_cached_ruleset(const fs::path& cache_dir, std::span<const std::string> rule_contents);

// Loads the rules of the directory, which writes their cache file into cache_dir, and
// answers whether that file now exists. Used when packaging the program with its rules.
bool generate_rule_cache(const fs::path& rules_dir, const fs::path& cache_dir);

namespace detail {

// The serialised record inside the zlib stream, and its reader. Exposed for the fuzz
// harness and the tests; callers use RuleCache.
std::string serialize_record(const CacheIdentifier& id, const RuleSet& ruleset);
RuleCache deserialize_record(std::span<const uint8_t> data);

// One rule alone, as it is stored in a record.
std::string serialize_rule(const Rule& rule);
Rule deserialize_rule(std::span<const uint8_t> data);

// A zlib stream decompressed to at most `max_size` bytes; the stream must end exactly at
// the end of the data. Throws InvalidCacheError.
std::string decompress(std::span<const uint8_t> data, size_t max_size);

// The Adler-32 (RFC 1950) of the data continued from `adler` (1 for none): the check of a
// stored stream, computed over lanes of bytes; equal to zlib's adler32_z.
uint32_t adler32(uint32_t adler, std::span<const uint8_t> data);

}  // namespace detail

}  // namespace velk::rules::cache
