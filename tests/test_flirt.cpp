// Library-function recognition: the .sig reader (versions 5 to 10, plain and compressed,
// hand-encoded bytes), the .pat and .pat.gz reader, CRC16, matching on raw code
// (wildcards, CRC, tail bytes, references, ambiguity), the .pat generator on a compiled
// COFF object, and recall of the embedded signatures on statically linked programs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "kestrel/flirt.h"
#include "kestrel/loader.h"

using namespace kestrel;
using namespace kestrel::flirt;

namespace {

// Turns hex text into bytes, two digits per byte with the first as the high nibble. Any character
// that is not a hex digit is skipped, such as the spaces that group fields in the tables below, so
// "A1 DD" gives {0xA1, 0xDD}. A lone last digit is dropped.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    // Gives the digit value of c in either case, or -1 for anything that is not a hex digit, which
    // the next line then skips.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) continue;
    // hi holds the first digit of a pair until its partner arrives, then goes back to -1 for the
    // next pair.
    if (hi < 0) hi = d;
    else out.push_back(static_cast<uint8_t>(hi << 4 | d)), hi = -1;
  }
  return out;
}
// Concatenation, so the byte tables can be assembled with +. The left operand is taken by value
// and extended, so the caller's vectors stay unchanged.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> fill(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }
std::vector<uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

// Deflates a whole buffer in one call. window_bits selects the framing as deflateInit2 defines it:
// negative for raw deflate, 8 to 15 for a zlib stream, and 16 added for a gzip member. The tests
// pass -15, 15 and 31.
std::vector<uint8_t> compress(const std::vector<uint8_t>& in, int window_bits, int level = 9) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // The buffer is sized from deflateBound plus slack so that a single Z_FINISH call can complete
  // the stream. The EXPECT below fails the test if it does not.
  std::vector<uint8_t> out(deflateBound(&z, in.size()) + 32);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Trimmed to the bytes deflate actually wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// ---- the functions signed in the test files (relocated bytes as placed in the buffers)
const auto FN_A = hex("558BEC83EC088B450803450C8945FCE8 12345678 8B45FC83C0018945F88B45F8 0FAF45088BE55DC3");
// FN_B is 12 bytes, the 0x0C length of the _get_flag line, shorter than one pattern. Its bytes 1
// to 4 are the relocated ones.
const auto FN_B = hex("A1 DDCCBBAA 83E0010F95C0C3");
// FN_C is 48 bytes (0x30): 32 pattern bytes, then the single CRC byte B8 at offset 32 (crc16
// 0xBBC9), then the bytes from 33 on that the tail lists of _op_inc and _op_dec inspect.
const auto FN_C = hex("558BEC568B750885F674108B068945088B4E04894D0C33C040EB0233C05E5D90 B8 11223344 83C001 C20800 CCCCCCCCCC");
// A copy of FN_C with byte 38 set to E8. That is the one tail byte in which the _op_dec line
// differs from _op_inc (83E801 against 83C001), so this copy must be named _op_dec.
std::vector<uint8_t> fn_d() {
  auto d = FN_C;
  d[38] = 0xE8;
  return d;
}
// FN_F is the 7-byte body the _helper line describes. It is also the target that _jmp_helper's
// reference must resolve to.
const auto FN_F = hex("8B44240403C0C3");

// Eight modules in .pat form. _op_inc and _op_dec have equal patterns and CRCs and differ only in
// their tail bytes. _ret0_a and _ret0_b are the same line under two names, so no single name can
// be chosen for their bytes.
const char* TEST_PAT =
    "558BEC83EC088B450803450C8945FCE8........8B45FC83C0018945F88B45F8 08 A2C8 0028 :0000 _my_add\n"
    "A1........83E0010F95C0C3........................................ 00 0000 000C :0000 _get_flag\n"
    "558BEC568B750885F674108B068945088B4E04894D0C33C040EB0233C05E5D90 01 BBC9 0030 :0000 _op_inc ........83C001C20800CCCCCCCCCC\n"
    "558BEC568B750885F674108B068945088B4E04894D0C33C040EB0233C05E5D90 01 BBC9 0030 :0000 _op_dec ........83E801C20800CCCCCCCCCC\n"
    "E9.............................................................. 00 0000 0005 :0000 _jmp_helper ^0001 _helper\n"
    "8B44240403C0C3.................................................. 00 0000 0007 :0000 _helper\n"
    "31C0C3.......................................................... 00 0000 0003 :0000 _ret0_a\n"
    "31C0C3.......................................................... 00 0000 0003 :0000 _ret0_b\n"
    "---\n";

