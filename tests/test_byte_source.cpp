// Line reading over byte sources: the copying reader and the view reader must give the same
// lines, whatever the read sizes, with the promised padding readable after each view.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "velk/util/byte_source.h"

namespace velk::util {
namespace {

// Gives at most `step` bytes per read, so that lines straddle reads.
class SlowSource final : public ByteSource {
 public:
  SlowSource(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  size_t read(char* buf, size_t n) override {
    const size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_, pos_ = 0;
};

struct Line {
  std::string text;
  bool too_long;
  friend bool operator==(const Line&, const Line&) = default;
};

std::vector<Line> copied(const std::string& data, size_t step, size_t max_line) {
  SlowSource source(data, step);
  LineReader lines(source, max_line);
  std::vector<Line> out;
  std::string line;
  bool too_long = false;
  while (lines.next(line, too_long)) out.push_back({line, too_long});
  return out;
}

std::vector<Line> viewed(const std::string& data, size_t step, size_t max_line, size_t padding) {
  SlowSource source(data, step);
  LineReader lines(source, max_line);
  std::vector<Line> out;
  std::string_view line;
  bool too_long = false;
  while (lines.next_view(line, too_long, padding)) {
    // The padding is readable (AddressSanitizer builds check the bytes exist).
    volatile char last = line.data()[line.size() + padding - 1];
    (void)last;
    out.push_back({std::string(line), too_long});
  }
  return out;
}

TEST(LineReader, ViewsGiveTheSameLinesAsCopies) {
  // Lines of many lengths, some longer than the cap, an empty one, and a last line without
  // a newline, over 200 KB so that the reader's buffer is refilled several times.
  std::string data;
  for (size_t i = 0; data.size() < 200'000; ++i) {
    data.append((i * 7919) % 3000, static_cast<char>('a' + i % 26));
    data += '\n';
    if (i % 50 == 0) data += '\n';
  }
  data += "last line without a newline";
  for (size_t step : {size_t{1} << 20, size_t{4096}, size_t{777}}) {
    const auto expected = copied(data, step, 2500);
    ASSERT_GT(expected.size(), 100u);
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const Line& l) { return l.too_long; }));
    EXPECT_EQ(expected.back().text, "last line without a newline");
    EXPECT_EQ(viewed(data, step, 2500, 64), expected) << "reads of " << step;
  }
}

TEST(LineReader, EmptyAndNewlineOnlyInputs) {
  EXPECT_TRUE(viewed("", 100, 10, 64).empty());
  EXPECT_EQ(viewed("\n\n", 100, 10, 64), (std::vector<Line>{{"", false}, {"", false}}));
}

}  // namespace
}  // namespace velk::util
