// What a scan takes on before any file is analysed: the files under the paths given
// (directories walked in name order, symbolic links followed only when asked, every
// directory entered once), the share of them that falls to one of N machines (--shard
// K/N, by a hash of the path, so that no coordinator is needed), and the paths that a
// previous scan's output already holds (--resume).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velk::scan {

// One input of a scan: a file to analyse, or a path that cannot be walked, with the reason.
struct Input {
  std::string path;  // absolute, lexically normal ("/" separators)
  std::optional<std::string> error;
};

// The inputs under `roots`, in order: a file given is taken as it is, a directory is walked
// in name order. Inside a directory only regular files are taken (FIFOs, sockets and
// devices are passed over), and a symbolic link is taken or entered only with
// follow_symlinks, where a directory already entered on the way down (a loop) is not
// entered again. A root that does not exist, or a directory that cannot be read, is an
// input with its error.
std::vector<Input> walk_inputs(const std::vector<std::string>& roots, bool follow_symlinks);

struct Shard {
  uint64_t index = 0;
  uint64_t count = 1;
};
// "K/N" with 0 <= K < N. ValueError otherwise.
Shard parse_shard(std::string_view text);
// 64-bit FNV-1a of the path's bytes: the same on every machine and in every run.
uint64_t path_hash(std::string_view path);
bool in_shard(std::string_view path, const Shard& shard);

// What the output of an earlier scan holds. Every complete line names its path; a line
// that does not parse (a torn last line of a killed scan) is passed over, and `keep` is
// the length up to the end of the last line that ends in a line break: what is appended
// must start there.
struct PreviousOutput {
  std::set<std::string> paths;
  // SHA-256 of every analysed file (not the duplicates) -> its path.
  std::map<std::string, std::string> originals;
  uint64_t keep = 0;
};
PreviousOutput read_previous_output(std::string_view text);

// The path as a line's "path" holds it, and whether it is the file name exactly: a path that
// is not valid UTF-8 is also written as "path_bytes" (base64 of its bytes).
bool is_valid_utf8(std::string_view text);
std::string base64(std::string_view bytes);
std::optional<std::string> unbase64(std::string_view text);

}  // namespace velk::scan