// The same six modules (without _ret0_*) as a hand-encoded .sig tree. Counts before tail
// and reference lists exist from version 8 on.
std::vector<uint8_t> sig_body(int version) {
  // From version 8 on, each tail list and reference list is preceded by a count. It is written as
  // 01 because every list here holds one entry.
  std::string n = version >= 8 ? "01 " : "";
  return hex(
      "04"
      " 03 00 558BEC 02"
      "  1D C000F000 83EC088B450803450C8945FCE88B45FC83C0018945F88B45F8"
      "  00 08 A2C8 28 00 5F6D795F616464 00"
      "  1D 00 568B750885F674108B068945088B4E04894D0C33C040EB0233C05E5D90"
      "  00 01 BBC9 30 00 5F6F705F696E63 0A " + n + "05 C0"
      "             30 00 5F6F705F646563 02 " + n + "05 E8"
      " 07 00 8B44240403C0C3  00 00 0000 07 00 5F68656C706572 00"
      " 0C 8780 A183E0010F95C0C3  00 00 0000 0C 00 5F6765745F666C6167 00"
      " 01 00 E9  00 00 0000 05 00 5F6A6D705F68656C706572 04 " + n + "01 07 5F68656C706572");
}

// A .sig file around a body: header of the version's layout, library name "unit test".
std::vector<uint8_t> sig_file(int version, bool compressed, const std::vector<uint8_t>& body,
                              uint16_t pattern_size = 32) {
  // The header is built field by field: the magic and the version byte, fixed fields, the
  // compression flag (0x10 when compressed), a field that only version 5 sets, then the fields
  // added at versions 6, 8 and 10, and the library name last.
  auto h = ascii("IDASGN") + std::vector<uint8_t>{static_cast<uint8_t>(version), 0} +
           hex("00080000 0200 0401") + std::vector<uint8_t>{static_cast<uint8_t>(compressed ? 0x10 : 0), 0} +
           hex(version == 5 ? "0500" : "0000") + hex("0000 000000000000000000000000 09 0000");
  if (version >= 6) h = h + hex("05000000");
  // The pattern size is stored low byte first, so 40 becomes 28 00.
  if (version >= 8) h = h + std::vector<uint8_t>{static_cast<uint8_t>(pattern_size), static_cast<uint8_t>(pattern_size >> 8)};
  if (version >= 10) h = h + hex("0000");
  h = h + ascii("unit test");
  // Versions 5 and 6 compress as raw deflate, later ones as a zlib stream.
  return h + (compressed ? compress(body, version <= 6 ? -15 : 15) : body);
}

// Gives the six-module tree of sig_body in the layout of one version, plain or compressed.
std::vector<uint8_t> test_sig(int version, bool compressed) {
  return sig_file(version, compressed, sig_body(version));
}

// The name the signatures give the code at `offset` of `code` loaded as raw i386 code.
std::optional<std::string> match_code(const SignatureTree& t, const std::vector<uint8_t>& code, size_t offset = 0) {
  auto ws = load_raw(code, Arch::I386);
  ws->analyze();
  Matcher m(t, *ws);
  return m.match(RAW_LOAD_ADDRESS + offset);
}

// Collects every name of every module. The set removes duplicates and ignores order, so it can be
// compared with a literal set.
std::set<std::string> module_names(const SignatureTree& t) {
  std::set<std::string> out;
  for (const auto& m : t.modules())
    for (const auto& n : t.names(m)) out.insert(n.name);
  return out;
}

// One matching scenario: the bytes, the offset to ask about, and the name expected there or
// nullopt when the matcher must refuse.
struct MatchCase {
  const char* what;
  std::vector<uint8_t> code;
  size_t offset;
  std::optional<std::string> expected;
  bool pat_only;  // the .sig test file has no _ret0_* modules
};

