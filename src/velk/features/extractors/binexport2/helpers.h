// Operand expressions and instruction patterns of the BinExport2 backend.
//
// An operand is a tree of expressions (registers, immediates, operators, dereferences, size
// prefixes). The instruction features flatten it in order and match the instruction against
// small text patterns such as
//   lea reg, [reg + #int] ; capture #int
// Elements: "reg" and "#int" (optionally a digit, and for reg "(stack)" or "(not-stack)"),
// and the punctuation "[", ",", "!", "+", "*". Operands are separated by ", "; a dereference
// is written in brackets, a trailing "!" marks write-back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/features/common.h"
#include "velk/features/extractors/binexport2/binexport2.h"

namespace velk::features::extractors::binexport2 {

using Expression = Message::Expression;
using Operand = Message::Operand;
using Instruction = Message::Instruction;

// Expressions of one operand that are flattened at most; a longer operand matches no pattern.
inline constexpr size_t MAX_OPERAND_EXPRESSIONS = 64;

using ArchSet = std::set<std::string, std::less<>>;
bool intersects(const ArchSet& arch, std::initializer_list<std::string_view> names);
inline const std::initializer_list<std::string_view> HAS_ARCH32 = {"i386"};
inline const std::initializer_list<std::string_view> HAS_ARCH64 = {"aarch64", "amd64"};
inline const std::initializer_list<std::string_view> HAS_ARCH_INTEL = {"i386", "amd64"};
inline const std::initializer_list<std::string_view> HAS_ARCH_ARM = {"aarch64"};

// The operand flattened in order (see the shapes in helpers.cpp), or nullopt when its tree
// has a shape no pattern describes (a float immediate, a register with children, ...).
std::optional<std::vector<const Expression*>> get_operand_expressions(const Message& be2, const Operand& operand);
// The operand's only expression when it is a REGISTER.
const Expression* get_operand_register_expression(const Message& be2, const Operand& operand);
// The only expression when it is an IMMEDIATE_INT, or the second of a SIZE_PREFIX and an
// IMMEDIATE_INT.
const Expression* get_operand_immediate_expression(const Message& be2, const Operand& operand);
std::string get_instruction_mnemonic(const Message& be2, const Instruction& insn);
std::vector<const Operand*> get_instruction_operands(const Message& be2, const Instruction& insn);

// Masked to 64 bits for a 64-bit architecture, else to 32 bits for i386, else unchanged.
int64_t mask_immediate(const ArchSet& arch, int64_t value);
uint64_t mask_immediate_u(const ArchSet& arch, uint64_t value);
// Signed reading at `bits`, or at the architecture's width when absent.
int64_t twos_complement(const ArchSet& arch, uint64_t value, std::optional<int> bits = std::nullopt);

// The pieces between delimiters and the delimiters themselves, in order.
std::vector<std::string> split_with_delimiters(std::string_view text, std::string_view delimiters);

using FlatOperand = std::vector<const Expression*>;
// A flat operand where it is kept (a vector, or a cache's pool).
using FlatOperandView = std::span<const Expression* const>;

struct MatchResult {
  int operand_index = 0;
  int expression_index = 0;
  const Expression* expression = nullptr;
};

struct BinExport2InstructionPattern {
  std::set<std::string, std::less<>> mnemonics;
  std::vector<std::vector<std::string>> operands;  // one text, or the elements of a dereference
  std::optional<std::string> capture;

  // ValueError for text that is no pattern.
  static BinExport2InstructionPattern from_str(std::string_view text);
  // `mnemonic` lower-cased.
  std::optional<MatchResult> match(std::string_view mnemonic, const std::vector<FlatOperand>& operands) const;
  std::optional<MatchResult> match(std::string_view mnemonic, const std::vector<const FlatOperand*>& operands) const;
  // The operands alone, for a caller that has matched the mnemonic: each operand's flat
  // expressions with their shapes (expression_shapes).
  std::optional<MatchResult> match_operands(std::span<const FlatOperandView> operands,
                                            std::span<const std::basic_string_view<uint8_t>> shapes) const;

