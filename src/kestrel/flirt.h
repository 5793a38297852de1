// Library-function recognition with FLIRT signatures.
//
// A signature describes one module (normally one function) of a static library: its
// first bytes with wildcards where the linker patches addresses (the pattern), a CRC16
// over the fixed bytes that follow, its length, a few extra bytes further on (tail
// bytes), the names it defines and the names of functions it calls (references).
//
// Three file kinds are read into one SignatureTree:
//   ".sig"    binary tree of patterns, versions 5 to 10, plain or deflate-compressed
//   ".pat"    one text line per module
//   ".pat.gz" the same, gzip-compressed
//
//   kestrel::flirt::SignatureTree sigs = kestrel::flirt::load_signatures(paths);
//   ws->analyze();
//   size_t n = kestrel::flirt::apply_signatures(sigs, *ws);
//   ws->is_library_function(addr); ws->library_name(addr);
//
// Every reader works on untrusted bytes through velk::util::Reader; every count and size
// read from a file is bounded by one of the caps below, and malformed input throws
// SignatureError (a velk::ParseError) naming the file and the problem.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrel/types.h"
#include "velk/exceptions.h"

namespace kestrel {
class Workspace;
}

namespace kestrel::flirt {

class SignatureError : public velk::ParseError {
 public:
  using velk::ParseError::ParseError;
};

// ---- caps (the largest value seen in real signature files is given in brackets)
// Size of one signature file as read from disk [2.5 MB].
inline constexpr size_t MAX_FILE_SIZE = 64u << 20;
// Inflated body of a compressed .sig or a .pat.gz [6.1 MB]; bounds a compression bomb.
inline constexpr size_t MAX_INFLATED_SIZE = 64u << 20;
// Pattern positions (tree depth in bytes); a .sig node covers 1..64 positions [32].
inline constexpr size_t MAX_PATTERN_SIZE = 64;
// Bytes of one name [171]; longer names are corrupt data.
inline constexpr size_t MAX_NAME_LENGTH = 1024;
// Names of one module [a few dozen in section-wide modules].
inline constexpr size_t MAX_NAMES_PER_MODULE = 4096;
// Tail bytes (.sig) or runs of tail bytes (.pat) of one module [64].
inline constexpr size_t MAX_TAIL_BYTES = 1u << 16;
// References of one module [1 in .sig, 44 per .pat line].
inline constexpr size_t MAX_REFERENCES = 1024;
// Modules, and tree nodes, of all loaded files together [44,419 modules in one file].
inline constexpr size_t MAX_MODULES = 1u << 21;
inline constexpr size_t MAX_NODES = 1u << 22;
// Characters of one .pat line [12,040].
inline constexpr size_t MAX_PAT_LINE = 1u << 20;
// Module length [1,452,288]: larger lengths do not describe a function.
inline constexpr uint32_t MAX_MODULE_LENGTH = 1u << 28;
// Depth of the recursion that confirms a reference by matching its target.
inline constexpr unsigned MAX_REFERENCE_DEPTH = 8;

// CRC-16/X-25 with the two result bytes swapped, as the signature files store it.
uint16_t crc16(std::span<const uint8_t> bytes);

struct Name {
  uint32_t offset = 0;  // from the module start
  std::string name;
  bool local = false;      // a static symbol (":0000@" / name flag 0x02)
  bool collision = false;  // unresolved collision marker (name flag 0x08), never applied
};

struct Reference {
  uint32_t offset = 0;  // from the module start
  std::string name;
};

// A run of consecutive tail bytes that must match: `length` bytes of the tree's tail
// byte pool from `first`, compared at `offset` (from pattern_size + crc_len). A .sig gives
// runs of one byte; a .pat tail gives one run per stretch between wildcards.
struct TailRun {
  uint32_t offset = 0;
  uint32_t first = 0;
  uint32_t length = 0;
};

// One signed module. Its names, tail bytes and references are ranges of the tree's
// shared arrays (no allocation per module).
struct Module {
  uint32_t length = 0;
  uint16_t crc = 0;
  uint8_t crc_len = 0;
  uint32_t leaf = 0;  // index of its pattern in SignatureTree::leaves()
  uint32_t name_first = 0, name_count = 0;
  uint32_t tail_first = 0, tail_count = 0;  // runs
  uint32_t ref_first = 0, ref_count = 0;
  uint32_t source = 0;  // index of the file it came from
};

// A pattern flattened from the path of a .sig leaf (or a .pat line): value and wildcard
// mask per position; positions at or beyond `depth` are wildcards.
struct Leaf {
  std::array<uint8_t, MAX_PATTERN_SIZE> value{};
  std::array<uint8_t, MAX_PATTERN_SIZE> literal{};  // 1 where value must match
  uint8_t depth = 0;          // positions the tree spells out
  uint8_t pattern_size = 32;  // where the CRC region starts
  std::vector<uint32_t> modules;  // in file order
};

// All loaded signatures. The tree of every file is flattened into leaves (one per
// distinct pattern) and indexed by the first pattern byte, plus one list of leaves whose
// first byte is a wildcard; modules of equal patterns from several files share a leaf.
class SignatureTree {
 public:
  // Reads a file by its ending (".sig", ".pat", ".pat.gz", case-insensitive); other
  // endings are sniffed: "IDASGN" is .sig, a gzip header .pat.gz, anything else .pat.
  void add_file(const std::string& path);
  void add_sig(std::span<const uint8_t> bytes, const std::string& source = "<sig>");
  void add_pat(std::string_view text, const std::string& source = "<pat>");
  void add_pat_gz(std::span<const uint8_t> bytes, const std::string& source = "<pat.gz>");