// Each variant changes one byte of a known function so that one matching rule decides the outcome.
std::vector<MatchCase> match_cases() {
  auto a_wild = FN_A;
  // 0x12 lies in the relocated field 0x10 to 0x13, which the pattern shows as dots, so the name
  // must survive the change.
  a_wild[0x12] = 0x00;
  auto a_crc = FN_A;
  // 0x21 is inside the CRC region 0x20 to 0x27, so the CRC no longer equals 0xA2C8 and the match
  // must fail.
  a_crc[0x21] = 0xAE;
  auto a_pat = FN_A;
  // 0x05 is a literal byte of the 32-byte pattern, so the pattern itself no longer fits.
  a_pat[0x05] = 0x09;
  auto c_tail = FN_C;
  // Byte 38 separates _op_inc (C0) from _op_dec (E8). The value 00 fits neither tail, so no name
  // may be given.
  c_tail[38] = 0x00;
  // The 32-bit displacement 0x0B counts from the end of the 5-byte jump and lands at 5 + 0x0B =
  // 0x10. FN_F is appended there after 11 filler bytes, where the reference at offset 1 of
  // _jmp_helper must find _helper.
  auto jmp = hex("E90B000000") + fill(11, 0xCC);
  // "A cut to 39 bytes" lacks the last byte of the 0x28 = 40 byte module. "B and padding" shows
  // that bytes past the module length are ignored. "Reference to an unrecognised function" changes
  // one byte of FN_F, so _helper is not recognised and _jmp_helper's reference cannot be
  // satisfied.
  return {
      {"A", FN_A, 0, "_my_add", false},
      {"A, relocated byte changed", a_wild, 0, "_my_add", false},
      {"A, CRC region changed", a_crc, 0, std::nullopt, false},
      {"A, pattern byte changed", a_pat, 0, std::nullopt, false},
      {"A cut to 39 bytes", std::vector<uint8_t>(FN_A.begin(), FN_A.begin() + 39), 0, std::nullopt, false},
      {"B exactly", FN_B, 0, "_get_flag", false},
      {"B and padding", FN_B + fill(20, 0xCC), 0, "_get_flag", false},
      {"B cut to 11 bytes", std::vector<uint8_t>(FN_B.begin(), FN_B.begin() + 11), 0, std::nullopt, false},
      {"C: tail byte", FN_C, 0, "_op_inc", false},
      {"D: other tail byte", fn_d(), 0, "_op_dec", false},
      {"C, tail byte changed", c_tail, 0, std::nullopt, false},
      {"two names for the same bytes", hex("31C0C3CCCC"), 0, std::nullopt, true},
      {"reference to a recognised function", jmp + FN_F, 0, "_jmp_helper", false},
      {"target of the reference", jmp + FN_F, 0x10, "_helper", false},
      {"reference to an unrecognised function", jmp + hex("8B44240401C0C3"), 0, std::nullopt, false},
  };
}

}  // namespace

// ---- CRC16

TEST(FlirtCrc, KnownValues) {
  // The B8 and 0FAF45088BE55DC3 inputs are the CRC regions of _op_inc and _my_add, so their
  // results must equal the CRCs written in TEST_PAT and in the .sig body. An empty input gives 0.
  struct Case { const char* input; uint16_t crc; } cases[] = {
      {"313233343536373839", 0x6E90}, {"", 0x0000}, {"00", 0x78F0},
      {"41", 0xF5A3}, {"B8", 0xBBC9}, {"0FAF45088BE55DC3", 0xA2C8},
  };
  // The input is streamed after a failure so that the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(crc16(hex(c.input)), c.crc) << c.input;
}

// ---- .sig reader

class SigVersions : public ::testing::TestWithParam<std::tuple<int, bool>> {};

// Runs for each version from 5 to 10, plain and compressed: 12 instances. Each must read to the
// same six modules and give the same answers as the .pat file on every case that the .sig has
// modules for.
TEST_P(SigVersions, ReadsSixModulesAndMatches) {
  auto [version, compressed] = GetParam();
  SignatureTree t;
  t.add_sig(test_sig(version, compressed), "test.sig");
  // ASSERT stops the test here because with a wrong module count the later checks would only add
  // noise.
  ASSERT_EQ(t.modules().size(), 6u);
  EXPECT_EQ(module_names(t), (std::set<std::string>{"_my_add", "_get_flag", "_op_inc", "_op_dec", "_jmp_helper", "_helper"}));
  ASSERT_EQ(t.library_names().size(), 1u);
  EXPECT_EQ(t.library_names()[0], "unit test");
  // _op_inc and _op_dec share one leaf and one CRC group.
  EXPECT_EQ(t.leaves().size(), 5u);
  // Cases marked pat_only are skipped because this tree has no _ret0_* modules.
  for (const auto& c : match_cases()) {
    if (c.pat_only) continue;
    EXPECT_EQ(match_code(t, c.code, c.offset), c.expected) << c.what;
  }
}

// Combine takes the cross product of the six versions and both compression settings.
INSTANTIATE_TEST_SUITE_P(AllVersions, SigVersions,
                         ::testing::Combine(::testing::Values(5, 6, 7, 8, 9, 10), ::testing::Bool()));

// Each body wraps one node holding the byte C3 and one module whose length field is the case's
// bytes. The cases expect the following. A byte below 0x80 is the value. With the high bit set,
// two bytes give the low 7 bits of the first times 256 plus the second (82C0 → 0x2C0). In a VU32,
// top bits 11 take three more bytes (CF03C780 → 0x0F03C780), and top bits 111 take the next four
// bytes whole (E00000F000 → 0xF000). 8005 shows that a long spelling of 5 is accepted.
TEST(FlirtSig, VariableLengthIntegers) {
  // Module lengths in each encoding: VU16 before version 9, VU32 from version 9 on.
  struct Case { int version; const char* field; uint32_t value; } cases[] = {
      {8, "25", 0x25}, {8, "82C0", 0x2C0}, {8, "FFFF", 0x7FFF}, {8, "8005", 5},
      {10, "25", 0x25}, {10, "82C0", 0x2C0}, {10, "BFFF", 0x3FFF}, {10, "C0004000", 0x4000},
      {10, "C0007FFF", 0x7FFF}, {10, "CF03C780", 0x0F03C780}, {10, "FF0000F000", 0xF000},
      {10, "E00000F000", 0xF000}, {10, "8005", 5},
  };
  for (const auto& c : cases) {
    auto body = hex(std::string("01 01 00 C3 00 00 0000 ") + c.field + " 00 5F78 00");
    SignatureTree t;
    t.add_sig(sig_file(c.version, false, body));
    // ASSERT, because indexing modules()[0] on an empty tree would be undefined.
    ASSERT_EQ(t.modules().size(), 1u) << c.field;
    EXPECT_EQ(t.modules()[0].length, c.value) << c.version << " " << c.field;
  }
}

