// Remembers which values a loop has met, for keeping the first of equal values in order.
// A few values are searched in a small vector; past a few dozen they move into a hash set,
// so that a list of many thousand values stays linear without every short list paying for
// a hash set.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_set>
#include <vector>

namespace velk::util {

template <typename T, typename Hash = std::hash<T>>
class SeenSet {
 public:
  // True when `value` is met for the first time (it is then remembered).
  bool insert(const T& value) {
    if (hashed_.empty()) {
      if (std::find(few_.begin(), few_.end(), value) != few_.end()) return false;
      if (few_.size() < LINEAR_LIMIT) {
        few_.push_back(value);
        return true;
      }
      hashed_.insert(few_.begin(), few_.end());
      few_.clear();
    }
    return hashed_.insert(value).second;
  }

 private:
  static constexpr size_t LINEAR_LIMIT = 32;
  std::vector<T> few_;
  std::unordered_set<T, Hash> hashed_;
};

}  // namespace velk::util
