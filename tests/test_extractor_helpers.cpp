// Shared extraction helpers: string scans (fill test, minimum lengths, UTF-16 at both
// parities), API name variants, forwarded-export names, number and byte helpers, embedded
// PE search, loop detection, and format, architecture and OS guesses from raw bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/extractors/common.h"
#include "velk/features/extractors/helpers.h"
#include "velk/features/extractors/loops.h"
#include "velk/features/extractors/sample.h"
#include "velk/features/extractors/strings.h"
#include "velk/log.h"

namespace velk::features::extractors {
namespace {

using strings::String;

// Views the string's own storage as bytes, so the string must outlive the span.
std::span<const uint8_t> bytes(const std::string& s) { return strings::as_bytes(s); }

// Records every log message while alive.
class LogCapture {
 public:
  // The sink lambda captures nothing, so it reaches the capture through a static pointer. Only one
  // capture can be alive at a time. Raising the root level to Debug records messages of every
  // level.
  LogCapture() {
    active_ = this;
    old_level_ = log::root_level();
    log::set_root_level(log::Level::Debug);
    log::set_sink([](const log::Record& r) { active_->messages.emplace_back(r.message); });
  }
  // Removes the sink and restores the earlier level so later tests log as before.
  ~LogCapture() {
    log::set_sink(nullptr);
    log::set_root_level(old_level_);
    active_ = nullptr;
  }
  std::vector<std::string> messages;