TEST(FlirtSig, WideNodeWithTwoMaskWords) {
  // Pattern size 40, one node of 40 positions: mask high word 0x78 (positions 1-4 wild).
  auto code = hex("B8 11223344 0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20212223");
  // 40 positions, more than the 32 that fit in one mask word, so the node needs two mask words.
  ASSERT_EQ(code.size(), 40u);
  std::vector<uint8_t> literals;
  // Positions 1 to 4 are skipped because the mask marks them wild. A .sig node stores only its
  // literal bytes, 36 of the 40 here.
  for (size_t i = 0; i < 40; ++i)
    if (i < 1 || i > 4) literals.push_back(code[i]);
  // The node length 0x28 = 40 is followed by the mask and the 36 literals, then a module of length
  // 0x28.
  auto body = hex("01 28 78 00") + literals + hex("00 00 0000 28 00 5F77696465 00");
  SignatureTree t;
  // The header's pattern size is set to 40, so a node this long is allowed. The default 32 would
  // be exceeded, as in the "node past the pattern size" case below.
  t.add_sig(sig_file(10, false, body, 40), "wide.sig");
  EXPECT_EQ(match_code(t, code), "_wide");
  auto other = code;
  other[2] = 0x99;  // wildcard
  EXPECT_EQ(match_code(t, other), "_wide");
  other[39] = 0x00;  // literal past position 32
  EXPECT_EQ(match_code(t, other), std::nullopt);
}

TEST(FlirtSig, NameFlagsAndSeveralNames) {
  // One module, three names: "_pub" at 0, local "_loc" at 0, "_next" at 8; then a second
  // module in the same CRC group whose only name is a collision marker.
  auto body = hex("01 03 00 31C0C3 00 00 0000 10"
                  " 00 5F707562 01"          // _pub, more names
                  " 00 02 5F6C6F63 01"       // local _loc at 0
                  " 08 5F6E657874 08"        // _next at 8; another module follows
                  " 10 00 08 3F 00");        // "?" collision at 0
  // The body declares two modules in one CRC group, so reading must give exactly two.
  SignatureTree t;
  t.add_sig(sig_file(10, false, body));
  ASSERT_EQ(t.modules().size(), 2u);
  auto names = t.names(t.modules()[0]);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[1].local);
  EXPECT_EQ(names[2].offset, 8u);
  // The primary name is the first public one, so the local _loc and the later _next do not replace
  // _pub.
  EXPECT_EQ(t.primary_name(t.modules()[0])->name, "_pub");
  EXPECT_TRUE(t.names(t.modules()[1])[0].collision);
  // A module whose only name is the collision marker has no primary name at all.
  EXPECT_EQ(t.primary_name(t.modules()[1]), nullptr);
  // The collision module never names anything, so the function is _pub.
  EXPECT_EQ(match_code(t, hex("31C0C3") + fill(13, 0x90)), "_pub");
}

TEST(FlirtSig, MalformedFilesThrow) {
  // good is the valid version 10 file, used as the base for header damage. body is the tree, used
  // as the base for damage inside the tree.
  auto good = test_sig(10, false);
  auto body = sig_body(10);
  auto with_body = [](std::vector<uint8_t> b) { return sig_file(10, false, b); };
  auto node65 = body;
  // body[1] is the length of the root's first child node (03 in sig_body). 65 is more positions
  // than the pattern size allows.
  node65[1] = 65;
  auto bad_mask = hex("01 03 0F C3 00");  // four wildcards for three positions
  // A version 10 header with the compression flag and no library name, followed by a zlib stream
  // of zeros that inflates to 1024 bytes past MAX_INFLATED_SIZE. Reading must stop at the cap and
  // throw. Level 1 keeps building the stream quick.
  auto bomb = ascii("IDASGN") + hex("0A00 00080000 0200 0401 1000 0000 0000 000000000000000000000000 00 0000 05000000 2000 0000") +
              compress(fill(MAX_INFLATED_SIZE + 1024, 0), 15, 1);
  // One stray byte after a complete tree must not be ignored.
  auto trailing = body + hex("00");
  auto bad_magic = good;
  bad_magic[0] = 'X';
  auto v4 = good, v11 = good;
  // Byte 6 follows the six magic characters and holds the version. 4 and 11 lie just outside the
  // range 5 to 10 that the reader handles.
  v4[6] = 4;
  v11[6] = 11;
  struct Case { const char* what; std::vector<uint8_t> bytes; } cases[] = {
      {"node length 65", with_body(node65)},
      {"mask with more wildcards than positions", with_body(bad_mask)},
      {"VU32 cut short", with_body(hex("C0 00"))},
      {"child count larger than the data", with_body(hex("7F 01 00 C3"))},
      {"inflates past the cap", bomb},
      {"trailing bytes", with_body(trailing)},
      {"bad magic", bad_magic},
      {"version 4", v4},
      {"version 11", v11},
      {"node past the pattern size", sig_file(10, false, hex("01 21 00000000") + fill(33, 0x90) + hex("00"))},
  };
  // Besides throwing, each refusal must leave the tree empty, so a failed add_sig loads no part of
  // the file.
  for (const auto& c : cases) {
    SignatureTree t;
    EXPECT_THROW(t.add_sig(c.bytes, "bad.sig"), SignatureError) << c.what;
    EXPECT_TRUE(t.modules().empty()) << c.what;
  }
}

