// The rule cache as rule loading uses it: each call goes to the cache module (cache.h).
#include "velk/rules/cache_hooks.h"

#include "velk/rules/cache.h"
#include "velk/rules/ruleset.h"

namespace velk::rules::cache_hooks {

std::optional<RuleSet> load(const std::filesystem::path& cache_dir, const std::vector<std::string>& rule_contents) {
  return cache::load_cached_ruleset(cache_dir, rule_contents);
}

void store(const std::filesystem::path& cache_dir, const RuleSet& ruleset) { cache::cache_ruleset(cache_dir, ruleset); }

std::filesystem::path default_directory() { return cache::get_default_cache_directory(); }

}  // namespace velk::rules::cache_hooks
