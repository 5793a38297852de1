// Basic vocabulary of the kestrel engine: addresses, architectures, formats, branch and
// cross-reference flags, and the named caps that bound every analysis loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velk/exceptions.h"

namespace kestrel {

using Addr = uint64_t;

enum class Arch : uint8_t { I386, AMD64 };
enum class Format : uint8_t { RAW, PE, ELF };

// "i386" / "amd64".
std::string_view arch_name(Arch arch);
// "raw" / "pe" / "elf".
std::string_view format_name(Format format);
inline unsigned pointer_size(Arch arch) { return arch == Arch::AMD64 ? 8 : 4; }

// A file the loader cannot map (broken headers, sections outside the file, ...). The
// message is the reason.
class CorruptFile : public velk::ValueError {
 public:
  using velk::ValueError::ValueError;
};

// The index of the last hit of a lookup, kept to try first next time. Threads reading one
// workspace each keep their own: a hint every thread stored to would bounce its cache line
// between the cores on every miss. The hints live in a small table per thread, found by the
// hint's address; a stale or foreign entry only costs a search.
class LookupHint {
 public:
  LookupHint() noexcept = default;
  LookupHint(const LookupHint&) noexcept {}
  LookupHint& operator=(const LookupHint&) noexcept { return *this; }

  size_t get() const noexcept {
    const Slot& s = slot();
    return s.owner == this ? s.index : 0;
  }
  void set(size_t i) const noexcept {
    Slot& s = slot();
    s.owner = this;
    s.index = i;
  }

 private:
  struct Slot {
    const LookupHint* owner = nullptr;
    size_t index = 0;
  };
  static constexpr size_t SLOTS = 16;
  Slot& slot() const noexcept {
    thread_local std::array<Slot, SLOTS> slots{};
    const auto key = reinterpret_cast<uintptr_t>(this) * 0x9E3779B97F4A7C15ULL;
    return slots[key >> 60];
  }
};

// An analysis stopped on request (AnalysisOptions::stop) before it finished.
class Cancelled : public velk::RuntimeError {
 public:
  using velk::RuntimeError::RuntimeError;
};

// Flags of a branch out of an instruction.
enum BranchFlag : uint32_t {
  BRANCH_PROCEDURE_CALL = 1u << 0,  // a call: the target is a procedure
  BRANCH_CONDITIONAL = 1u << 1,     // taken only when a condition holds
  BRANCH_DEREFERENCE = 1u << 2,     // the target given is the memory slot holding the address
  BRANCH_JUMP_TABLE = 1u << 3,      // one entry of a resolved switch table
  BRANCH_FALL_THROUGH = 1u << 4,    // to the next instruction
  BRANCH_ARCH = 1u << 5,            // architecture specific (far transfers, system calls)
};

// Kinds of cross reference.
enum class XrefType : uint8_t {
  CODE,     // a branch (flags are BranchFlag bits; fall-through is never a reference)
  DATA,     // an operand that names a mapped address
  POINTER,  // a pointer-sized value stored in memory that names a mapped address
};

// Memory permissions of a map.
enum Perm : uint8_t { PERM_READ = 4, PERM_WRITE = 2, PERM_EXEC = 1 };

// Caps. Each bounds work or memory that hostile input could otherwise blow up.
// Total virtual size of all maps of one workspace. Virtual sizes beyond the file's bytes
// read as zeros and cost no memory (the instruction map covers loaded bytes only), so a
// small file may claim the whole 4 GiB of a PE image, as Windows lets it; the cap only
// keeps the sums of 64-bit ELF segment sizes meaningful.
inline constexpr uint64_t MAX_MAPPED_SIZE = 1ull << 40;
// Executable bytes analysed in one workspace (the per-byte instruction map lives there).
inline constexpr uint64_t MAX_CODE_SIZE = 256ull << 20;
// Maps (sections, segments) of one file. Real files have a few dozen, but a PE image may
// have 65,535 sections plus its headers, and Windows runs it.
inline constexpr size_t MAX_MAPS = 65536 + 64;
// Functions found in one workspace.
inline constexpr size_t MAX_FUNCTIONS = 1u << 20;
// Instructions decoded while following the code of one function.
inline constexpr size_t MAX_FUNCTION_INSNS = 1u << 18;
// Basic blocks of one function.
inline constexpr size_t MAX_FUNCTION_BLOCKS = 1u << 16;
// Entries of one switch jump table (real tables: a few hundred at most).
inline constexpr size_t MAX_JUMP_TABLE_ENTRIES = 4096;
// Instructions walked backwards when resolving a jump table or a register value.
inline constexpr size_t MAX_SLICE_INSNS = 24;
// Rounds of the no-return fixpoint (each round resumes paths held back at calls).
inline constexpr size_t MAX_NORETURN_ROUNDS = 64;
// Rounds of discovery (pointers in data, prologues in gaps) after the first descent.
inline constexpr size_t MAX_DISCOVERY_ROUNDS = 8;
// Longest run of bytes inside code taken as one table of data from one reference to it
// (the longest real tables, precomputed multiples of curve points, are ~150 KiB).
inline constexpr uint64_t MAX_DATA_RUN = 1ull << 20;
// Instructions the function-start check (a straight run of up to 256 from a candidate
// in a gap or named by a pointer) may decode over a whole analysis, per executable byte
// and at least: real programs use far below one per byte (a 3 MB library: 0.02), while
// garbage would otherwise cost up to 256 per candidate in every discovery round.
inline constexpr uint64_t MAX_CHECK_DECODES_PER_BYTE = 4;
inline constexpr uint64_t MIN_CHECK_DECODES = 1u << 20;
// Bytes of one string the heuristics look at.
inline constexpr size_t MAX_STRING_LEN = 1u << 16;
// Imports and exports of one file.
inline constexpr size_t MAX_IMPORTS = 1u << 16;
inline constexpr size_t MAX_EXPORTS = 1u << 18;
// Symbols read from one symbol table.
inline constexpr size_t MAX_SYMBOLS = 1u << 21;

}  // namespace kestrel