// Every proper prefix, from zero bytes up to one byte short of the whole file, must raise
// SignatureError rather than read past the end or load part of a tree. For the compressed file
// this also cuts the zlib stream.
TEST(FlirtSig, EveryTruncationIsACleanError) {
  for (bool compressed : {false, true}) {
    auto bytes = test_sig(10, compressed);
    for (size_t n = 0; n < bytes.size(); ++n) {
      SignatureTree t;
      EXPECT_THROW(t.add_sig(std::span(bytes).first(n)), SignatureError) << compressed << " " << n;
    }
  }
}

// ---- .pat reader

TEST(FlirtPat, SpellingsOfTheSameFile) {
  std::string crlf;
  // The same text with each line ending in CR LF.
  for (char c : std::string(TEST_PAT)) {
    if (c == '\n') crlf += "\r\n";
    else crlf += c;
  }
  std::string no_end(TEST_PAT);
  // Drops the final "---\n" terminator, four characters.
  no_end.resize(no_end.size() - 4);
  std::string trailing_space;
  // A blank is inserted before every newline, so each line ends in trailing whitespace.
  for (char c : std::string(TEST_PAT)) {
    if (c == '\n') trailing_space += " ";
    trailing_space += c;
  }
  // 15 + 16 asks zlib for a gzip wrapper instead of a zlib one.
  auto gz_bytes = compress(ascii(TEST_PAT), 15 + 16);
  struct Spelling { const char* what; std::function<void(SignatureTree&)> load; } spellings[] = {
      {"plain", [](SignatureTree& t) { t.add_pat(TEST_PAT); }},
      {"CRLF", [&](SignatureTree& t) { t.add_pat(crlf); }},
      {"comment", [](SignatureTree& t) { t.add_pat(std::string("# our test file\n") + TEST_PAT); }},
      {"no terminator", [&](SignatureTree& t) { t.add_pat(no_end); }},
      {"trailing blanks", [&](SignatureTree& t) { t.add_pat(trailing_space); }},
      {"gzip", [&](SignatureTree& t) { t.add_pat_gz(gz_bytes); }},
      {"gzip, two members", [&](SignatureTree& t) {
         // Two gzip members written back to back, split at character 200 in the middle of a line.
         // The reader must continue across the member boundary and join the text to see all eight
         // modules.
         std::string text(TEST_PAT);
         auto first = compress(ascii(text.substr(0, 200)), 31);
         auto second = compress(ascii(text.substr(200)), 31);
         t.add_pat_gz(first + second);
       }},
  };
  for (const auto& s : spellings) {
    SignatureTree t;
    s.load(t);
    // Eight modules include _ret0_a and _ret0_b, so here all cases run, the pat_only ones too.
    EXPECT_EQ(t.modules().size(), 8u) << s.what;
    for (const auto& c : match_cases()) EXPECT_EQ(match_code(t, c.code, c.offset), c.expected) << s.what << ": " << c.what;
  }
}