  const std::vector<Leaf>& leaves() const { return leaves_; }
  const std::vector<Module>& modules() const { return modules_; }
  std::span<const Name> names(const Module& m) const {
    return std::span(names_).subspan(m.name_first, m.name_count);
  }
  std::span<const TailRun> tails(const Module& m) const {
    return std::span(tails_).subspan(m.tail_first, m.tail_count);
  }
  std::span<const uint8_t> tail_bytes(const TailRun& r) const {
    return std::span(tail_bytes_).subspan(r.first, r.length);
  }
  std::span<const Reference> references(const Module& m) const {
    return std::span(refs_).subspan(m.ref_first, m.ref_count);
  }
  const std::vector<std::string>& sources() const { return sources_; }
  // The architecture a file declares its signatures for: a .pat file may say so in a
  // comment line "# arch: i386" or "# arch: amd64" before its first module. Files that
  // declare none (and every .sig: its processor id 0 covers both) apply to any x86 code.
  std::optional<Arch> source_arch(uint32_t source) const { return source_arch_[source]; }
  // The library names of loaded .sig files, in load order.
  const std::vector<std::string>& library_names() const { return library_names_; }
  // Leaves whose first byte is b or a wildcard.
  std::span<const uint32_t> bucket(uint8_t b) const { return buckets_[b]; }
  std::span<const uint32_t> wild_bucket() const { return wild_; }
  // The module's applied name: the last public name at offset 0, else the last local
  // one there; nullptr when the module has none (or only collision markers).
  const Name* primary_name(const Module& m) const;

 private:
  friend class Builder;
  uint32_t leaf_for(const Leaf& pattern);

