// Third fixture: a C++ program linked with the static C++ library (strings, containers,
// algorithms, exceptions).
#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

static std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

int main(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  words.push_back("alpha");
  words.push_back("beta");
  std::sort(words.begin(), words.end());
  std::map<std::string, int> counts;
  for (const auto& w : words) counts[w] += static_cast<int>(w.size());
  std::string all = join(words, ",");
  try {
    if (all.size() > 1000) throw std::runtime_error("too long: " + all.substr(0, 10));
    int n = std::stoi(argc > 1 ? std::string(argv[1]) : std::string("12"));
    std::printf("%s %d %zu\n", all.c_str(), n, counts.size());
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
  return 0;
}
