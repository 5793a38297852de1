// The rule cache as rule loading (get_rules) uses it: two calls and the default directory.
// The cache itself (file layout, identifiers, serialisation) lives in its own module; this
// header is the whole of what loading needs from it, so that either side can change
// without touching the other.
//
// cache_hooks.cpp implements the three calls. Until the cache module is part of the build
// it answers "nothing cached" and stores nothing; the cache module replaces that file with
// calls into itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::rules {

class RuleSet;

namespace cache_hooks {

// The rule set cached for exactly these rule file contents (their order does not matter),
// or nothing. An invalid cache file costs only the parse.
std::optional<RuleSet> load(const std::filesystem::path& cache_dir, const std::vector<std::string>& rule_contents);

// Stores the rule set for the next run, unless a cache file for its contents exists.
// Throws IOError when the file cannot be written.
void store(const std::filesystem::path& cache_dir, const RuleSet& ruleset);

// The default cache directory of this platform, created when missing.
std::filesystem::path default_directory();

}  // namespace cache_hooks
}  // namespace velk::rules