 private:
  static inline LogCapture* active_ = nullptr;
  log::Level old_level_{};
};

// UTF-16LE of an ASCII text.
std::string utf16(std::string_view s) {
  // Appends a zero byte after each character, so "hi!" becomes six bytes with the text at even
  // offsets.
  std::string out;
  for (char c : s) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Strings

struct StringCase {
  // Each expected string is its text and its byte offset in buf.
  const char* name;
  std::string buf;
  size_t min_length;
  std::vector<String> ascii;
  std::vector<String> unicode;
};

TEST(Strings, Table) {
  // Traces: "ab\0c\0de" at min 2 gives ASCII "ab" and "de", dropping the lone "c", and UTF-16 "bc"
  // at offset 1 from the pairs b,\0 and c,\0. Tab and blank stay inside a run, while newline, NUL,
  // DEL and bytes above 0x7f end it. utf16("first") is 10 bytes, so after three 0xff bytes
  // "second" starts at 13. A minimum of 0 behaves like 1.
  const std::vector<StringCase> cases = {
      {"empty", "", 4, {}, {}},
      {"nul_splits_short_run", std::string("abc\0defg", 8), 4, {{"defg", 4}}, {}},
      {"tab_inside", "abcd\tefg", 4, {{"abcd\tefg", 0}}, {}},
      {"newline_splits", "abcd\nefgh", 4, {{"abcd", 0}, {"efgh", 5}}, {}},
      {"del_and_high_bytes_split", "~~~~\x7f!!!!\x80zzzz", 4, {{"~~~~", 0}, {"!!!!", 5}, {"zzzz", 10}}, {}},
      {"exactly_min_at_end", "\x01\x02wxyz", 4, {{"wxyz", 2}}, {}},
      {"min_length_2", std::string("ab\0c\0de", 7), 2, {{"ab", 0}, {"de", 5}}, {{"bc", 1}}},
      {"min_length_0_counts_as_1", std::string("a\0b", 3), 0, {{"a", 0}, {"b", 2}}, {{"a", 0}}},
      {"utf16_three_units_too_short", utf16("hi!"), 4, {}, {}},
      {"utf16_word", utf16("test"), 4, {}, {{"test", 0}}},
      {"utf16_odd_offset", "\x01" + utf16("test"), 4, {}, {{"test", 1}}},
      {"utf16_broken_by_high_byte", utf16("abc") + "d\x01" + utf16("efgh"), 4, {}, {{"efgh", 8}}},
      {"utf16_tab_and_blank", utf16("a b\tc"), 4, {}, {{"a b\tc", 0}}},
      {"utf16_two_runs", utf16("first") + "\xff\xff\xff" + utf16("second"), 4, {}, {{"first", 0}, {"second", 13}}},
      {"ascii_and_utf16", "plain text\x01" + utf16("wide"), 4, {{"plain text", 0}}, {{"wide", 11}}},
      {"utf16_min_length_1", utf16("x"), 1, {{"x", 0}}, {{"x", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both scans read the same buffer. The ASCII scan does not report the wide text, since its
    // characters are split by zero bytes.
    EXPECT_EQ(strings::extract_ascii_strings(bytes(c.buf), c.min_length), c.ascii);
    EXPECT_EQ(strings::extract_unicode_strings(bytes(c.buf), c.min_length), c.unicode);
  }
}

// One fill-test row: a buffer, the number of ASCII strings found, and the length of the first.
struct FillCase {
  const char* name;
  std::string buf;
  size_t ascii_count;
  size_t ascii_length;  // of the first string
};

TEST(Strings, FillTest) {
  // The 'A' run ends in 'B', so the buffer is not one byte repeated and the whole 10000 bytes come
  // back as a single string.
  std::string a_then_b(9999, 'A');
  a_then_b.push_back('B');
  // Only the last byte of the last slice differs, so a fill check must look at the buffer's end
  // too.
  std::string a_tail_differs(3 * strings::SLICE_SIZE, 'A');
  a_tail_differs.back() = 'a';
  const std::vector<FillCase> cases = {
      {"ff", std::string(10000, '\xff'), 0, 0},
      {"A_is_a_fill_byte", std::string(10000, 'A'), 0, 0},
      {"nul", std::string(10000, '\0'), 0, 0},
      {"fe", std::string(10000, '\xfe'), 0, 0},
      {"B_is_text", std::string(10000, 'B'), 1, 10000},
      {"A_then_one_B", a_then_b, 1, 10000},
      {"A_last_slice_differs", a_tail_differs, 1, 3 * strings::SLICE_SIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = strings::extract_ascii_strings(bytes(c.buf));
    ASSERT_EQ(found.size(), c.ascii_count);
    if (c.ascii_count) EXPECT_EQ(found[0].s.size(), c.ascii_length);
    // None of these buffers has a printable byte followed by a zero byte, so the UTF-16 scan finds
    // nothing either.
    EXPECT_TRUE(strings::extract_unicode_strings(bytes(c.buf)).empty());
  }
}

TEST(Strings, BufFilledWith) {
  std::string slice_plus_one(strings::SLICE_SIZE + 1, 'x');
  // An empty buffer counts as filled.
  EXPECT_TRUE(strings::buf_filled_with(bytes(std::string()), 'x'));
  EXPECT_TRUE(strings::buf_filled_with(bytes(slice_plus_one), 'x'));
  // The one differing byte sits just past the first slice, so the check must cover every slice.
  slice_plus_one.back() = 'y';
  EXPECT_FALSE(strings::buf_filled_with(bytes(slice_plus_one), 'x'));
  EXPECT_FALSE(strings::buf_filled_with(bytes(std::string("xxy")), 'x'));
}

// The scans read 16 bytes at a time; compare them with the plain definition (leftmost
// longest match, scanning on after it or one byte further) over random buffers of
// varying text density and every small alignment.
std::vector<String> reference_ascii(const std::string& b, size_t min) {
  std::vector<String> out;
  size_t i = 0;
  while (i < b.size()) {
    size_t j = i;
    while (j < b.size() && strings::is_ascii_byte(static_cast<uint8_t>(b[j]))) ++j;
    // A run long enough is kept and the scan resumes after it. A short run is skipped one byte at
    // a time, which finds nothing new because any later start inside it is shorter still.
    if (j - i >= min) {
      out.push_back({b.substr(i, j - i), i});
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<String> reference_unicode(const std::string& b, size_t min) {
  std::vector<String> out;
  size_t i = 0;
  while (i < b.size()) {
    std::string text;
    size_t j = i;
    // Each unit is a printable byte followed by a zero byte. The bound j + 1 stops before an odd
    // trailing byte.
    while (j + 1 < b.size() && strings::is_ascii_byte(static_cast<uint8_t>(b[j])) && b[j + 1] == '\0') {
      text.push_back(b[j]);
      j += 2;
    }
    if (text.size() >= min) {
      out.push_back({text, i});
      i = j;
    } else {
      // Restarting one byte on lets a run at the other parity be found, as with "\x01" +
      // utf16("test") at offset 1.
      ++i;
    }
  }
  return out;
}

TEST(Strings, AgreeWithPlainDefinition) {
  // A fixed seed makes any failing round reproducible.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    const size_t size = rng() % 1000;
    // The rounds cycle through three byte mixes, and buffer sizes range from 0 to 999.
    const int mode = round % 3;
    std::string b(size, '\0');
    for (auto& c : b) {
      const unsigned r = rng();
      if (mode == 0) c = static_cast<char>(r);                       // random bytes
      else if (mode == 1) c = (r % 4 == 0) ? '\0' : "abc\t~\x7f"[r % 6];  // dense ASCII
      else c = (r % 2) ? '\0' : "xyz \x01"[r % 5];                        // UTF-16-like
    }
    // Minimums of 1 and 7 cover short runs and runs longer than the default 4.
    for (size_t min : {1u, 2u, 4u, 7u}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " min " << min);
      ASSERT_EQ(strings::extract_ascii_strings(bytes(b), min), reference_ascii(b, min));
      ASSERT_EQ(strings::extract_unicode_strings(bytes(b), min), reference_unicode(b, min));
    }
  }
}

TEST(Strings, SinkStopsTheScan) {
  const std::string buf = "one1\x01two2\x01three\x01" + utf16("four") + "\x01" + utf16("five");
  std::vector<std::string> seen;
  // The sink returns false on its second string, which must stop the scan and make the extractor
  // return false.
  auto take_two = [&](std::string_view s, uint64_t) {
    seen.emplace_back(s);
    return seen.size() < 2;
  };
  // "three" is never delivered, because the scan stopped after "two2".
  EXPECT_FALSE(strings::extract_ascii_strings(bytes(buf), 4, take_two));
  EXPECT_EQ(seen, (std::vector<std::string>{"one1", "two2"}));
  seen.clear();
  // The UTF-16 scan reports only the wide strings, and it too stops after two.
  EXPECT_FALSE(strings::extract_unicode_strings(bytes(buf), 4, take_two));
  EXPECT_EQ(seen, (std::vector<std::string>{"four", "five"}));
}

TEST(FileStrings, AsciiThenUtf16AtFileOffsets) {
  const std::string buf = "\x01" + utf16("wide") + "\x01narrow";
  // extract_file_strings reports the ASCII strings first and then the UTF-16 ones, each at its
  // file offset. "narrow" is at 10: 1 byte, then 8 bytes of "wide", then 1 byte.
  const auto pairs = collect_features([&](FeatureSink s) { extract_file_strings(bytes(buf), s); });
  const std::vector<FeaturePair> expected = {{velk::String("narrow"), FileOffsetAddress(10)},
                                             {velk::String("wide"), FileOffsetAddress(1)}};
  EXPECT_EQ(pairs, expected);
  for (const auto& p : pairs) EXPECT_EQ(p.address.kind(), AddressKind::FILE_OFFSET);

  size_t n = 0;
  // A sink that refuses after its first feature stops the extraction, which then returns false
  // with exactly one call.
  EXPECT_FALSE(extract_file_strings(bytes(buf), [&](const Feature&, const Address&) { return ++n < 1; }));
  EXPECT_EQ(n, 1u);
}

// The strings a live sample keeps for its bytes are the ones a scan finds, in the same
// order and with the same stops; a copy of the bytes is scanned afresh.
TEST(FileStrings, SampleKeepsWhatTheScanFinds) {
  const std::string text = "\x01" + utf16("wide") + "\x01narrow\x02" + std::string(40, 'a') + "\x03" + utf16("second");
  const std::vector<uint8_t> data(text.begin(), text.end());
  // The sample is built from a vector holding the same bytes as text.
  const auto sample = Sample::of_bytes("strings.bin", data);
  const auto scanned = collect_features([&](FeatureSink s) { extract_file_strings(bytes(text), s); });
  // Two passes over the sample's bytes must both equal a scan of the plain string.
  for (int pass = 0; pass < 2; ++pass)
    EXPECT_EQ(collect_features([&](FeatureSink s) { extract_file_strings(sample->bytes(), s); }), scanned);
  // Every stop point from the first feature to the last must cost exactly that many sink calls and
  // return false.
  for (size_t stop = 1; stop <= scanned.size(); ++stop) {
    size_t n = 0;
    EXPECT_FALSE(extract_file_strings(sample->bytes(), [&](const Feature&, const Address&) { return ++n < stop; }));
    EXPECT_EQ(n, stop);
  }
  EXPECT_EQ(Sample::holding(sample->bytes()), sample.get());
  // A different buffer with equal content is not the sample's, so holding returns null for it.
  EXPECT_EQ(Sample::holding(data), nullptr);
}

// ---------------------------------------------------------------------------------------
// API names

struct SymbolCase {
  const char* name;
  std::string dll, symbol;
  bool include_dll;
  std::vector<std::string> expected;
};

// With include_dll, the module is lower-cased and loses a trailing .dll, .drv and .so, each
// checked once and in that order. So a.drv.dll becomes a, but a.dll.drv becomes a.dll, and
// libc.so.6 is kept. A trailing upper-case A or W on a name of at least two characters adds the
// stripped forms. An ordinal yields only module.#n, even without the flag.
TEST(GenerateSymbols, Table) {
  const std::string long_module(300, 'M');
  const std::vector<SymbolCase> cases = {
      {"drv_module_w", "foo.drv", "GetWindowTextW", true,
       {"foo.GetWindowTextW", "GetWindowTextW", "foo.GetWindowText", "GetWindowText"}},
      {"upper_dll_a_with_module", "KERNEL32.DLL", "CreateFileA", true,
       {"kernel32.CreateFileA", "CreateFileA", "kernel32.CreateFile", "CreateFile"}},
      {"upper_dll_a_without_module", "KERNEL32.DLL", "CreateFileA", false, {"CreateFileA", "CreateFile"}},
      {"ordinal_without_flag", "ws2_32.dll", "#1", false, {"ws2_32.#1"}},
      {"ordinal_with_flag", "ws2_32.dll", "#1", true, {"ws2_32.#1"}},
      {"hash_alone_is_ordinal", "a.dll", "#", false, {"a.#"}},
      {"empty_module_plain", "", "Sleep", false, {"Sleep"}},
      {"empty_module_with_flag", "", "Sleep", true, {".Sleep", "Sleep"}},
      {"one_char_w_is_no_aw", "", "W", false, {"W"}},
      {"two_chars_aw", "", "AW", false, {"AW", "A"}},
      {"lower_case_a_is_no_aw", "", "Builda", false, {"Builda"}},
      {"so_suffix", "libc.so", "puts", true, {"libc.puts", "puts"}},
      {"versioned_so_kept", "libc.so.6", "printf", true, {"libc.so.6.printf", "printf"}},
      {"suffixes_once_in_order", "Foo.SO.DLL", "x", true, {"foo.x", "x"}},
      {"drv_then_dll", "a.drv.dll", "x", true, {"a.x", "x"}},
      {"dll_not_removed_after_drv", "a.dll.drv", "x", true, {"a.dll.x", "x"}},
      {"long_module", long_module + ".dll", "f", true, {std::string(300, 'm') + ".f", "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected order is module-qualified name, bare name, then their A/W-stripped forms.
    EXPECT_EQ(generate_symbols(c.dll, c.symbol, c.include_dll).to_vector(), c.expected);
  }
}

TEST(GenerateSymbols, Predicates) {
  // An ordinal is a name beginning with '#'; a '#' anywhere else does not count.
  EXPECT_TRUE(is_ordinal("#12"));
  EXPECT_FALSE(is_ordinal(""));
  EXPECT_FALSE(is_ordinal("a#"));
  // An A/W function ends in upper-case A or W and is longer than that one letter.
  EXPECT_TRUE(is_aw_function("MessageBoxW"));
  EXPECT_FALSE(is_aw_function("A"));
  EXPECT_FALSE(is_aw_function("Sleep"));
}

TEST(ForwardedExportName, Table) {
  // Everything up to the last dot is lower-cased and the name after it is kept. Text without a dot
  // is treated as a name with an empty module, so "NoDot" becomes ".NoDot".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NTDLL.RtlAllocateHeap", "ntdll.RtlAllocateHeap"},
      {"API-MS-Win.Core.HeapAlloc", "api-ms-win.core.HeapAlloc"},
      {"NoDot", ".NoDot"},
      {"", "."},
      {"Mod.", "mod."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(reformat_forwarded_export_name(in), out) << in;
}

// ---------------------------------------------------------------------------------------
// Numbers and bytes

TEST(TwosComplement, Table) {
  struct Case {
    uint64_t value;
    int bits;
    int64_t expected;
  };
  // The value is read as a signed number of the given bit width, so 0x80 in 8 bits is -128 and
  // 0xFFFFFFF8 in 32 bits is -8. A single set bit in a 1-bit width is -1.
  const std::vector<Case> cases = {
      {0xFFFFFFF8, 32, -8},
      {0x7F, 8, 127},
      {0x80, 8, -128},
      {0xFFFFFFF0, 32, -16},
      {0x7FFFFFFF, 32, 0x7FFFFFFF},
      {0, 1, 0},
      {1, 1, -1},
      {0xFFFFFFFFFFFFFFFFull, 64, -1},
      {0x8000000000000000ull, 64, INT64_MIN},
      {0x1234, 64, 0x1234},
  };
  for (const auto& c : cases) EXPECT_EQ(twos_complement(c.value, c.bits), c.expected) << c.value << "/" << c.bits;
  // Widths outside 1 to 64 throw ValueError.
  EXPECT_THROW(twos_complement(1, 0), ValueError);
  EXPECT_THROW(twos_complement(1, 65), ValueError);
}

TEST(Bytes, AllZerosAndXor) {
  // An empty buffer counts as all zeros.
  EXPECT_TRUE(all_zeros({}));
  EXPECT_TRUE(all_zeros(std::vector<uint8_t>(100, 0)));
  std::vector<uint8_t> one_set(100, 0);
  one_set[99] = 1;
  EXPECT_FALSE(all_zeros(one_set));

  const std::vector<uint8_t> mz = {'M', 'Z'};
  // Each byte is XORed with the key: 0x4D ^ 0x55 is 0x18 and 0x5A ^ 0x55 is 0x0F. Key 0 returns
  // the input, and applying the same key twice restores it.
  EXPECT_EQ(xor_static(mz, 0x55), (std::vector<uint8_t>{0x18, 0x0F}));
  EXPECT_EQ(xor_static(mz, 0), mz);
  EXPECT_EQ(xor_static(xor_static(mz, 0xA7), 0xA7), mz);
  EXPECT_TRUE(xor_static({}, 1).empty());
}

// ---------------------------------------------------------------------------------------
// Embedded PE headers

// A minimal header at `at`: "MZ", e_lfanew = lfanew, "PE\0\0" at at + lfanew; all bytes
// of the header XOR key.
void plant_pe(std::vector<uint8_t>& buf, size_t at, uint8_t key, uint32_t lfanew = 0x80) {
  // at() throws if the header would run past the buffer, so callers size the buffer to fit.
  auto put = [&](size_t off, uint8_t b) { buf.at(at + off) = b ^ key; };
  put(0, 'M');
  put(1, 'Z');
  // e_lfanew is stored little-endian at 0x3C, each byte XORed with the key like the rest.
  for (int i = 0; i < 4; ++i) put(0x3C + i, static_cast<uint8_t>(lfanew >> (8 * i)));
  put(lfanew, 'P');
  put(lfanew + 1, 'E');
  put(lfanew + 2, 0);
  put(lfanew + 3, 0);
}

// The search as a work list over plain substring searches: one entry per key, the last
// taken off first, the key's next occurrence appended after each.
std::vector<CarvedPe> reference_carve(const std::vector<uint8_t>& b, size_t start) {
  const std::string s(b.begin(), b.end());
  struct Todo {
    size_t off;
    uint8_t key;
  };
  std::vector<Todo> todo;
  auto pattern = [](char a, char c, uint8_t key) {
    return std::string{static_cast<char>(a ^ key), static_cast<char>(c ^ key)};
  };
  // Keys are pushed in ascending order, so the highest key's first hit is popped first.
  for (int key = 0; key < 256; ++key) {
    const size_t off = s.find(pattern('M', 'Z', key), start);
    if (off != std::string::npos) todo.push_back({off, static_cast<uint8_t>(key)});
  }
  std::vector<CarvedPe> out;
  while (!todo.empty()) {
    const Todo t = todo.back();
    todo.pop_back();
    // A candidate whose e_lfanew field would run past the end ends that key's search. Any later
    // hit for the key lies further on and would not fit either.
    if (s.size() < t.off + 0x3C + 4) continue;
    uint32_t lfanew = 0;
    for (int i = 0; i < 4; ++i) lfanew |= uint32_t{static_cast<uint8_t>(b[t.off + 0x3C + i] ^ t.key)} << (8 * i);
    // The key's next hit is pushed before the signature check and popped next. Each key's hits
    // therefore come out in ascending offset before any lower key's.
    const size_t next = s.find(pattern('M', 'Z', t.key), t.off + 1);
    if (next != std::string::npos) todo.push_back({next, t.key});
    const size_t pe = t.off + lfanew;
    // Only the two signature letters are compared, not the two zero bytes after them.
    if (s.size() < pe + 2) continue;
    if (s.compare(pe, 2, pattern('P', 'E', t.key)) == 0) out.push_back({t.off, t.key});
  }
  return out;
}

struct CarveCase {
  const char* name;
  std::vector<uint8_t> buf;
  uint64_t start;
  std::vector<CarvedPe> expected;
};

TEST(CarvePe, Table) {
  // Headers planted with key 0 at offsets 0 and 0x400.
  std::vector<uint8_t> plain(0x1000, 0);
  plant_pe(plain, 0, 0);
  plant_pe(plain, 0x400, 0);

  std::vector<uint8_t> encoded = plain;
  plant_pe(encoded, 0x800, 0x55);

  std::vector<uint8_t> several_keys(0x2000, 0);
  // Trace: key 0x80 at 0x100 and 0x1400, key 0x01 at 0x600 and 0x1800, key 0 at 0x1000. The output
  // runs keys descending and offsets ascending within a key, whatever order they were planted in.
  plant_pe(several_keys, 0x1800, 0x01);
  plant_pe(several_keys, 0x100, 0x80);
  plant_pe(several_keys, 0x600, 0x01);
  plant_pe(several_keys, 0x1000, 0x00);
  plant_pe(several_keys, 0x1400, 0x80);

  // The smallest buffer that can hold a header: e_lfanew in the last four bytes, "PE"
  // right after "MZ".
  std::vector<uint8_t> tight(0x40, 0);
  // e_lfanew 2 puts the signature at offsets 2 and 3, right after the "MZ".
  plant_pe(tight, 0, 0, 2);
  // One byte shorter cuts off the last byte of e_lfanew, so nothing is found.
  std::vector<uint8_t> too_short(tight.begin(), tight.end() - 1);

  std::vector<uint8_t> pe_past_end(0x100, 0);
  plant_pe(pe_past_end, 0, 0, 0x80);
  // Only the 'P' at 0x80 remains, one byte short of the signature.
  pe_past_end.resize(0x81);

  std::vector<uint8_t> huge_lfanew(0x100, 0);
  huge_lfanew[0] = 'M';
  huge_lfanew[1] = 'Z';
  // e_lfanew of 0xFFFFFFFF points far beyond the buffer.
  for (int i = 0; i < 4; ++i) huge_lfanew[0x3C + i] = 0xFF;

  std::vector<uint8_t> mz_without_pe(0x100, 0);
  mz_without_pe[0x10] = 'M';
  mz_without_pe[0x11] = 'Z';

  const std::vector<CarveCase> cases = {
      {"plain_from_1_skips_own_header", plain, 1, {{0x400, 0}}},
      {"plain_from_0", plain, 0, {{0, 0}, {0x400, 0}}},
      {"encoded_before_plain", encoded, 1, {{0x800, 0x55}, {0x400, 0}}},
      {"keys_descending_offsets_ascending", several_keys, 0,
       {{0x100, 0x80}, {0x1400, 0x80}, {0x600, 0x01}, {0x1800, 0x01}, {0x1000, 0x00}}},
      {"tight_fit", tight, 0, {{0, 0}}},
      {"e_lfanew_cut_off", too_short, 0, {}},
      {"pe_signature_past_end", pe_past_end, 0, {}},
      {"huge_e_lfanew", huge_lfanew, 0, {}},
      {"mz_without_pe", mz_without_pe, 0, {}},
      {"start_past_end", plain, 0x2000, {}},
      {"empty", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(carve_pe(c.buf, c.start), c.expected);
    // The reference search is held to the same table.
    EXPECT_EQ(reference_carve(c.buf, c.start), c.expected);  // the table itself is right
  }
}

TEST(CarvePe, AgreesWithWorkListOverRandomBuffers) {
  std::mt19937 rng(777);
  for (int round = 0; round < 200; ++round) {
    // Every buffer is at least 64 bytes long.
    std::vector<uint8_t> buf(64 + rng() % 2000);
    // Few distinct byte values make many "MZ" candidates for several keys.
    for (auto& b : buf) b = static_cast<uint8_t>("\x00\x4d\x5a\x50\x45\x18\x0f\x55"[rng() % 8]);
    for (int k = 0; k < 4; ++k) {
      // A header is planted only when its first 0x40 bytes and its signature fit, and e_lfanew of
      // at least 0x40 keeps the signature clear of the e_lfanew field. Headers may still overlap
      // each other.
      const size_t at = rng() % buf.size();
      const uint32_t lfanew = rng() % 256;
      if (at + 0x40 <= buf.size() && at + lfanew + 4 <= buf.size() && lfanew >= 0x40)
        plant_pe(buf, at, static_cast<uint8_t>(rng()), lfanew);
    }
    // Starts of 1 to 3 can skip a header planted at offset 0.
    const uint64_t start = rng() % 4;
    SCOPED_TRACE(round);
    ASSERT_EQ(carve_pe(buf, start), reference_carve(buf, start));
  }
}

TEST(CarvePe, SinkStops) {
  std::vector<uint8_t> buf(0x1000, 0);
  plant_pe(buf, 0, 0);
  plant_pe(buf, 0x400, 0);
  size_t n = 0;
  // A sink that refuses after its first header ends the search, and carve_pe returns false.
  EXPECT_FALSE(carve_pe(buf, 0, [&](const CarvedPe&) { return ++n < 1; }));
  EXPECT_EQ(n, 1u);
}

// ---------------------------------------------------------------------------------------
// Loops

struct LoopCase {
  const char* name;
  std::vector<Edge> edges;
  size_t threshold;
  bool expected;
};

TEST(HasLoop, Table) {
  // The threshold is the least number of nodes that must lie on one cycle. A self loop counts only
  // at threshold 1. Duplicate edges form no cycle. Two 2-node cycles joined by a one-way edge
  // never make 3 nodes mutually reachable, so threshold 3 fails there.
  const std::vector<LoopCase> cases = {
      {"two_cycle", {{1, 2}, {2, 1}}, 2, true},
      {"self_loop_is_no_loop", {{1, 1}}, 2, false},
      {"self_loop_threshold_1", {{1, 1}}, 1, true},
      {"empty", {}, 2, false},
      {"empty_threshold_0", {}, 0, false},
      {"chain", {{1, 2}, {2, 3}, {3, 4}}, 2, false},
      {"duplicate_edges", {{1, 2}, {1, 2}}, 2, false},
      {"triangle", {{1, 2}, {2, 3}, {3, 1}}, 2, true},
      {"triangle_threshold_3", {{1, 2}, {2, 3}, {3, 1}}, 3, true},
      {"two_cycle_threshold_3", {{1, 2}, {2, 1}}, 3, false},
      {"threshold_above_node_count", {{1, 2}, {2, 1}}, 10, false},
      {"diamond_without_back_edge", {{1, 2}, {1, 3}, {2, 4}, {3, 4}}, 2, false},
      {"back_edge_into_diamond", {{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 1}}, 4, true},
      {"loop_after_self_loops", {{0x10, 0x10}, {0x20, 0x20}, {0x20, 0x30}, {0x30, 0x40}, {0x40, 0x30}}, 2, true},
      {"large_addresses", {{0xFFFFFFFFFFFFFFF0ull, 0}, {0, 0xFFFFFFFFFFFFFFF0ull}}, 2, true},
      {"two_components_of_two", {{1, 2}, {2, 1}, {3, 4}, {4, 3}, {2, 3}}, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_loop(c.edges, c.threshold), c.expected);
  }
}

TEST(HasLoop, DeepGraphsNeedNoRecursion) {
  // The chain holds N + 1 nodes, so closing it makes one cycle of exactly N + 1 nodes.
  constexpr uint64_t N = 300'000;
  std::vector<Edge> chain;
  for (uint64_t i = 0; i < N; ++i) chain.push_back({i, i + 1});
  EXPECT_FALSE(has_loop(chain));
  chain.push_back({N, 0});
  EXPECT_TRUE(has_loop(chain));
  // The cycle reaches N + 1 but not N + 2.
  EXPECT_TRUE(has_loop(chain, N + 1));
  EXPECT_FALSE(has_loop(chain, N + 2));
}

// ---------------------------------------------------------------------------------------
// Format, architecture and OS

struct GuessCase {
  // A guess row: the expected features and the exact log messages the guess emits.
  const char* name;
  std::string buf;
  std::vector<FeaturePair> expected;
  std::vector<std::string> messages;
};

// Captures logging around the call so that both the features and the messages are compared.
void check_guess(const GuessCase& c, const std::function<std::vector<FeaturePair>(std::span<const uint8_t>)>& guess) {
  SCOPED_TRACE(c.name);
  LogCapture capture;
  EXPECT_EQ(guess(bytes(c.buf)), c.expected);
  EXPECT_EQ(capture.messages, c.messages);
}

TEST(ExtractFormat, Table) {
  // Whole-file features carry NO_ADDRESS.
  const FeaturePair pe{Format(FORMAT_PE), NO_ADDRESS};
  const std::vector<GuessCase> cases = {
      {"mz_alone", "MZ", {pe}, {}},
      {"mz_then_anything", "MZ\xff\xff garbage", {pe}, {}},
      {"elf", "\x7f" "ELF\x02\x01", {{Format(FORMAT_ELF), NO_ADDRESS}}, {}},
      {"elf_magic_cut", "\x7f" "EL", {}, {"unknown file format: 7f454c"}},
      {"freeze", "velk0000\x78\x9c", {{Format(FORMAT_FREEZE), NO_ADDRESS}}, {}},
      {"result", "{\"meta\": {}}", {{Format(FORMAT_RESULT), NO_ADDRESS}}, {}},
      {"result_with_leading_blank_is_json", " {\"meta\":", {}, {}},
      {"json_report_after_blanks", "  \r\n\t{\"info\": 1}", {}, {}},
      {"json_object_after_20_bytes_of_space", std::string(20, ' ') + "{\"a\":1}", {}, {"unknown file format: 20202020"}},
      {"binary", std::string("\x00\x01\x02\x03\x04", 5), {}, {"unknown file format: 00010203"}},
      {"empty", "", {}, {"unknown file format: "}},
      {"lower_case_mz", "mz", {}, {"unknown file format: 6d7a"}},
  };
  for (const auto& c : cases) check_guess(c, [](auto b) { return extract_format(b); });
}

// Stand-ins for the PE and ELF readers: the answer is the text after the magic.
std::vector<FeaturePair> fake_pe_arch(std::span<const uint8_t> buf) {
  // Reads the text after the two "MZ" bytes as the architecture name. It relies on being called
  // only for buffers already recognised as PE.
  std::string_view rest(reinterpret_cast<const char*>(buf.data()) + 2, buf.size() - 2);
  if (rest == "bad") throw PEFormatError("bad header");
  // An empty name yields no feature and logs nothing.
  if (rest.empty()) return {};
  return {{Arch(rest), NO_ADDRESS}};
}
std::string after_elf_magic(std::span<const uint8_t> buf) {
  // Skips the four magic bytes and returns the rest as the name. "bad" throws ELFError.
  std::string rest(reinterpret_cast<const char*>(buf.data()) + 4, buf.size() - 4);
  if (rest == "bad") throw ELFError("invalid ei_class: 0x03");
  return rest;
}
// The same function fills both ELF slots, so the text after the magic serves as the architecture
// in the arch test and as the OS in the OS test.
const HeaderParsers FAKE_PARSERS{fake_pe_arch, after_elf_magic, after_elf_magic};

TEST(ExtractArch, Table) {
  // A JSON result gives ARCH_ANY. ELF names i386 and aarch64 are accepted, while any other name is
  // logged as unsupported. Formats other than PE, ELF and result log the unsupported-format
  // message with up to four leading bytes in hex.
  const std::vector<GuessCase> cases = {
      {"pe_from_machine", "MZamd64", {{Arch(ARCH_AMD64), NO_ADDRESS}}, {}},
      {"pe_unsupported_machine", "MZ", {}, {}},
      {"result", "{\"meta\":", {{Arch(ARCH_ANY), NO_ADDRESS}}, {}},
      {"elf_i386", "\x7f" "ELFi386", {{Arch(ARCH_I386), NO_ADDRESS}}, {}},
      {"elf_aarch64", "\x7f" "ELFaarch64", {{Arch(ARCH_AARCH64), NO_ADDRESS}}, {}},
      {"elf_riscv", "\x7f" "ELFriscv", {}, {"unsupported arch: riscv"}},
      {"elf_unknown", "\x7f" "ELFunknown", {}, {"unsupported arch: unknown"}},
      {"freeze_has_no_arch", "velk0000", {}, {"unsupported file format: 76656c6b, will not guess Arch"}},
      {"other", "\x01\x02", {}, {"unsupported file format: 0102, will not guess Arch"}},
  };
  for (const auto& c : cases) check_guess(c, [](auto b) { return extract_arch(b, FAKE_PARSERS); });
  // Errors thrown by a header parser propagate out of extract_arch.
  EXPECT_THROW(extract_arch(bytes(std::string("MZbad")), FAKE_PARSERS), PEFormatError);
  EXPECT_THROW(extract_arch(bytes(std::string("\x7f" "ELFbad")), FAKE_PARSERS), ELFError);
}

TEST(ExtractOs, Table) {
  const FeaturePair windows{OS(OS_WINDOWS), NO_ADDRESS};
  const FeaturePair on_linux{OS(OS_LINUX), NO_ADDRESS};
  struct OsCase {
    GuessCase guess;
    std::string option;
  };
  // "auto" adds no OS of its own. A named option is emitted first, then the detected one. An ELF
  // OS name passes through even when it is unusual, an unknown one is logged and dropped, and an
  // unsupported format still gets the option.
  const std::vector<OsCase> cases = {
      {{"pe", "MZ", {windows}, {}}, "auto"},
      {{"option_first_then_detected", "MZ", {on_linux, windows}, {}}, "linux"},
      {{"result", "{\"meta\":", {{OS(OS_ANY), NO_ADDRESS}}, {}}, "auto"},
      {{"elf_linux", "\x7f" "ELFlinux", {on_linux}, {}}, "auto"},
      {{"elf_detection_name", "\x7f" "ELFdragonfly BSD", {{OS("dragonfly BSD"), NO_ADDRESS}}, {}}, "auto"},
      {{"elf_unknown", "\x7f" "ELFunknown", {}, {"unsupported os: unknown"}}, "auto"},
      {{"elf_unknown_with_option", "\x7f" "ELFunknown", {windows}, {"unsupported os: unknown"}}, "windows"},
      {{"other", "\x01\x02\x03\x04\x05", {}, {"unsupported file format: 01020304, will not guess OS"}}, "auto"},
      {{"other_with_option", "\x01", {on_linux}, {"unsupported file format: 01, will not guess OS"}}, "linux"},
  };
  // The lambda holds c by reference, so each row passes its own option.
  for (const auto& c : cases) check_guess(c.guess, [&](auto b) { return extract_os(b, c.option, FAKE_PARSERS); });
}

TEST(HeaderParsers, MissingParserIsReportedNotGuessed) {
  const HeaderParsers none{};
  // Without a parser, PE arch and ELF arch or OS throw NotImplementedError instead of guessing.
  EXPECT_THROW(extract_arch(bytes(std::string("MZ")), none), NotImplementedError);
  EXPECT_THROW(extract_arch(bytes(std::string("\x7f" "ELF")), none), NotImplementedError);
  EXPECT_THROW(extract_os(bytes(std::string("\x7f" "ELF")), OS_AUTO, none), NotImplementedError);
  // Branches that need no header parser work without one.
  EXPECT_EQ(extract_os(bytes(std::string("MZ")), OS_AUTO, none).size(), 1u);
  // A JSON result gives ARCH_ANY with no parser needed.
  EXPECT_EQ(extract_arch(bytes(std::string("{\"meta\":")), none).size(), 1u);
}

}  // namespace
}  // namespace velk::features::extractors