TEST(FlirtPat, MalformedLinesThrow) {
  // The valid fields after a pattern: CRC length 00, CRC 0000, length 0003 and the name _x at
  // offset 0. Each case below damages one thing.
  const std::string tail = " 00 0000 0003 :0000 _x\n";
  struct Case { const char* what; std::string text; } cases[] = {
      {"odd pattern", "31C0C" + tail},
      {"pattern over 32 bytes", std::string(66, '9') + tail},
      {"bad hex", "31C0G3" + tail},
      {"no name", "31C0C3 00 0000 0003\n"},
      {"reference only", "31C0C3 00 0000 0003 ^0001 _x\n"},
      {"name missing", "31C0C3 00 0000 0003 :0000\n"},
      {"bad CRC length", "31C0C3 0 0000 0003 :0000 _x\n"},
      {"bad CRC", "31C0C3 00 00Z0 0003 :0000 _x\n"},
      {"bad length", "31C0C3 00 0000 00-3 :0000 _x\n"},
      {"bad name offset", "31C0C3 00 0000 0003 :00X0 _x\n"},
      {"unexpected field", "31C0C3 00 0000 0003 :0000 _x junk :0001 _y\n"},
      {"bad tail", "31C0C3 00 0000 0003 :0000 _x 9\n"},
      {"empty line", "31C0C3" + tail + "\n31C0C3" + tail},
  };
  for (const auto& c : cases) {
    SignatureTree t;
    EXPECT_THROW(t.add_pat(c.text, "bad.pat"), SignatureError) << c.what;
    // As with .sig files, a rejected line must leave no modules loaded from the lines before it.
    EXPECT_TRUE(t.modules().empty()) << c.what;
  }
  SignatureTree t;
  // A gzip header cut after four bytes is refused rather than read as an empty file.
  EXPECT_THROW(t.add_pat_gz(hex("1F8B0800")), SignatureError);
}

TEST(FlirtPat, SeveralPublicNamesMarkFunctions) {
  // call +3 (to 8); ret; nop nop; at 8: xor eax, eax; ret. The line names offset 0 twice
  // (the last public name wins) and offset 8 once.
  auto code = hex("E803000000 C3 9090 31C0C3");
  // Dots stand for the four bytes after E8 that a linker would fill in. The pattern is padded to
  // 64 characters, 32 bytes, with wildcards.
  std::string pattern = "E8........C3909031C0C3";
  pattern.resize(64, '.');
  SignatureTree t;
  // The length 000B covers all 11 bytes of code. The @ after :0000 marks _static as local, so it
  // does not compete for offset 0.
  t.add_pat(pattern + " 00 0000 000B :0000 _first :0000@ _static :0000 _alias :0008 _second\n---\n");
  auto ws = load_raw(code, Arch::I386);
  ws->analyze();
  // Two functions are named: the one at 0, and the one at 8 that the call reaches, which analysis
  // must have found as a function for a name to be placed on it.
  EXPECT_EQ(apply_signatures(t, *ws), 2u);
  EXPECT_TRUE(ws->is_library_function(RAW_LOAD_ADDRESS));
  EXPECT_EQ(ws->library_name(RAW_LOAD_ADDRESS), "_alias");
  EXPECT_EQ(ws->library_name(RAW_LOAD_ADDRESS + 8), "_second");
}

TEST(FlirtPat, LoadsFilesByEnding) {
  // The process id in the directory name keeps runs of this test in parallel apart.
  auto dir = std::filesystem::temp_directory_path() / ("velk_flirt_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Writes the bytes in binary mode and returns the path as a string for load_signatures.
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  };
  // Extensions compare without regard to case ("a.SIG", "b.Pat"). d.bin holds a compressed version
  // 10 .sig under a name with no signature ending, and its six modules count too.
  auto t = load_signatures({write("a.SIG", test_sig(9, false)), write("b.Pat", ascii(TEST_PAT)),
                            write("c.pat.gz", compress(ascii(TEST_PAT), 31)), write("d.bin", test_sig(10, true))});
  EXPECT_EQ(t.sources().size(), 4u);
  // 6 from each .sig file and 8 from each .pat file, 28 in all: modules are not merged across
  // files.
  EXPECT_EQ(t.modules().size(), 6u + 8u + 8u + 6u);
  // Equal patterns from several files share leaves.
  EXPECT_EQ(t.leaves().size(), 6u);
  // The same name from several files is no conflict.
  EXPECT_EQ(match_code(t, FN_A), "_my_add");
  // A missing path is an IOError, not a SignatureError.
  EXPECT_THROW(load_signatures({(dir / "missing.sig").string()}), velk::IOError);
  std::filesystem::remove_all(dir);
}

TEST(FlirtMatch, ReferenceToAnImport) {
  // call [0x20000]; ret: the reference at offset 2 must name the import in that slot.
  auto code = hex("FF1500000200 C3");
  std::string pattern = "FF15........C3";
  pattern.resize(64, '.');
  SignatureTree t;
  t.add_pat(pattern + " 00 0000 0007 :0000 _sleep_once ^0002 __imp__Sleep@4\n");
  // The same code passes only when the import in the slot at 0x20000 has the name the reference
  // asks for. With ExitProcess there, the match fails.
  for (const char* symbol : {"Sleep", "ExitProcess"}) {
    auto ws = load_raw(code, Arch::I386);
    // A readable and writable map at 0x20000 gives the import slot memory at the address the call
    // reads.
    MemoryMap m;
    m.start = 0x20000;
    m.size = 0x1000;
    m.perms = PERM_READ | PERM_WRITE;
    ws->memory().add_map(std::move(m));
    ws->add_import(Import{0x20000, "kernel32.dll", symbol, false, std::string("kernel32.") + symbol});
    ws->analyze();
    Matcher matcher(t, *ws);
    EXPECT_EQ(matcher.match(RAW_LOAD_ADDRESS).has_value(), std::string(symbol) == "Sleep") << symbol;
  }
}

