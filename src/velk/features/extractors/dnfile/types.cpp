/*
 * Builds the text form used by DnType::str() and the class features, and the hashes that let
 * DnType and DnUnmanagedMethod be keys of unordered containers. Each hash mixes every field that
 * the defaulted operator== compares, so equal values always hash alike.
 */
#include "velk/features/extractors/dnfile/types.h"

namespace velk::features::extractors::dnfile {

std::string format_name(const std::vector<std::string>& class_, std::string_view namespace_,
                        std::string_view member) {
  std::string out;
  if (!namespace_.empty()) {
    out += namespace_;
    out += '.';
  }
  for (size_t i = 0; i < class_.size(); ++i) {
    // Nested class names are joined by "/", e.g. {"Outer", "Inner"} in namespace "Ns" with member
    // "Run" gives "Ns.Outer/Inner::Run"; an empty class_ gives only the namespace part and member
    // part.
    if (i) out += '/';
    out += class_[i];
  }
  if (!member.empty()) {
    out += "::";
    out += member;
  }
  return out;
}

}  // namespace velk::features::extractors::dnfile

namespace {
// Folds h into seed with shifts of seed, so the same field values in another order give another
// result.
size_t mix(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }
}  // namespace

size_t std::hash<velk::features::extractors::dnfile::DnType>::operator()(
    const velk::features::extractors::dnfile::DnType& t) const noexcept {
  size_t h = std::hash<uint32_t>{}(t.token);
  for (const auto& c : t.class_) h = mix(h, std::hash<std::string>{}(c));
  h = mix(h, std::hash<std::string>{}(t.namespace_));
  h = mix(h, std::hash<std::string>{}(t.member));
  // An absent access mixes in 0 and a present one its enumerator plus 1, so no access and the
  // first enumerator never mix in the same value.
  return mix(h, t.access ? static_cast<size_t>(*t.access) + 1 : 0);
}

size_t std::hash<velk::features::extractors::dnfile::DnUnmanagedMethod>::operator()(
    const velk::features::extractors::dnfile::DnUnmanagedMethod& m) const noexcept {
  return mix(mix(std::hash<uint32_t>{}(m.token), std::hash<std::string>{}(m.module)),
             std::hash<std::string>{}(m.method));
}
