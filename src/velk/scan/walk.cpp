/*
 * Turns the paths given to a scan into a list of inputs, decides which of them fall to this
 * machine's shard, and reads back what an earlier scan's output already holds. Walker carries the
 * shared output vector and a stack of (device, inode) pairs through a mutual recursion between
 * directory() and entry(), and walk_inputs starts a fresh Walker for each root. Shard numbers are
 * parsed strictly, and each path is placed by the remainder of its FNV-1a hash. The UTF-8 check
 * and the base64 pair let a path that is not valid UTF-8 be written as bytes and read back
 * unchanged.
 */
#include "velk/scan/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "velk/exceptions.h"

namespace velk::scan {

namespace fs = std::filesystem;

namespace {

// Directory levels a walk goes down at most: deeper trees are a loop made some other way
// (bind mounts) or a hostile archive extraction, and each level holds a directory stream.
constexpr size_t MAX_WALK_DEPTH = 256;

// When fs::absolute fails, the given path is still normalised so the walk can go on. Every
// trailing slash is stripped, but a lone "/" is kept so the root stays a path.
std::string absolute_path(const std::string& given) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(given), ec);
  if (ec) p = fs::path(given);
  std::string out = p.lexically_normal().string();
  // "dir/" normalises to "dir/": the walk adds its own separators.
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string error_text(int error) { return std::strerror(error); }

// One Walker serves one root, so loop detection only sees the chain of directories above the entry
// being visited. The same directory reached from two roots, or through two sibling links, is
// walked each time.
struct Walker {
  bool follow;
  std::vector<Input>& out;
  // (device, inode) of the directories on the way down from the root being walked.
  std::vector<std::pair<dev_t, ino_t>> stack;

  // Depth is checked before the loop test, so a tree 256 levels deep yields one error input at
  // that level rather than a silent stop.
  void directory(const std::string& path, const struct stat& st) {
    if (stack.size() >= MAX_WALK_DEPTH) {
      out.push_back({path, fmt::format("directory tree deeper than {} levels", MAX_WALK_DEPTH)});
      return;
    }
    for (const auto& [dev, ino] : stack)
      if (dev == st.st_dev && ino == st.st_ino) return;  // a loop of links: entered already
    DIR* dir = opendir(path.c_str());
    if (!dir) {
      out.push_back({path, fmt::format("cannot read directory: {}", error_text(errno))});
      return;
    }
    std::vector<std::string> names;
    // readdir answers null both at the end and on failure, so errno is cleared first and read
    // afterwards to tell the two apart.
    errno = 0;
    while (const dirent* e = readdir(dir)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int read_error = errno;
    closedir(dir);
    if (read_error != 0) {
      out.push_back({path, fmt::format("cannot read directory: {}", error_text(read_error))});
      return;
    }
    // Sorting by byte value makes the walk order the same on every run, whatever order the file
    // system lists entries in.
    std::sort(names.begin(), names.end());
    // The directory is pushed only after it was read successfully and stays on the stack while its
    // entries are visited, so a link back to it or to any ancestor is recognised and skipped.
    stack.emplace_back(st.st_dev, st.st_ino);
    // Testing for "/" keeps children of the file-system root from getting a double slash.
    for (const std::string& name : names) entry(path == "/" ? "/" + name : path + "/" + name);
    stack.pop_back();
  }

  void entry(const std::string& path) {
    struct stat st {};
    // lstat is used so that a link is seen as a link; when lstat fails the path becomes an input
    // carrying the system's error text.
    if (lstat(path.c_str(), &st) != 0) {
      out.push_back({path, error_text(errno)});
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!follow) return;
      // A link that leads nowhere is passed over like any entry that is not a file.
      if (stat(path.c_str(), &st) != 0) return;
    }
    // FIFOs, sockets and devices match neither test and are dropped without an input.
    if (S_ISREG(st.st_mode)) out.push_back({path, std::nullopt});
    else if (S_ISDIR(st.st_mode)) directory(path, st);
  }
};

}  // namespace

