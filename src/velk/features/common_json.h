// The JSON value form of features for nlohmann JSON, kept apart from the feature vocabulary
// (common.h) so that only the code that reads or writes JSON documents pulls the JSON
// library in. Writers of large documents use append_feature_json (common.h) instead.
#pragma once

#include <nlohmann/json.hpp>

#include "velk/features/common.h"

namespace velk {

// JSON form of a feature: {"type": ..., <value keys>, "description": text or null}, keys in
// that order (use ordered_json to keep it).
nlohmann::ordered_json feature_to_json(const Feature& feature);
// Reads either key spelling; the kind is chosen by the value key present, and an object with
// none is a BasicBlock. Throws ValueError naming the key for a value of the wrong type.
Feature feature_from_json(const nlohmann::json& j);
Feature feature_from_json(const nlohmann::ordered_json& j);

}  // namespace velk

namespace nlohmann {
template <>
struct adl_serializer<velk::Feature> {
  template <typename BasicJson>
  static velk::Feature from_json(const BasicJson& j) {
    return velk::feature_from_json(j);
  }
  template <typename BasicJson>
  static void to_json(BasicJson& j, const velk::Feature& f) {
    j = velk::feature_to_json(f);
  }
};
}  // namespace nlohmann
