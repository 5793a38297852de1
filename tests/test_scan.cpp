// velk-scan's pieces that decide which files a scan takes and what it reads back: the walk
// (order, links, loops), shards, the resume reader, path encoding, the worker frames and
// the document summary. Whole scans are in tests/cli/scan.sh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "velk/exceptions.h"
#include "velk/scan/scan.h"
#include "velk/scan/walk.h"
#include "velk/scan/worker.h"
#include "velk/util/argparse.h"

namespace fs = std::filesystem;
using namespace velk::scan;

namespace {

// Scratch directory under the system temp directory, named by process id, so every TempDir in one
// process gets the same path; each test here holds only one at a time. It is emptied on creation
// and removed, with all contents, on destruction.
class TempDir {
 public:
  // Removing first clears anything left at this path by an earlier run that had the same process
  // id.
  TempDir() : path_(fs::temp_directory_path() / ("velk_test_scan_" + std::to_string(getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Creates missing parent directories, so nested names such as "a/z.bin" work. The default text
  // "x" makes each file non-empty.
  void file(const std::string& name, const std::string& text = "x") {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name) << text;
  }

 private:
  fs::path path_;
};

// Strips the root and the separator after it (hence the +1), so that "<root>/a/c.bin" becomes
// "a/c.bin". It appends " !" to inputs that carry an error, so one vector comparison checks order,
// paths and error flags together.
std::vector<std::string> relative(const std::vector<Input>& inputs, const fs::path& root) {
  std::vector<std::string> out;
  for (const Input& in : inputs) out.push_back(in.path.substr(root.string().size() + 1) + (in.error ? " !" : ""));
  return out;
}

}  // namespace

TEST(ScanWalk, NameOrderLinksOnlyWhenAskedAndLoopsEnteredOnce) {
  TempDir t;
  t.file("b.exe");
  t.file("a/z.bin");
  t.file("a/c.bin");
  fs::create_symlink(t.path(), t.path() / "a" / "loop");          // back to the root
  fs::create_symlink(t.path() / "b.exe", t.path() / "link.exe");  // to a file
  fs::create_symlink(t.path() / "nowhere", t.path() / "dangling");
  ASSERT_EQ(mkfifo((t.path() / "fifo").c_str(), 0600), 0);

  // Without following links only regular files are taken, ordered by path: a/c.bin and a/z.bin
  // come before b.exe. The loop back to the root, the link to a file, the dangling link and the
  // fifo are all left out.
  EXPECT_EQ(relative(walk_inputs({t.path().string()}, false), t.path()),
            (std::vector<std::string>{"a/c.bin", "a/z.bin", "b.exe"}));
  // With links followed, link.exe joins the list. The a/loop link back to the root does not bring
  // the tree in a second time, and the dangling link and the fifo still add nothing.
  EXPECT_EQ(relative(walk_inputs({t.path().string()}, true), t.path()),
            (std::vector<std::string>{"a/c.bin", "a/z.bin", "b.exe", "link.exe"}));
  // Named on the command line, a link is followed; a path that leads nowhere is an input
  // with its error, and the walk goes on.
  const auto named = walk_inputs({(t.path() / "link.exe").string(), (t.path() / "nowhere").string(),
                                  (t.path() / "fifo").string()},
                                 false);
  // Named inputs keep the order given, and a named fifo is also kept as an input with an error
  // rather than dropped.
  EXPECT_EQ(relative(named, t.path()), (std::vector<std::string>{"link.exe", "nowhere !", "fifo !"}));
  // Paths are absolute and normal, whatever was given.
  const auto dotted = walk_inputs({(t.path() / "a" / ".." / "b.exe").string() + ""}, false);
  // The "a/.." step is resolved away, leaving the absolute path of b.exe itself.
  ASSERT_EQ(dotted.size(), 1u);
  EXPECT_EQ(dotted[0].path, (t.path() / "b.exe").string());
}

// A shard is "k/n" with k below n, so "0/1" is the only shard of one. Each rejected form throws
// ValueError: empty text, a missing or extra slash, k equal to n, a negative k, a zero n, letters,
// a leading blank, and a count too large to accept.
TEST(ScanShard, ParsesKOfNAndRefusesTheRest) {
  EXPECT_EQ(parse_shard("0/1").count, 1u);
  EXPECT_EQ(parse_shard("3/8").index, 3u);
  for (const char* bad : {"", "1", "2/2", "-1/2", "1/0", "a/b", "1/2/3", " 1/2", "1/99999999999"})
    EXPECT_THROW(parse_shard(bad), velk::ValueError) << bad;
}

TEST(ScanShard, HashIsFnv1aOfThePathBytes) {
  // Machines of one scan must agree on it: it may never change.
  EXPECT_EQ(path_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(path_hash("a"), 0xaf63dc4c8601ec8cULL);
  // in_shard returns a bool that is summed as 0 or 1. With two shards, 1000 paths should land
  // about half in shard 0, and the 400 to 600 band checks that the spread is even.
  size_t in_first = 0;
  for (int i = 0; i < 1000; ++i) in_first += in_shard("/corpus/" + std::to_string(i), {0, 2});
  EXPECT_GT(in_first, 400u);
  EXPECT_LT(in_first, 600u);
}

TEST(ScanResume, ReadsCompleteLinesAndCutsATornOne) {
  const std::string sha(64, 'a');
  const std::string complete = "{\"path\":\"/a\",\"sha256\":\"" + sha + "\",\"status\":\"ok\"}\n" +
                               "not json\n" +  // passed over
                               "{\"path\":\"/?\",\"path_bytes\":\"L2L/\",\"status\":\"error\"}\n" +
                               "{\"path\":\"/c\",\"sha256\":\"" + sha + "\",\"status\":\"duplicate\"}\n";
  // The last line has no closing brace and no newline, as when a scan stops in the middle of a
  // write. It must be neither counted nor kept.
  const PreviousOutput p = read_previous_output(complete + "{\"path\":\"/torn\",\"sha");
  // The error line's path comes from path_bytes, not from "/?", so raw bytes that are not UTF-8
  // survive a resume. "not json" adds nothing.
  EXPECT_EQ(p.paths, (std::set<std::string>{"/a", "/b\xff", "/c"}));
  // keep is the byte length of the whole lines read, which here is all of complete, so the torn
  // tail starts right after it.
  EXPECT_EQ(p.keep, complete.size());
  ASSERT_EQ(p.originals.size(), 1u);
  EXPECT_EQ(p.originals.at(sha), "/a");  // a duplicate is no original
  EXPECT_EQ(read_previous_output("").keep, 0u);
  // A valid record without its final newline still counts as torn, so no path is taken from it.
  EXPECT_TRUE(read_previous_output("{\"path\":\"/x\"}").paths.empty());
}

TEST(ScanPaths, Utf8AndBase64) {
  for (std::string_view ok : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) EXPECT_TRUE(is_valid_utf8(ok));
  // Rejected: a byte that never occurs in UTF-8, a lead byte with no continuation, an overlong
  // encoding of NUL, a surrogate, a code point above U+10FFFF, and a sequence cut at the end.
  for (std::string_view bad : {"\xff", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  // Lengths 0 to 3 cover every padding case. The last string holds a 0xff byte and an embedded
  // NUL, which is why it is built with an explicit length.
  for (std::string raw : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                          std::string("/b\xff\x00z", 5)}) {
    const auto back = unbase64(base64(raw));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, raw);
  }
  EXPECT_EQ(base64("foob"), "Zm9vYg==");
  // Each is refused: a length that is not a multiple of four, padding in the middle, too much
  // padding, a character outside the alphabet, and padding first.
  for (std::string_view bad : {"Zm9", "Zm=v", "Z===", "Zm9v!A==", "=Zm9"}) EXPECT_FALSE(unbase64(bad)) << bad;
}

TEST(ScanFrames, SplitAcrossReadsAndUntrusted) {
  const std::string a = encode_frame(FrameKind::HASHES, encode_hashes({std::string(32, '0'), std::string(40, '1'),
                                                                       std::string(64, 'f'), 12}));
  WorkerResult r{"error", 13, "not a valid PE file", {"x"}, ""};
  const std::string b = encode_frame(FrameKind::RESULT, encode_result(r));
  FrameBuffer frames;
  const std::string both = a + b;
  // The two frames arrive one byte at a time, minus the last byte. The HASHES frame must come out
  // as soon as its final byte arrives, and the RESULT frame must not come out early.
  for (char c : both.substr(0, both.size() - 1)) {
    frames.append(std::string_view(&c, 1));
    if (auto f = frames.next()) {
      EXPECT_EQ(f->kind, FrameKind::HASHES);
      EXPECT_EQ(decode_hashes(f->payload).size, 12u);
    }
  }
  // With one byte missing, the second frame stays buffered.
  EXPECT_FALSE(frames.next());
  frames.append(both.substr(both.size() - 1));
  auto f = frames.next();
  ASSERT_TRUE(f);
  const WorkerResult back = decode_result(f->payload);
  EXPECT_EQ(back.status, "error");
  EXPECT_EQ(back.exit_code, 13);
  EXPECT_EQ(back.capabilities, std::vector<std::string>{"x"});

  FrameBuffer bad_kind;
  // Five bytes with an unknown leading byte, and then five with every following byte set to 0xff.
  // Both are refused by next() at once, instead of waiting for more input.
  bad_kind.append(std::string("\x09\0\0\0\0", 5));
  EXPECT_THROW(bad_kind.next(), velk::ParseError);
  FrameBuffer too_big;
  too_big.append(std::string("\x05\xff\xff\xff\xff", 5));
  EXPECT_THROW(too_big.next(), velk::ParseError);
  // Each block passes as soon as one call throws. A well-formed result payload is therefore only
  // tested against decode_hashes, and a hashes payload with a short digest against whichever
  // decoder rejects it.
  for (std::string payload : {std::string(""), std::string("\x40\0\0\0{}", 6), encode_result({"fine", 0, "", {}, ""}),
                              encode_hashes({"", "", "short", 1})})
    EXPECT_THROW({ decode_result(payload); decode_hashes(payload); }, velk::ParseError);
}

TEST(ScanSummary, CapabilitiesWithoutLibraryRulesAndTheirIds) {
  const std::string doc =
      R"({"meta":{"analysis":{"format":"pe","arch":"amd64","os":"windows","extractor":"X"}},"rules":{)"
      R"("create TCP socket":{"meta":{"namespace":"comm/tcp","lib":false,"attack":[{"id":"T1095"}],"mbc":[{"id":"C0001.011"}]},"matches":[1,2]},)"
      R"("contain loop":{"meta":{"lib":true},"matches":[1]}}})";
  // Rules whose meta has lib true are dropped. matches becomes a count (two entries give 2), the
  // analysis fields are copied in order, and the attack and mbc ids are gathered into flat lists.
  const DocumentSummary s = summarize_document(doc);
  EXPECT_EQ(s.capabilities, std::vector<std::string>{"create TCP socket"});
  EXPECT_EQ(s.json,
            R"({"format":"pe","arch":"amd64","os":"windows","extractor":"X","capabilities":[{"name":"create TCP socket",)"
            R"("namespace":"comm/tcp","matches":2}],"attack":["T1095"],"mbc":["C0001.011"]})");
  // A document cut short throws ParseError rather than producing a partial summary.
  EXPECT_THROW(summarize_document("{\"meta\":"), velk::ParseError);
}

TEST(ScanCommandLine, PathsTakeEveryPositionalAndOneIsNeeded) {
  std::ostringstream out, err;
  // "paths" collects positionals on both sides of an option, and "-j 2" is kept as the string "2".
  const auto ns = make_scan_parser().parse_args({"a", "-j", "2", "b", "c"}, out, err);
  EXPECT_EQ(ns.list("paths"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ns.str("jobs"), "2");
  // Each is refused with exit status 2: no path at all, zero jobs, a negative timeout, and a
  // memory limit that is not a number.
  for (std::vector<std::string> bad : {std::vector<std::string>{}, {"-j", "0", "a"}, {"--timeout", "-1", "a"},
                                       {"--max-memory", "x", "a"}}) {
    try {
      make_scan_parser().parse_args(bad, out, err);
      ADD_FAILURE() << "accepted";
    } catch (const velk::util::argparse::ParseExit& e) {
      EXPECT_EQ(e.status, 2);
    }
  }
  // format_usage(200) is wide enough that the usage should not wrap, so the repeated PATH form can
  // be found in one piece.
  EXPECT_NE(make_scan_parser().format_usage(200).find("PATH [PATH ...]"), std::string::npos);
}