// Each root keeps its position in the list, and inputs from one root follow walk order. A root
// that is a link is followed even without follow_symlinks, because stat is used here and not
// lstat.
std::vector<Input> walk_inputs(const std::vector<std::string>& roots, bool follow_symlinks) {
  std::vector<Input> out;
  for (const std::string& given : roots) {
    const std::string path = absolute_path(given);
    Walker walker{follow_symlinks, out, {}};
    // A path named on the command line is followed even when it is a link, as the user
    // asked for it.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      out.push_back({path, fmt::format("sample path {} does not exist or cannot be accessed", path)});
    } else if (S_ISDIR(st.st_mode)) {
      walker.directory(path, st);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({path, std::nullopt});
    } else {
      out.push_back({path, "not a regular file or directory"});
    }
  }
  return out;
}

// Each side may hold at most nine decimal digits, so the value always fits and cannot overflow.
// "3/4" gives index 3 and count 4, while "4/4", "3/0", "/4" and "3" all throw.
Shard parse_shard(std::string_view text) {
  auto number = [&](std::string_view digits) -> std::optional<uint64_t> {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  const size_t slash = text.find('/');
  std::optional<uint64_t> k, n;
  if (slash != std::string_view::npos) {
    k = number(text.substr(0, slash));
    n = number(text.substr(slash + 1));
  }
  if (!k || !n || *n == 0 || *k >= *n)
    throw ValueError(fmt::format("invalid shard '{}': expected K/N with 0 <= K < N", text));
  return {*k, *n};
}

uint64_t path_hash(std::string_view path) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Example: with count 4, a path whose hash leaves remainder 2 goes only to shard "2/4", so the N
// shards split the inputs with no overlap.
bool in_shard(std::string_view path, const Shard& shard) { return path_hash(path) % shard.count == shard.index; }

// keep is advanced past every line that ends in a newline, even one that fails to parse or lacks a
// path. Appending then only ever drops the unterminated tail.
PreviousOutput read_previous_output(std::string_view text) {
  PreviousOutput out;
  simdjson::dom::parser parser;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // torn: the scan that wrote it was killed
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    out.keep = at;
    simdjson::dom::element doc;
    if (parser.parse(line.data(), line.size(), true).get(doc) != simdjson::SUCCESS) continue;
    std::string path;
    std::string_view value;
    // path_bytes is checked before path, because a path that is not valid UTF-8 is also written
    // lossily in path.
    if (doc["path_bytes"].get(value) == simdjson::SUCCESS) {
      std::optional<std::string> raw = unbase64(value);
      if (!raw) continue;
      path = std::move(*raw);
    } else if (doc["path"].get(value) == simdjson::SUCCESS) {
      path = std::string(value);
    } else {
      continue;
    }
    std::string_view status, sha256;
    // std::map::emplace keeps the first entry for a digest, so the earliest non-duplicate line
    // wins. A line without both status and sha256 adds only its path.
    if (doc["sha256"].get(sha256) == simdjson::SUCCESS && doc["status"].get(status) == simdjson::SUCCESS &&
        status != "duplicate")
      out.originals.emplace(std::string(sha256), path);
    out.paths.insert(std::move(path));
  }
  return out;
}

// Example: the bytes C3 A9 give n = 1 and cp = 3, then (3 << 6) | 0x29 = 0xE9. That is at least
// 0x80, so it is accepted as U+00E9.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // This rejects a lead byte that has fewer than n bytes after it, so the loop below never reads
    // past the end.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

namespace {
constexpr char BASE64_DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Example: "Ma" has two bytes left over, so v = 0x4D6100, which yields T, W, E and one '=' to give
// "TWE=".
std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                       uint32_t(uint8_t(bytes[i + 2]));
    for (int s = 18; s >= 0; s -= 6) out += BASE64_DIGITS[(v >> s) & 63];
  }
  if (const size_t rest = bytes.size() - i; rest != 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += BASE64_DIGITS[(v >> 18) & 63];
    out += BASE64_DIGITS[(v >> 12) & 63];
    out += rest == 2 ? BASE64_DIGITS[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// '=' is accepted only as the third or fourth character of the last group, and no digit may follow
// it. Each '=' drops one output byte: "TWE=" gives two bytes and "TQ==" gives one.
std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      const char* at = c == '=' ? nullptr : std::strchr(BASE64_DIGITS, c);
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      // strchr also finds the string's terminator, so an embedded NUL would otherwise decode as
      // digit 64.
      if (!at || c == '\0' || pad) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(at - BASE64_DIGITS);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace velk::scan