TEST(FlirtMatch, SymbolNamesCompareWithoutDecorations) {
  // The cases expect these parts to be ignored when names are compared: a leading underscore or
  // "__imp__", an "@n" suffix, a fastcall "@" prefix, and a "dll." qualifier on the known name. A
  // lone "_" still equals "_", and different base names stay different.
  struct Case { const char* sig; const char* known; bool same; } cases[] = {
      {"_CreateFileA@28", "kernel32.CreateFileA", true},
      {"__imp__Sleep@4", "Sleep", true},
      {"_memcpy", "memcpy", true},
      {"memcpy", "msvcrt.memcpy", true},
      {"_memcpy", "memmove", false},
      {"_", "kernel32._", true},
      {"@fast@8", "fast", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_symbol(c.sig, c.known), c.same) << c.sig << " " << c.known;
}

// ---- .pat generator

TEST(FlirtPatGenerator, CoffObjectGivesOneLinePerFunction) {
  // The object file is read whole in binary mode. The ASSERT catches a missing file, which would
  // otherwise look like an empty object.
  std::ifstream in(std::string(VELK_TEST_DATA) + "/flirt/t_i686.o", std::ios::binary);
  std::vector<uint8_t> obj{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(obj.empty());
  // pat_from_file gives one PatLine per function. finish_pat prints them after an arch header and
  // ends the text with "---".
  auto lines = pat_from_file(obj);
  std::string text = finish_pat(lines);
  // In the expected text, relocated call displacements and absolute operands are dots. _twice is
  // local (":0000@"). _call_puts is longer than 32 bytes, so it carries a CRC over the 0x10 bytes
  // that follow the pattern. The 16-byte _add_counter is padded with dots.
  EXPECT_EQ(text,
            "# arch: i386\n"
            "83EC1C890424E8........83C41C01C0C38DB426000000008DB4260000000090 00 0000 0020 :0000@ _twice\n"
            "A1........03442404A3........EBD0................................ 00 0000 0010 :0000 _add_counter\n"
            "5383EC188B442420890424E8........C704240300000089C3E8........83C4 10 0816 0030 :0000 _call_puts\n"
            "---\n");
  // What it writes reads back and recognises the code it came from.
  SignatureTree t;
  // Whatever the generator writes must be accepted by the reader.
  t.add_pat(text);
  EXPECT_EQ(t.modules().size(), 3u);
}

TEST(FlirtPatGenerator, AmbiguousAndDuplicateLines) {
  // Builds a PatLine from its printed text, its name and a key. The key groups lines with equal
  // bytes. refs pairs an offset with the name referenced there.
  auto line = [](std::string text, std::string name, std::string key,
                 std::vector<std::pair<uint32_t, std::string>> refs = {}) {
    PatLine l{std::move(text), name, std::move(key)};
    l.aliases = {name};
    l.refs = std::move(refs);
    return l;
  };
  // Keys K2 and K7 each have two names. K5 also has two, told apart by their references.
  std::vector<PatLine> lines = {
      line("L1 :0000 _a", "_a", "K1"), line("L1 :0000 _a", "_a", "K1"),  // duplicate: once
      line("L2 :0000 _b", "_b", "K2"), line("L3 :0000 _c", "_c", "K2"),  // same bytes, two names, no references: none
      line("L4 :0000 _d", "_d", "K4"),
      // Same bytes, told apart by what they call: an unambiguous function and an import.
      line("L5 :0000 _e", "_e", "K5", {{1, "_d"}}), line("L6 :0000 _f", "_f", "K5", {{1, "__imp__Sleep@4"}, {9, "_b"}}),
      // Same bytes calling the same function: none.
      line("L7 :0000 _g", "_g", "K7", {{1, "_d"}}), line("L8 :0000 _h", "_h", "K7", {{1, "_d"}}),
  };
  // Expected: L1 once. Neither L2 nor L3, since the bytes alone cannot separate them. L5 and L6
  // are kept, since their references at offset 1 differ. L6's reference at 9 to _b is not written,
  // and _b has no line in the output. Neither L7 nor L8, since both reference _d at 1.
  EXPECT_EQ(finish_pat(lines),
            "# arch: i386\nL1 :0000 _a\nL4 :0000 _d\nL5 :0000 _e ^0001 _d\nL6 :0000 _f ^0001 __imp__Sleep@4\n---\n");
  // Malformed objects and archives are errors, not crashes.
  EXPECT_THROW(pat_from_file(hex("4C01 0100 00000000 00000000 00000000 0000 0000")), SignatureError);
  // An ar archive member whose header claims 99999 bytes while the data ends right after the
  // header.
  EXPECT_THROW(pat_from_file(ascii("!<arch>\nx/              0           0     0     644     99999     `\n")), SignatureError);
}

// ---- the embedded signatures on statically linked mingw programs

namespace {

// Every .pat, .pat.gz and .sig file under the source tree's sigs directory. Sorting gives the same
// load order on every run, whatever order the directory walk returns.
std::vector<std::string> embedded_signatures() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(VELK_SOURCE_ROOT) + "/sigs")) {
    std::string p = e.path().string();
    if (e.is_regular_file() && (p.ends_with(".pat.gz") || p.ends_with(".pat") || p.ends_with(".sig"))) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(FlirtRecall, RuntimeFunctionsOfStaticMingwPrograms) {
  auto paths = embedded_signatures();
  ASSERT_FALSE(paths.empty()) << "no signatures under sigs/";
  // All embedded files go into one tree, so any of them may name any function.
  auto sigs = load_signatures(paths);
  size_t total_found = 0, total_named = 0;
  // The C programs carry the C runtime only; the C++ one mostly libstdc++, where many
  // small functions share their bytes with others (accessors, destructor pairs) and no
  // signature can tell them apart: its recall is printed, not required.
  for (const char* name : {"prog1_x64", "prog1_x86", "prog2_x64", "prog2_x86", "prog3_x64", "prog3_x86"}) {
    std::string base = std::string(VELK_TEST_DATA) + "/flirt/" + name;
    // Both maps are keyed by address and hold sets, because several symbols can share an address.
    std::map<Addr, std::set<std::string>> runtime, own;
    std::ifstream syms(base + ".syms");
    std::string line;
    // Each .syms line is a hex address, a symbol and an origin. "own" marks the program's code,
    // and any other origin counts as runtime.
    while (std::getline(syms, line)) {
      std::istringstream ls(line);
      std::string addr, sym, origin;
      ls >> addr >> sym >> origin;
      (origin == "own" ? own : runtime)[std::stoull(addr, nullptr, 16)].insert(sym);
    }
    // An empty runtime map means the .syms file was missing or unreadable, and the recall figure
    // would be meaningless.
    ASSERT_FALSE(runtime.empty()) << name;
    auto ws = load_file(base + ".exe", InputKind::PE);
    ws->analyze();
    // The return value is not needed; names are read back from the functions below.
    apply_signatures(sigs, *ws);
    size_t found = 0, named = 0, thunks = 0;
    std::vector<std::string> wrong;
    // Thunks at runtime addresses are counted apart and skipped. found counts the other runtime
    // entries, named those given a matching name. A library name that no symbol at its address
    // supports goes to wrong.
    for (const auto& f : ws->functions()) {
      auto rt = runtime.find(f.entry);
      if (rt != runtime.end() && f.is_thunk()) ++thunks;  // named by their import
      if (rt != runtime.end() && f.is_thunk()) continue;
      if (rt != runtime.end()) ++found;
      // Setting VELK_FLIRT_MISSING lists each runtime function left unnamed, with one of its
      // symbols.
      if (rt != runtime.end() && !f.is_library() && std::getenv("VELK_FLIRT_MISSING"))
        std::cout << "  missing: " << std::hex << f.entry << std::dec << " " << *rt->second.begin() << "\n";
      if (!f.is_library()) continue;
      // A name is right when the address had a symbol of that name (a library function
      // instantiated in the program's own object, like a C++ template, counts as well).
      auto ow = own.find(f.entry);
      // count accepts any of the symbols at that address, so an alias the signatures chose still
      // counts as right.
      bool right_rt = rt != runtime.end() && rt->second.count(f.library_name);
      bool right_own = ow != own.end() && ow->second.count(f.library_name);
      if (right_rt) ++named;
      else if (!right_own) wrong.push_back(f.library_name + " at " + std::to_string(f.entry) +
                           (rt != runtime.end() ? " (symbol " + *rt->second.begin() + ")" : std::string()));
    }
    // found guards the division. A program with no runtime functions found reports 0 %.
    std::cout << name << ": " << named << " of " << found << " runtime functions found by analysis named ("
              << (found ? 100.0 * named / found : 0.0) << "%); " << runtime.size()
              << " runtime function symbols, " << thunks << " import thunks; wrong names: " << wrong.size() << "\n";
    for (const auto& w : wrong) std::cout << "  wrong: " << w << "\n";
    // A wrong name fails any of the six programs, the C++ ones included.
    EXPECT_TRUE(wrong.empty()) << name;
    // For prog1 and prog2 at least 80 % recall is required, checked without division: named * 100
    // >= found * 80, so 80 of 100 passes and 79 fails.
    if (!std::string(name).starts_with("prog3")) EXPECT_GE(named * 100, found * 80) << name;
    total_found += found;
    total_named += named;
  }
  // The overall figure uses the same guard against a zero count.
  std::cout << "overall recall: " << total_named << "/" << total_found << " = "
            << (total_found ? 100.0 * total_named / total_found : 0.0) << "%\n";
}