  std::vector<Leaf> leaves_;
  std::vector<Module> modules_;
  std::vector<Name> names_;
  std::vector<TailRun> tails_;
  std::vector<uint8_t> tail_bytes_;
  std::vector<Reference> refs_;
  std::vector<std::string> sources_;
  std::vector<std::optional<Arch>> source_arch_;
  std::vector<std::string> library_names_;
  std::array<std::vector<uint32_t>, 256> buckets_;
  std::vector<uint32_t> wild_;
  std::unordered_map<std::string, uint32_t> leaf_index_;  // pattern key -> leaf
  size_t nodes_ = 0;
};

// Loads the files in order into one tree. Throws SignatureError for a malformed file and
// velk::IOError for one that cannot be read.
SignatureTree load_signatures(const std::vector<std::string>& paths);

// Matching against a workspace. Candidates are function starts; the bytes of a
// candidate run from its start to the end of the loaded bytes of its memory map. The
// criteria and the rule for several matching modules are described in flirt.cpp: in
// short, all matching modules must agree on one name, or the function stays unnamed.
class Matcher {
 public:
  Matcher(const SignatureTree& tree, const Workspace& ws);
  // The name the signatures give the function starting at `a`, or nullopt.
  std::optional<std::string> match(Addr a);
  // Every module that matches the bytes at `a` (references checked), in tree order.
  std::vector<uint32_t> candidates(Addr a);

 private:
  bool module_matches(const Module& m, Addr a, std::span<const uint8_t> s, unsigned depth);
  bool reference_holds(const Reference& r, Addr a, unsigned depth);
  std::optional<std::string> match_at(Addr a, unsigned depth);

  const SignatureTree& tree_;
  const Workspace& ws_;
  std::vector<uint8_t> source_ok_;  // per source file: its architecture fits the workspace
  // Per address: the name found, an empty string for "no match"; an entry being
  // computed holds IN_PROGRESS so that a cycle of references fails.
  std::unordered_map<Addr, std::string> cache_;
};

// Matches every function of an analysed workspace and marks the recognised ones as
// library functions with their names; names at other offsets of a matched module mark
// the functions starting there when they are not recognised themselves. Import thunks are
// left alone. Returns the number of functions marked.
size_t apply_signatures(const SignatureTree& tree, Workspace& ws);

// Whether a reference name and a name the workspace knows are the same symbol, ignoring
// the decorations a compiler adds: "__imp_", one leading "_", a "@N" stdcall suffix, and
// a module prefix ("kernel32.CreateFileA").
bool same_symbol(std::string_view signature_name, std::string_view known_name);

// ---- .pat generation from COFF objects and archives (flirt_pat.cpp)

struct PatOptions {
  // Modules shorter than this, or with fewer literal pattern bytes, are dropped: they
  // would match too many unrelated functions.
  uint32_t min_length = 6;
  uint32_t min_literal = 6;
  // Tail bytes written after the CRC region (the module length stays whole); 0 for all.
  // A bounded tail keeps signature files small and fast to load, and after a pattern and
  // a CRC over up to 255 fixed bytes a few dozen more bytes rarely separate anything.
  uint32_t max_tail = 0;
};

struct PatLine {
  std::string text;  // the line without a newline
  std::string name;  // its primary name
  std::string key;   // the line without its names (pattern, CRC, length, tail)
  Arch arch = Arch::I386;
  std::vector<std::string> aliases;  // every name at offset 0
  // Relocated 4- and 8-byte fields with a named target: (offset, symbol name).
  std::vector<std::pair<uint32_t, std::string>> refs;
  size_t names_end = 0;  // where the names end in text (0: at its end)
};

// Lines for the functions of one COFF object (i386 or AMD64; others give none). Throws
// SignatureError for a malformed object.
std::vector<PatLine> pat_from_coff(std::span<const uint8_t> object, const PatOptions& options = {});
// Lines for every COFF member of a static archive ("!<arch>\n"), or of one object.
std::vector<PatLine> pat_from_file(std::span<const uint8_t> bytes, const PatOptions& options = {});
// Writes a .pat file: drops exact duplicates; lines whose key occurs with more than one
// name would name nothing, so each gets "^offset name" references to the functions it
// calls that are signed without ambiguity (and to imports, "__imp_" targets), and is kept
// only when those references set it apart from the lines of other names. Ends with "---".
// When every line comes from one architecture, the file starts with "# arch: <name>".
std::string finish_pat(std::vector<PatLine> lines);

}  // namespace kestrel::flirt
