// Operand flattening and the instruction-pattern language of the BinExport2 backend.
//
// Tree of an operand listing expressions e0, e1, ...: position k is node k, and the
// children of node i are the later positions j whose expression's parent is e_i. Node 0 is
// the root. Operators "lsl"/"lsr" without children are dropped and a "," operator with one
// child is replaced by it (both twice). Flattening, by type:
//   REGISTER, IMMEDIATE_INT   no children    the node
//   SYMBOL                    none or one    the node, then the child
//   SIZE_PREFIX               one            the child only
//   DEREFERENCE               one            the node, then the child
//   OPERATOR                  one            the node, then the child
//                             two            child 0, the node, child 1
//                             three          child 0, node, child 1, node, child 2
// A default segment ("ds:", "ss:", "cs:", "es:") with a dereference as its one child is
// dropped as a size prefix is. Any other shape (a float immediate, a register with
// children, ...) flattens to nothing, and the operand then matches no pattern.
#include "velk/features/extractors/binexport2/helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <regex>

namespace velk::features::extractors::binexport2 {

namespace {

// Flattened output of one operand at most (blocks operands listing one expression many times).
constexpr size_t MAX_FLAT_EXPRESSIONS = 256;

// Names are compared after lower-casing, so "RSP" and "Esp" count as stack registers too.
constexpr std::array<std::string_view, 6> STACK_REGISTERS = {"rsp", "esp", "sp", "rbp", "ebp", "bp"};

std::string lower(std::string_view s) {
  std::string out(s);
  // Each byte goes through unsigned char before tolower, because passing a negative char is
  // undefined; in the C locale only ASCII letters change.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view strip(std::string_view s, std::string_view chars = " \t\r\n") {
  const size_t b = s.find_first_not_of(chars);
  // A text that is empty, or made only of the stripped characters, gives an empty view.
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

bool is_stack_register(std::string_view symbol) {
  const std::string l = lower(symbol);
  return std::find(STACK_REGISTERS.begin(), STACK_REGISTERS.end(), l) != STACK_REGISTERS.end();
}

bool is_operator(const Expression& e, std::string_view symbol) {
  return e.type() == Expression::OPERATOR && e.symbol() == symbol;
}

// Expression shapes, as expression_shapes writes them.
enum Shape : uint8_t {
  // Each value is a bit position in the uint16_t masks that element_shapes builds; SHAPE_OTHER and
  // SHAPE_OTHER_OPERATOR are never set in any mask, so an operand that holds a symbol or any other
  // operator fails every pattern.
  SHAPE_OTHER,
  SHAPE_STACK_REGISTER,
  SHAPE_REGISTER,  // any other register
  SHAPE_INTEGER,
  SHAPE_DEREFERENCE,
  SHAPE_PLUS,
  SHAPE_TIMES,
  SHAPE_COMMA,
  SHAPE_WRITEBACK,  // "!"
  SHAPE_OTHER_OPERATOR,
};

constexpr uint16_t bit(Shape s) { return static_cast<uint16_t>(1u << s); }

// A plain "reg" admits both register shapes, "reg(stack)" only a stack register and
// "reg(not-stack)" only another register; a digit after "reg" or "#int" is accepted and does not
// change the shape.
uint16_t element_shapes(std::string_view e) {
  if (e.starts_with("reg")) {
    if (e.ends_with("(not-stack)")) return bit(SHAPE_REGISTER);
    if (e.ends_with("(stack)")) return bit(SHAPE_STACK_REGISTER);
    return bit(SHAPE_REGISTER) | bit(SHAPE_STACK_REGISTER);
  }
  if (e.starts_with("#int")) return bit(SHAPE_INTEGER);
  if (e == "[") return bit(SHAPE_DEREFERENCE);
  if (e == "+") return bit(SHAPE_PLUS);
  if (e == "*") return bit(SHAPE_TIMES);
  if (e == ",") return bit(SHAPE_COMMA);
  if (e == "!") return bit(SHAPE_WRITEBACK);
  return 0;  // valid_element admits nothing else
}

// IDA's exports wrap memory operands in their segment ("ds:" [...], "ss:" [...]) even where
// the segment is the default one. The flat segments read as if they were not written; "fs:"
// and "gs:" stay (no pattern describes them).
bool is_default_segment(const Expression& e) {
  // The symbol is compared lower-cased, so "DS:" is dropped just as "ds:" is.
  const std::string s = lower(e.symbol());
  return s == "ds:" || s == "ss:" || s == "cs:" || s == "es:";
}

bool valid_element(std::string_view t) {
  // The regex is built once; it admits "reg" with an optional digit and an optional "(stack)" or
  // "(not-stack)", "#int" with an optional digit, and the single characters [ , ! + *.
  static const std::regex element(R"(^(reg[0-9]?(\((not-)?stack\))?|#int[0-9]?|\[|,|!|\+|\*)$)");
  return std::regex_match(t.begin(), t.end(), element);
}

}  // namespace

bool intersects(const ArchSet& arch, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (arch.find(n) != arch.end()) return true;
  return false;
}

std::optional<std::vector<const Expression*>> get_operand_expressions(const Message& be2, const Operand& operand) {
  const size_t n = operand.expression_index_size();
  // No expressions gives an empty flat operand, not a failure; more than MAX_OPERAND_EXPRESSIONS
  // is a failure before any expression is read.
  if (n == 0) return std::vector<const Expression*>{};
  if (n > MAX_OPERAND_EXPRESSIONS) return std::nullopt;
  std::vector<const Expression*> node(n);
  for (size_t k = 0; k < n; ++k) node[k] = &be2.expression(operand.expression_index(k));
  std::vector<std::vector<size_t>> children(n);
  // A child is always at a later position, so recursion in fill moves strictly forward and ends;
  // the parent link compares message expression indexes, so an expression listed at two positions
  // makes a later node a child of both.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      if (node[j]->has_parent_index() && node[j]->parent_index() == operand.expression_index(i))
        children[i].push_back(j);

  // Two rounds are run because dropping a childless shift can leave its parent a childless shift
  // or a one-child ",", which the second round then drops or splices.
  for (int round = 0; round < 2; ++round) {
    for (auto& list : children)
      std::erase_if(list, [&](size_t c) {
        return (is_operator(*node[c], "lsl") || is_operator(*node[c], "lsr")) && children[c].empty();
      });
    // A one-child "," is replaced in its parent's list by that child; for example, a list [2]
    // where node 2 is "," with child 5 becomes [5].
    for (auto& list : children)
      for (size_t& c : list)
        if (is_operator(*node[c], ",") && children[c].size() == 1) c = children[c][0];
  }

  std::vector<const Expression*> out;
  bool ok = true;
  std::function<void(size_t)> fill = [&](size_t k) {
    if (!ok) return;
    // The cap is checked on entry to each node; because shared children can be reached from
    // several parents, it bounds what would otherwise be repeated expansion.
    if (out.size() > MAX_FLAT_EXPRESSIONS) {
      ok = false;
      return;
    }
    const Expression& e = *node[k];
    const auto& ch = children[k];
    switch (e.type()) {
      case Expression::REGISTER:
      case Expression::IMMEDIATE_INT:
        if (!ch.empty()) ok = false;
        else out.push_back(&e);
        return;
      case Expression::SYMBOL:
        if (ch.size() > 1) { ok = false; return; }
        out.push_back(&e);
        if (!ch.empty()) fill(ch[0]);
        return;
      case Expression::SIZE_PREFIX:
        if (ch.size() != 1) { ok = false; return; }
        fill(ch[0]);
        return;
      case Expression::DEREFERENCE:
        if (ch.size() != 1) { ok = false; return; }
        out.push_back(&e);
        fill(ch[0]);
        return;
      case Expression::OPERATOR:
        // A default segment over a dereference is dropped, and the dereference takes its place;
        // other segments such as "fs:" stay as an operator node.
        if (ch.size() == 1 && is_default_segment(e) && node[ch[0]]->type() == Expression::DEREFERENCE) {
          fill(ch[0]);
        } else if (ch.size() == 1) {
          out.push_back(&e);
          fill(ch[0]);
        } else if (ch.size() == 2) {
          fill(ch[0]);
          out.push_back(&e);
          fill(ch[1]);
        } else if (ch.size() == 3) {
          fill(ch[0]);
          out.push_back(&e);
          fill(ch[1]);
          out.push_back(&e);
          fill(ch[2]);
        } else {
          ok = false;
        }
        return;
      default:
        ok = false;
        return;
    }
  };
  // Flattening starts at position 0; positions not reachable from it are ignored, and any node
  // shape outside the table fails the whole operand.
  fill(0);
  if (!ok) return std::nullopt;
  return out;
}

const Expression* get_operand_register_expression(const Message& be2, const Operand& operand) {
  // Only an operand made of exactly one REGISTER expression gives a result; anything else gives
  // nullptr.
  if (operand.expression_index_size() != 1) return nullptr;
  const Expression& e = be2.expression(operand.expression_index(0));
  return e.type() == Expression::REGISTER ? &e : nullptr;
}

const Expression* get_operand_immediate_expression(const Message& be2, const Operand& operand) {
  // An immediate on its own, or a size prefix followed by an immediate, gives the immediate; every
  // other shape gives nullptr.
  if (operand.expression_index_size() == 1) {
    const Expression& e = be2.expression(operand.expression_index(0));
    return e.type() == Expression::IMMEDIATE_INT ? &e : nullptr;
  }
  if (operand.expression_index_size() == 2) {
    const Expression& a = be2.expression(operand.expression_index(0));
    const Expression& b = be2.expression(operand.expression_index(1));
    if (a.type() == Expression::SIZE_PREFIX && b.type() == Expression::IMMEDIATE_INT) return &b;
  }
  return nullptr;
}

std::string get_instruction_mnemonic(const Message& be2, const Instruction& insn) {
  // The mnemonic is lower-cased so it compares equal to pattern mnemonics, which from_str
  // lower-cases.
  return lower(be2.mnemonic(insn.mnemonic_index()).name());
}

std::vector<const Operand*> get_instruction_operands(const Message& be2, const Instruction& insn) {
  std::vector<const Operand*> out;
  out.reserve(insn.operand_index_size());
  for (int i : insn.operand_index()) out.push_back(&be2.operand(i));
  return out;
}

uint64_t mask_immediate_u(const ArchSet& arch, uint64_t value) {
  // A set naming a 64-bit architecture keeps all 64 bits even if it also names a 32-bit one; a
  // 32-bit-only set keeps the low half, so 0x100000005 gives 5; a set naming neither keeps the
  // value.
  if (intersects(arch, HAS_ARCH64)) return value;
  if (intersects(arch, HAS_ARCH32)) return value & 0xFFFFFFFFull;
  return value;
}

int64_t mask_immediate(const ArchSet& arch, int64_t value) {
  if (intersects(arch, HAS_ARCH64) || !intersects(arch, HAS_ARCH32)) return value;
  // On a 32-bit-only set the low 32 bits are kept as an unsigned number, so -1 becomes 4294967295.
  return static_cast<int64_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFull);
}

int64_t twos_complement(const ArchSet& arch, uint64_t value, std::optional<int> bits) {
  // An explicit bit width wins over the architecture; with neither, the value is reinterpreted
  // unchanged.
  int width = 0;
  if (bits) width = *bits;
  else if (intersects(arch, HAS_ARCH64)) width = 64;
  else if (intersects(arch, HAS_ARCH32)) width = 32;
  else return static_cast<int64_t>(value);
  // Widths of 64 or more return the bits unchanged, which also keeps the shift below from reaching
  // 64.
  if (width >= 64) return static_cast<int64_t>(value);
  const uint64_t v = value & ((uint64_t{1} << width) - 1);
  // The top bit of the masked value decides the sign; with width 8, 0xFF gives 255 - 256 = -1 and
  // 0x7F stays 127.
  return (v >> (width - 1)) ? static_cast<int64_t>(v) - static_cast<int64_t>(uint64_t{1} << width)
                            : static_cast<int64_t>(v);
}

std::vector<std::string> split_with_delimiters(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> out;
  size_t start = 0;
  // Each delimiter is kept as its own one-character piece, so "a|b" gives "a", "|", "b"; adjacent
  // delimiters give an empty piece between them, and a trailing delimiter gives no empty piece
  // after it.
  for (size_t i = 0; i < text.size(); ++i) {
    if (delimiters.find(text[i]) == std::string_view::npos) continue;
    out.emplace_back(text.substr(start, i - start));
    out.emplace_back(1, text[i]);
    start = i + 1;
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

// ---------------------------------------------------------------------------------------
// Patterns

BinExport2InstructionPattern BinExport2InstructionPattern::from_str(std::string_view text) {
  BinExport2InstructionPattern p;
  std::string_view pattern = text;
  // Text after the first ';' may only be "capture " followed by the element text to capture; blank
  // text there means no capture.
  if (const size_t semi = text.find(';'); semi != std::string_view::npos) {
    pattern = text.substr(0, semi);
    const std::string_view after = strip(text.substr(semi + 1));
    if (!after.empty()) {
      if (!after.starts_with("capture ")) throw ValueError(fmt::format("invalid pattern capture: {}", text));
      p.capture = std::string(strip(after.substr(8)));
    }
  }
  // A ':' anywhere in the pattern part is refused, so no pattern can name a segment operator.
  if (pattern.find(':') != std::string_view::npos) throw ValueError(fmt::format("invalid pattern: {}", text));
  pattern = strip(pattern);
  const size_t space = pattern.find(' ');
  const std::string_view mnemonics = pattern.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view{} : pattern.substr(space + 1);
  // Alternative mnemonics are split on '|' and lower-cased, and delimiter and empty pieces are
  // dropped, so "MOV||movzx" gives mov and movzx.
  for (const std::string& m : split_with_delimiters(mnemonics, "|"))
    if (m != "|" && !m.empty()) p.mnemonics.insert(lower(m));
  if (p.mnemonics.empty()) throw ValueError(fmt::format("invalid pattern: no mnemonic: {}", text));

  // As a trace, "ldr reg, [reg, #int]!" gives the operands ["reg"] and ["!", "[", "reg", ",",
  // "#int"]; the writeback mark comes first because a "!" operator with one child flattens to
  // itself and then its child.
  while (!(rest = strip(rest)).empty()) {
    std::vector<std::string> elements;
    if (!rest.starts_with("[")) {
      const size_t comma = rest.find(", ");
      elements.emplace_back(strip(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    } else {
      const size_t close = rest.find(']');
      if (close == std::string_view::npos) throw ValueError(fmt::format("invalid pattern: unclosed [: {}", text));
      std::string_view deref;
      // Only a ", " after the closing ']' ends a bracketed operand, so commas inside the brackets
      // stay part of it.
      if (const size_t comma = rest.find(", ", close); comma != std::string_view::npos) {
        deref = rest.substr(0, comma + 2);
        rest = rest.substr(comma + 2);
      } else {
        deref = rest;
        rest = {};
      }
      deref = strip(deref, " ,");
      const bool writeback = deref.ends_with("!");
      if (writeback) deref.remove_suffix(1);
      if (deref.ends_with("]")) deref.remove_suffix(1);
      if (deref.starts_with("[")) deref.remove_prefix(1);
      if (writeback) elements.emplace_back("!");
      elements.emplace_back("[");
      for (const std::string& piece : split_with_delimiters(deref, ",+*")) {
        const std::string_view s = strip(piece);
        if (!s.empty()) elements.emplace_back(s);
      }
    }
    // Every element is checked against valid_element, so an unknown element throws here instead of
    // never matching.
    for (const std::string& e : elements)
      if (!valid_element(e)) throw ValueError(fmt::format("invalid pattern element {}: {}", e, text));
    p.operands.push_back(std::move(elements));
  }
  for (const auto& elements : p.operands) {
    auto& out = p.compiled.emplace_back();
    // Each element becomes its shape mask, flagged as captured when its text equals the capture
    // text; several equal elements can all be flagged.
    for (const std::string& e : elements) out.push_back(Compiled{element_shapes(e), p.capture && e == *p.capture});
  }
  return p;
}

// One shape is written per flat expression, in the same order, so shapes[k] describes operand[k].
std::basic_string<uint8_t> expression_shapes(const FlatOperand& operand) {
  std::basic_string<uint8_t> out;
  out.reserve(operand.size());
  for (const Expression* e : operand) {
    Shape s = SHAPE_OTHER;
    switch (e->type()) {
      // Registers are split by name into stack and other; SYMBOL and any other type stay
      // SHAPE_OTHER.
      case Expression::REGISTER: s = is_stack_register(e->symbol()) ? SHAPE_STACK_REGISTER : SHAPE_REGISTER; break;
      case Expression::IMMEDIATE_INT: s = SHAPE_INTEGER; break;
      case Expression::DEREFERENCE: s = SHAPE_DEREFERENCE; break;
      case Expression::OPERATOR: {
        const std::string& o = e->symbol();
        s = o == "+" ? SHAPE_PLUS : o == "*" ? SHAPE_TIMES : o == "," ? SHAPE_COMMA : o == "!" ? SHAPE_WRITEBACK
                                                                                            : SHAPE_OTHER_OPERATOR;
        break;
      }
      default: break;
    }
    out.push_back(s);
  }
  return out;
}

namespace {
// The shapes of operands flattened by the caller, and views of them.
struct OwnedShapes {
  explicit OwnedShapes(std::span<const FlatOperand* const> operands) {
    for (const FlatOperand* o : operands) {
      shapes.push_back(expression_shapes(*o));
      flat.emplace_back(*o);
    }
    // Views are taken only after every shapes string is stored, so growth of the vector cannot
    // leave a view pointing at moved storage; the flat views point into the caller's operands,
    // which must outlive this object.
    views.assign(shapes.begin(), shapes.end());
  }
  std::vector<std::basic_string<uint8_t>> shapes;
  std::vector<std::basic_string_view<uint8_t>> views;
  std::vector<FlatOperandView> flat;
};
}  // namespace

std::optional<MatchResult> BinExport2InstructionPattern::match(std::string_view mnemonic,
                                                               const std::vector<const FlatOperand*>& operands) const {
  // The mnemonic is compared as given; pattern mnemonics are lower-case, so the caller must
  // lower-case it first.
  if (mnemonics.find(mnemonic) == mnemonics.end()) return std::nullopt;
  const OwnedShapes shapes(operands);
  return match_operands(shapes.flat, shapes.views);
}

std::optional<MatchResult> BinExport2InstructionPattern::match_operands(
    std::span<const FlatOperandView> operands, std::span<const std::basic_string_view<uint8_t>> shapes) const {
  // The operand count, and each operand's element count, must equal the pattern's exactly; no
  // element stands for extra expressions.
  if (operands.size() != compiled.size()) return std::nullopt;
  int captured_i = -1, captured_k = -1, last_i = -1, last_k = -1;
  for (size_t i = 0; i < operands.size(); ++i) {
    const auto& elements = compiled[i];
    const auto& s = shapes[i];
    if (s.size() != elements.size()) return std::nullopt;
    for (size_t k = 0; k < s.size(); ++k) {
      // This parses as (mask >> shape) & 1: the element admits the expression when its mask has
      // that shape's bit, so "reg", with both register bits, admits rsp and eax alike.
      if (!(elements[k].shapes >> s[k] & 1)) return std::nullopt;
      last_i = static_cast<int>(i), last_k = static_cast<int>(k);
      if (elements[k].captured) captured_i = last_i, captured_k = last_k;
    }
  }
  // Without a capture the result is the last element of the last operand; with one, it is the last
  // flagged element. A pattern with no operands, or whose capture text is in no element, matches
  // nothing.
  const int i = capture ? captured_i : last_i, k = capture ? captured_k : last_k;
  if (i < 0) return std::nullopt;
  return MatchResult{i, k, operands[i][k]};
}

std::optional<MatchResult> BinExport2InstructionPattern::match(std::string_view mnemonic,
                                                               const std::vector<FlatOperand>& operands) const {
  std::vector<const FlatOperand*> ptrs;
  for (const auto& o : operands) ptrs.push_back(&o);
  return match(mnemonic, ptrs);
}

BinExport2InstructionPatternMatcher BinExport2InstructionPatternMatcher::from_str(std::string_view text) {
  // Each matcher gets a distinct id from a process-wide counter; OperandCache keys its per-matcher
  // tables by this id.
  static std::atomic<size_t> next_id{0};
  BinExport2InstructionPatternMatcher m;
  m.id_ = next_id++;
  size_t start = 0;
  // The text is split on newlines; testing start <= size also reads a last line that has no
  // newline after it.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = strip(text.substr(start, end - start));
    start = end + 1;
    // Blank lines and lines starting with '#' are skipped; any other line that is not a valid
    // pattern makes BinExport2InstructionPattern::from_str throw ValueError.
    if (line.empty() || line.starts_with("#")) continue;
    m.patterns_.push_back(BinExport2InstructionPattern::from_str(line));
    const auto& p = m.patterns_.back();
    // The pattern is listed under each of its mnemonics and its operand count, in file order, so
    // earlier lines are tried first.
    for (const std::string& mnemonic : p.mnemonics)
      m.index_[mnemonic][p.operands.size()].push_back(m.patterns_.size() - 1);
  }
  return m;
}

const OperandCache::PatternsByCount* BinExport2InstructionPatternMatcher::patterns_of(std::string_view mnemonic) const {
  auto it = index_.find(mnemonic);
  return it == index_.end() ? nullptr : &it->second;
}

const std::vector<size_t>* BinExport2InstructionPatternMatcher::candidates(std::string_view mnemonic,
                                                                           size_t operand_count) const {
  const auto* by_count = patterns_of(mnemonic);
  if (!by_count) return nullptr;
  auto n = by_count->find(operand_count);
  return n == by_count->end() ? nullptr : &n->second;
}

// The first candidate that matches wins, and later patterns for the same mnemonic and count are
// not tried.
std::optional<MatchResult> BinExport2InstructionPatternMatcher::match_flat(
    const std::vector<size_t>& candidates, std::span<const FlatOperandView> operands,
    std::span<const std::basic_string_view<uint8_t>> shapes) const {
  for (size_t i : candidates)
    if (auto r = patterns_[i].match_operands(operands, shapes)) return r;
  return std::nullopt;
}



std::optional<MatchResult> BinExport2InstructionPatternMatcher::match(std::string_view mnemonic,
                                                                      const std::vector<FlatOperand>& operands) const {
  // The mnemonic is lower-cased here before the index lookup, unlike in
  // BinExport2InstructionPattern::match.
  const std::string m = lower(mnemonic);
  const auto* c = candidates(m, operands.size());
  if (!c) return std::nullopt;
  std::vector<const FlatOperand*> ptrs;
  for (const auto& o : operands) ptrs.push_back(&o);
  const OwnedShapes shapes(ptrs);
  return match_flat(*c, shapes.flat, shapes.views);
}

std::optional<MatchResult> BinExport2InstructionPatternMatcher::match_with_be2(const Message& be2,
                                                                               int instruction_index) const {
  const Instruction& insn = be2.instruction(instruction_index);
  const std::string mnemonic = get_instruction_mnemonic(be2, insn);
  const auto* c = candidates(mnemonic, insn.operand_index_size());
  if (!c) return std::nullopt;
  std::vector<FlatOperand> flat;
  flat.reserve(insn.operand_index_size());
  // One operand that fails to flatten fails the whole instruction.
  for (int op : insn.operand_index()) {
    auto f = get_operand_expressions(be2, be2.operand(op));
    if (!f) return std::nullopt;
    flat.push_back(std::move(*f));
  }
  std::vector<const FlatOperand*> ptrs;
  for (const auto& o : flat) ptrs.push_back(&o);
  const OwnedShapes shapes(ptrs);
  return match_flat(*c, shapes.flat, shapes.views);
}

std::optional<MatchResult> BinExport2InstructionPatternMatcher::match_with_be2(const Message& be2,
                                                                               int instruction_index,
                                                                               const OperandCache& cache) const {
  const Instruction& insn = be2.instruction(instruction_index);
  // The lookup is cached per matcher and mnemonic index, so the mnemonic text is not lower-cased
  // or looked up again for each instruction.
  const auto* by_count = cache.patterns(*this, insn.mnemonic_index());
  if (!by_count) return std::nullopt;
  const size_t count = static_cast<size_t>(insn.operand_index_size());
  const auto c = by_count->find(count);
  if (c == by_count->end()) return std::nullopt;
  // Patterns have a handful of operands; a longer list matches none of them.
  constexpr size_t MAX_PATTERN_OPERANDS = 8;
  if (count > MAX_PATTERN_OPERANDS) return std::nullopt;
  // Every operand first: flattening one may move the cache's pools.
  for (size_t i = 0; i < count; ++i)
    if (!cache.flatten(insn.operand_index(static_cast<int>(i)))) return std::nullopt;
  // Fixed arrays hold at most 8 views, so no heap allocation is made per instruction; only the
  // first count entries are passed on.
  std::array<FlatOperandView, MAX_PATTERN_OPERANDS> flat{};
  std::array<std::basic_string_view<uint8_t>, MAX_PATTERN_OPERANDS> shapes{};
  for (size_t i = 0; i < count; ++i) {
    const int op = insn.operand_index(static_cast<int>(i));
    flat[i] = cache.flat(op);
    shapes[i] = cache.shapes(op);
  }
  return match_flat(c->second, std::span<const FlatOperandView>(flat.data(), count),
                    std::span<const std::basic_string_view<uint8_t>>(shapes.data(), count));
}

OperandCache::OperandCache(const Message& be2)
    : be2_(be2),
      entries_(static_cast<Entry*>(std::calloc(static_cast<size_t>(be2.operand_size()) + 1, sizeof(Entry)))) {
  if (!entries_) throw std::bad_alloc();
  mnemonics_.reserve(be2.mnemonic_size());
  for (const auto& m : be2.mnemonic()) mnemonics_.push_back(lower(m.name()));
}

const OperandCache::PatternsByCount* OperandCache::patterns(const BinExport2InstructionPatternMatcher& matcher,
                                                             int mnemonic_index) const {
  static const PatternsByCount unset;
  // Tables grow to the highest matcher id seen; each table starts filled with the &unset sentinel
  // because nullptr is itself a cached answer, meaning the mnemonic has no patterns.
  if (matcher.id() >= patterns_.size()) patterns_.resize(matcher.id() + 1);
  auto& table = patterns_[matcher.id()];
  if (table.empty()) table.assign(mnemonics_.size(), &unset);
  const PatternsByCount*& entry = table[mnemonic_index];
  if (entry == &unset) entry = matcher.patterns_of(mnemonics_[mnemonic_index]);
  return entry;
}

const Feature& OperandCache::mnemonic_feature(int mnemonic_index) const {
  // Features are built on first use per mnemonic index and then kept; the vector is sized once, so
  // the returned reference stays valid as long as the cache does.
  if (mnemonic_features_.empty()) mnemonic_features_.resize(mnemonics_.size());
  auto& f = mnemonic_features_[mnemonic_index];
  if (!f) f.emplace(Mnemonic(mnemonics_[mnemonic_index]));
  return *f;
}

bool OperandCache::flatten(int operand_index) const {
  Entry& e = entries_[operand_index];
  // State 0 is unknown, 1 is flattened and 2 is failed; a failure is remembered, so each operand
  // is flattened at most once.
  if (e.state == 0) {
    const auto f = get_operand_expressions(be2_, be2_.operand(operand_index));
    // The start must fit a uint32_t, so a pool that would pass that size marks the operand failed
    // instead.
    if (!f || f->size() > MAX_OPERAND_EXPRESSIONS || expressions_.size() > UINT32_MAX - f->size()) {
      e.state = 2;
    } else {
      e.start = static_cast<uint32_t>(expressions_.size());
      e.count = static_cast<uint16_t>(f->size());
      e.state = 1;
      expressions_.insert(expressions_.end(), f->begin(), f->end());
      const auto shapes = expression_shapes(*f);
      // The shape pool grows in step with the expression pool, so one start index serves both.
      shape_pool_.insert(shape_pool_.end(), shapes.begin(), shapes.end());
    }
  }
  return e.state == 1;
}

FlatOperandView OperandCache::flat(int operand_index) const {
  // A failed operand gives an empty view; a view stays valid only until another flatten appends to
  // the pools.
  if (!flatten(operand_index)) return {};
  const Entry& e = entries_[operand_index];
  return FlatOperandView(expressions_.data() + e.start, e.count);
}

std::basic_string_view<uint8_t> OperandCache::shapes(int operand_index) const {
  if (!flatten(operand_index)) return {};
  const Entry& e = entries_[operand_index];
  return std::basic_string_view<uint8_t>(shape_pool_.data() + e.start, e.count);
}

}  // namespace velk::features::extractors::binexport2
