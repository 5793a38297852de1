// A sink in front of another that remembers whether the other asked to stop, so that a
// backend's loop over its handlers can end between handlers.
#pragma once

#include "velk/features/extractors/base_extractor.h"

namespace velk::features::extractors {

struct StopTracker {
  FeatureSink out;
  bool stopped = false;
  bool operator()(const Feature& f, const Address& a) {
    if (stopped) return false;
    if (!out(f, a)) stopped = true;
    return !stopped;
  }
};

}  // namespace velk::features::extractors
