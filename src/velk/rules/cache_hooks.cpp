// Stand-in for the rule cache: nothing is ever cached. Replaced by the cache module, which
// implements these calls with its own load and store.
#include "velk/rules/cache_hooks.h"

#include "velk/main.h"
#include "velk/rules/ruleset.h"

namespace velk::rules::cache_hooks {

std::optional<RuleSet> load(const std::filesystem::path&, const std::vector<std::string>&) { return std::nullopt; }

void store(const std::filesystem::path&, const RuleSet&) {}

std::filesystem::path default_directory() { return velk::get_default_cache_directory(); }

}  // namespace velk::rules::cache_hooks