  // What each element of `operands` accepts: a set of expression shapes, worked out once.
  struct Compiled {
    uint16_t shapes;  // bit s: shape s
    bool captured;    // the element `capture` names
  };
  std::vector<std::vector<Compiled>> compiled;
};

// What a pattern element can tell of an expression, one byte per expression of a flat
// operand: its type, whether a register is the stack or frame pointer, and which operator.
std::basic_string<uint8_t> expression_shapes(const FlatOperand& operand);

// The flattened operands and lower-cased mnemonics of one message, each operand flattened
// the first time it is asked for (operands are shared by many instructions).
class BinExport2InstructionPatternMatcher;

class OperandCache {
 public:
  explicit OperandCache(const Message& be2);
  OperandCache(const OperandCache&) = delete;
  OperandCache& operator=(const OperandCache&) = delete;

  // Flattens an operand the first time it is asked for; false when it does not flatten.
  bool flatten(int operand_index) const;
  // A flattened operand's expressions and their shapes (expression_shapes). The views stay
  // valid until the next flatten().
  FlatOperandView flat(int operand_index) const;
  std::basic_string_view<uint8_t> shapes(int operand_index) const;

  std::string_view mnemonic(int mnemonic_index) const { return mnemonics_[mnemonic_index]; }
  // The mnemonic feature, made once per mnemonic rather than once per instruction.
  const Feature& mnemonic_feature(int mnemonic_index) const;

  // A matcher's patterns by operand count for one of the message's mnemonics (nullptr when
  // it has none), looked up the first time it is asked for.
  using PatternsByCount = std::map<size_t, std::vector<size_t>>;
  const PatternsByCount* patterns(const BinExport2InstructionPatternMatcher& matcher, int mnemonic_index) const;

 private:
  // Where an operand's expressions and shapes lie in the pools. The table is zero pages
  // until an operand is asked for, so a message's many operands cost nothing up front.
  struct Entry {
    uint32_t start;
    uint16_t count;
    uint8_t state;  // 0: not yet flattened, 1: flattened, 2: does not flatten
  };
  struct FreeEntries {
    void operator()(Entry* p) const noexcept { std::free(p); }
  };
  const Message& be2_;
  std::unique_ptr<Entry[], FreeEntries> entries_;
  mutable std::vector<const Expression*> expressions_;
  mutable std::vector<uint8_t> shape_pool_;
  std::vector<std::string> mnemonics_;
  mutable std::vector<std::optional<Feature>> mnemonic_features_;
  // Per matcher id, per mnemonic index; UNSET until looked up.
  mutable std::vector<std::vector<const PatternsByCount*>> patterns_;
};

class BinExport2InstructionPatternMatcher {
 public:
  static BinExport2InstructionPatternMatcher from_str(std::string_view text);
  std::optional<MatchResult> match(std::string_view mnemonic, const std::vector<FlatOperand>& operands) const;
  std::optional<MatchResult> match_with_be2(const Message& be2, int instruction_index) const;
  // The same with the operands and mnemonic of the cache.
  std::optional<MatchResult> match_with_be2(const Message& be2, int instruction_index, const OperandCache& cache) const;

  // The patterns of one mnemonic by operand count, nullptr when none.
  const OperandCache::PatternsByCount* patterns_of(std::string_view mnemonic) const;
  // A number of this process's matchers, from 0, for the caches' lookup tables.
  size_t id() const { return id_; }

 private:
  // The patterns of (mnemonic, operand count), in pattern order; nullptr when none.
  const std::vector<size_t>* candidates(std::string_view mnemonic, size_t operand_count) const;
  std::optional<MatchResult> match_flat(const std::vector<size_t>& candidates,
                                        std::span<const FlatOperandView> operands,
                                        std::span<const std::basic_string_view<uint8_t>> shapes) const;

  std::vector<BinExport2InstructionPattern> patterns_;
  size_t id_ = 0;
  // mnemonic -> operand count -> patterns
  std::map<std::string, std::map<size_t, std::vector<size_t>>, std::less<>> index_;
};

}  // namespace velk::features::extractors::binexport2
