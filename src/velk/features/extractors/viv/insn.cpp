// Instruction features of the code-analysis backend.
//
// Everything here runs once per instruction of every analysed function, so handlers test
// mnemonics by the decoder's enumeration, keep pointer chains and byte reads on the stack,
// and build features of constant text once.
#include "velk/features/extractors/viv/insn.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "velk/features/constants.h"
#include "velk/features/extractors/helpers.h"
#include "velk/features/extractors/viv/indirect_calls.h"

namespace velk::features::extractors::viv {

namespace {

using kestrel::Operand;
using kestrel::OperandKind;

// The bytes at an address begin an end-branch instruction (endbr32 / endbr64).
bool starts_with_endbranch(const kestrel::Workspace& ws, uint64_t a) {
  // A failed read counts as no end-branch. Only these three leading bytes are compared, so the
  // fourth byte of the instruction is never checked.
  uint8_t b[3];
  return ws.memory().read(a, b, 3) && b[0] == 0xF3 && b[1] == 0x0F && b[2] == 0x1E;
}

// Emits every API feature of the import whose slot is `slot`. It returns false only when the sink
// refuses a feature, so callers can stop. An address that is no import slot returns true, and the
// caller's walk goes on.
bool emit_apis(const ImportMap& imports, uint64_t slot, const Address& at, FeatureSink out) {
  const ImportEntry* e = imports.find(slot);
  if (!e) return true;
  for (const Feature& api : e->apis)
    if (!out(api, at)) return false;
  return true;
}

bool is_call(const kestrel::Instruction& insn) { return insn.mnemonic == ZYDIS_MNEMONIC_CALL; }

// Characters (code points) of UTF-8 text.
size_t char_count(std::string_view s) {
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "héllo" is six
  // bytes but counts 5.
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// API

void extract_insn_api_features(const InsnContext& c, FeatureSink out) {
  // Calls and jumps are handled by the kind of their first operand. A memory slot is looked up
  // directly in the import map. A direct target is named by the ELF symbol table, by the engine's
  // library naming, or by following a chain of thunks. A register is resolved backwards from the
  // call.
  const kestrel::Instruction& insn = c.i();
  const bool is_jmp = insn.mnemonic == ZYDIS_MNEMONIC_JMP;
  if (!is_call(insn) && !is_jmp) return;
  // A jump inside a function the engine marks as a thunk yields nothing. A jump anywhere else is
  // treated like a call.
  if (is_jmp && c.function().is_thunk()) return;
  if (insn.operand_count == 0) return;
  const kestrel::Workspace& ws = c.ws();
  const ImportMap& imports = c.imports();
  const Address at = AbsoluteVirtualAddress(insn.address);
  const Operand& op = insn.operands[0];

  switch (op.kind) {
    case OperandKind::ABSOLUTE:
    case OperandKind::RIP_RELATIVE:
      // The operand value is the slot address itself. The sink's answer is not needed because
      // nothing follows.
      emit_apis(imports, op.value, at, out);
      return;

    case OperandKind::PC_RELATIVE: {
      // The target comes from the engine's first code reference from this instruction, not from
      // the operand. A missing reference or a target of 0 yields nothing.
      const auto ref = ws.first_code_xref_from(insn.address);
      if (!ref || ref->to == 0) return;
      uint64_t target = ref->to;
      // For ELF, every symbol name at the target is emitted and the handler goes on, so library
      // naming or the thunk chain below may add more names for the same call.
      if (c.block->fn->is_elf) {
        if (const ElfSymbols* symtab = c.block->fn->cache->symtab())
          if (const auto* names = symtab->at(target))
            for (const std::string& name : *names)
              if (!out(API(name), at)) return;
      }
      if (ws.is_library_function(target)) {
        const std::string name = ws.library_name(target);
        if (!out(API(name), at)) return;
        // A leading underscore also yields the bare name: "_malloc" gives both "_malloc" and
        // "malloc". After a library name the thunk chain is not followed.
        if (!name.empty() && name[0] == '_') out(API(std::string_view(name).substr(1)), at);
        return;
      }
      // Takes up to THUNK_CHAIN_DEPTH_DELTA hops. Each hop first checks whether the current target
      // is an import slot. It then moves to where the target's first code reference leads. A
      // missing reference, or one to 0, ends the walk early.
      for (int step = 0; step < THUNK_CHAIN_DEPTH_DELTA; ++step) {
        if (!emit_apis(imports, target, at, out)) return;
        // Moves 4 bytes past an end-branch at the target, so the reference taken is that of the
        // code following it.
        if (starts_with_endbranch(ws, target)) target += 4;
        const auto next = ws.first_code_xref_from(target);
        if (!next || next->to == 0) return;
        target = next->to;
      }
      return;
    }

    case OperandKind::REGISTER: {
      // Searches backwards for the instruction that last defines the register. The cache's
      // RegisterDefinitions keeps what each search decodes for later searches over the same
      // workspace. Only a mov with an immediate, absolute or RIP-relative source gives a value to
      // look up as a slot.
      const IndirectCallResolution r = resolve_indirect_call(ws, insn.address, op.reg, &c.block->fn->cache->register_definitions());
      if (r.found && r.value) emit_apis(imports, *r.value, at, out);
      return;
    }

    default:
      return;
  }
}

// ---------------------------------------------------------------------------------------
// Bytes

namespace {

// The Bytes feature of the data at p: up to MAX_BYTES_FEATURE_SIZE bytes, within its map
// and segment; nothing when unreadable, all zeros, or when the data looks like a string.
std::optional<Feature> bytes_feature_at(const kestrel::Workspace& ws, const kestrel::Memory& mem, uint64_t p) {
  // The length is capped three ways: by the end of the memory map, by the end of p's segment when
  // p lies before it, and by MAX_BYTES_FEATURE_SIZE. For example, p 10 bytes before its map's end
  // reads 10 bytes when the cap is larger.
  const kestrel::MemoryMap* map = ws.map_at(p);
  if (!map) return std::nullopt;
  uint64_t limit = map->end() - p;
  if (const kestrel::Segment* seg = ws.segment_at(p); seg && seg->start + seg->size > p)
    limit = std::min<uint64_t>(limit, seg->start + seg->size - p);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, MAX_BYTES_FEATURE_SIZE));
  uint8_t buf[MAX_BYTES_FEATURE_SIZE];
  if (n == 0 || !mem.read(p, buf, n)) return std::nullopt;
  const std::span<const uint8_t> bytes(buf, n);
  if (all_zeros(bytes)) return std::nullopt;
  // String-like data gives no Bytes. data_features reads the same address with read_string for a
  // String feature instead.
  if (mem.looks_like_ascii(p) || mem.looks_like_utf16(p)) return std::nullopt;
  return Bytes(bytes);
}

// The features of the data v leads to, made on first use of v (nothing when v is not a
// valid pointer). Many instructions point at the same data.
const FunctionCache::DataFeatures& data_features(const InsnContext& c, uint64_t v) {
  // NONE is a shared empty record for values that are not valid pointers. Callers can iterate over
  // it without a null check, and nothing is cached for such values.
  static const FunctionCache::DataFeatures NONE;
  const kestrel::Workspace& ws = c.ws();
  if (!ws.is_valid_pointer(v)) return NONE;
  // try_emplace inserts an empty entry the first time v is seen, and only then is it filled. Later
  // instructions with the same value, in any function sharing this cache, get the filled entry
  // without reading memory again.
  auto [data, added] = c.block->fn->cache->data_at.try_emplace(v);
  if (added) {
    const kestrel::Memory& mem = ws.memory();
    // Every address along the chain may add one Bytes and one String feature. A pointer to a
    // pointer to text gives Bytes candidates for the pointers and a String for the text.
    const PointerChain chain = derefs(ws, v);
    for (uint64_t p : chain.view()) {
      if (auto b = bytes_feature_at(ws, mem, p)) data->bytes.push_back(std::move(*b));
      const auto s = read_string(ws, p);
      // Strings of fewer than four characters are dropped. The count is in code points, so "héllo"
      // counts five, not six.
      if (s && char_count(*s) >= 4) data->strings.push_back(String(*s));
    }
  }
  return *data;
}

}  // namespace

void extract_insn_bytes_features(const InsnContext& c, FeatureSink out) {
  const kestrel::Instruction& insn = c.i();
  // Calls yield no Bytes features, whatever their operands.
  if (is_call(insn)) return;
  const Address at = AbsoluteVirtualAddress(insn.address);
  for (const Operand& op : insn.ops()) {
    uint64_t v;
    switch (op.kind) {
      case OperandKind::IMMEDIATE:
      case OperandKind::SCALED_INDEX:
      case OperandKind::RIP_RELATIVE:
        v = op.value;
        break;
      // For a displacement operand, only the displacement is taken as the address. Base and index
      // registers are ignored.
      case OperandKind::DISPLACEMENT:
        v = static_cast<uint64_t>(op.disp);
        break;
      default:
        continue;
    }
    for (const Feature& f : data_features(c, v).bytes)
      if (!out(f, at)) return;
  }
}

// ---------------------------------------------------------------------------------------
// Characteristics

bool is_security_cookie(const InsnContext& c) {
  // A register source other than esp, ebp, rsp or rbp rules this out first. Otherwise it matches
  // within SECURITY_COOKIE_BYTES_DELTA bytes of the entry block's start, or of the end of a block
  // ending in a return. If the delta were 0x40, an insn at 0x1050 in a ret-ended block
  // 0x1000..0x1080 matches, since 0x1090 > 0x1080.
  const kestrel::Instruction& insn = c.i();
  if (insn.operand_count >= 2) {
    const Operand& src = insn.operands[1];
    if (src.kind == OperandKind::REGISTER && !is_stack_or_frame_register(src.reg)) return false;
  }
  const kestrel::BasicBlock& bb = c.bb();
  if (bb.start == c.function().entry && insn.address < bb.start + SECURITY_COOKIE_BYTES_DELTA) return true;
  const auto insns = c.block->insns;
  if (!insns.empty() && insns.back().is_return() &&
      insn.address + SECURITY_COOKIE_BYTES_DELTA > bb.start + bb.size)
    return true;
  return false;
}

void extract_insn_nzxor_characteristic_features(const InsnContext& c, FeatureSink out) {
  const kestrel::Instruction& insn = c.i();
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_XOR:
    case ZYDIS_MNEMONIC_XORPD:
    case ZYDIS_MNEMONIC_XORPS:
    case ZYDIS_MNEMONIC_PXOR:
      break;
    default:
      return;
  }
  // Equal operands (xor eax, eax) only zero a register and give no nzxor. So does an instruction
  // with fewer than two operands.
  if (insn.operand_count < 2 || insn.operands[0] == insn.operands[1]) return;
  if (is_security_cookie(c)) return;
  static const Feature NZXOR = Characteristic("nzxor");
  out(NZXOR, AbsoluteVirtualAddress(insn.address));
}

void extract_insn_mnemonic_features(const InsnContext& c, FeatureSink out) {
  // One Mnemonic feature per decoder mnemonic, all made at the first use (searches on
  // several threads read the table): no text interning per instruction.
  static const auto cache = [] {
    // Each entry is built by setting only the mnemonic id of a blank instruction and asking it for
    // its text. The function-local static builds the table once, even when threads race on the
    // first call.
    auto table = std::make_unique<std::array<Feature, ZYDIS_MNEMONIC_MAX_VALUE + 1>>();
    kestrel::Instruction named;
    for (size_t id = 0; id < table->size(); ++id) {
      named.mnemonic = static_cast<uint16_t>(id);
      (*table)[id] = Mnemonic(named.mnemonic_text());
    }
    return table;
  }();
  const uint16_t id = c.i().mnemonic;
  // Ids beyond the table fall back to a feature built from the text on every call.
  if (id > ZYDIS_MNEMONIC_MAX_VALUE) {
    out(Mnemonic(c.i().mnemonic_text()), AbsoluteVirtualAddress(c.i().address));
    return;
  }
  out((*cache)[id], AbsoluteVirtualAddress(c.i().address));
}

void extract_insn_obfs_call_plus_5_characteristic_features(const InsnContext& c, FeatureSink out) {
  const kestrel::Instruction& insn = c.i();
  if (!is_call(insn) || insn.operand_count == 0) return;
  const Operand& op = insn.operands[0];
  // Matches when the target equals the call's address plus 5. For example, a call at 0x401000
  // matches when its target is 0x401005.
  const bool plus5 = (op.kind == OperandKind::PC_RELATIVE || op.kind == OperandKind::ABSOLUTE ||
                      op.kind == OperandKind::RIP_RELATIVE) &&
                     op.value == insn.address + 5;
  static const Feature CALL_PLUS_5 = Characteristic("call $+5");
  if (plus5) out(CALL_PLUS_5, AbsoluteVirtualAddress(insn.address));
}

void extract_insn_peb_access_characteristic_features(const InsnContext& c, FeatureSink out) {
  const kestrel::Instruction& insn = c.i();
  if (insn.mnemonic != ZYDIS_MNEMONIC_PUSH && insn.mnemonic != ZYDIS_MNEMONIC_MOV) return;
  // Only push and mov are checked, by a substring test of the prefix. With fs, a displacement or
  // absolute value of 0x30 matches. With gs, 0x60 as a displacement, scaled-index or absolute
  // value matches. Each matching operand emits once.
  const std::string_view prefix = insn.prefix_name();
  static const Feature PEB_ACCESS = Characteristic("peb access");
  const Address at = AbsoluteVirtualAddress(insn.address);
  if (prefix.find("fs") != std::string_view::npos) {
    for (const Operand& op : insn.ops()) {
      if ((op.kind == OperandKind::DISPLACEMENT && op.disp == 0x30) ||
          (op.kind == OperandKind::ABSOLUTE && op.value == 0x30))
        if (!out(PEB_ACCESS, at)) return;
    }
  } else if (prefix.find("gs") != std::string_view::npos) {
    for (const Operand& op : insn.ops()) {
      if ((op.kind == OperandKind::DISPLACEMENT && op.disp == 0x60) ||
          (op.kind == OperandKind::SCALED_INDEX && op.value == 0x60) ||
          (op.kind == OperandKind::ABSOLUTE && op.value == 0x60))
        if (!out(PEB_ACCESS, at)) return;
    }
  }
}

void extract_insn_cross_section_cflow(const InsnContext& c, FeatureSink out) {
  const kestrel::Instruction& insn = c.i();
  const kestrel::Workspace& ws = c.ws();
  static const Feature CROSS_SECTION_FLOW = Characteristic("cross section flow");
  const Address at = AbsoluteVirtualAddress(insn.address);
  bool stop = false;
  // Each branch with a known target that is not a fall-through is compared by memory map. A target
  // in another map than the instruction emits the feature. Calls through an import slot are
  // skipped. Since for_each_branch cannot be stopped, `stop` skips the remaining branches once the
  // sink refuses.
  for_each_branch(ws, insn, [&](const kestrel::Branch& br) {
    if (stop || !br.has_target || (br.flags & kestrel::BRANCH_FALL_THROUGH)) return;
    if (is_call(insn) && insn.operand_count) {
      const Operand& op = insn.operands[0];
      if ((op.kind == OperandKind::ABSOLUTE || op.kind == OperandKind::RIP_RELATIVE) &&
          c.imports().contains(op.value))
        return;
    }
    const kestrel::MemoryMap* from = ws.map_at(insn.address);
    const kestrel::MemoryMap* to = ws.map_at(br.target);
    if (!from || !to) return;
    if (from != to && !out(CROSS_SECTION_FLOW, at)) stop = true;
  });
}

void extract_insn_segment_access_features(const InsnContext& c, FeatureSink out) {
  const std::string_view prefix = c.i().prefix_name();
  static const Feature FS_ACCESS = Characteristic("fs access");
  static const Feature GS_ACCESS = Characteristic("gs access");
  // The prefix must equal "fs" or "gs" exactly, unlike the substring test of the PEB check.
  if (prefix == "fs") out(FS_ACCESS, AbsoluteVirtualAddress(c.i().address));
  else if (prefix == "gs") out(GS_ACCESS, AbsoluteVirtualAddress(c.i().address));
}

void extract_function_calls_from(const InsnContext& c, FeatureSink out) {
  const kestrel::Instruction& insn = c.i();
  if (!is_call(insn) || insn.operand_count == 0) return;
  const Operand& op = insn.operands[0];
  if (op.kind != OperandKind::ABSOLUTE && op.kind != OperandKind::PC_RELATIVE && op.kind != OperandKind::RIP_RELATIVE)
    return;
  // Both features are placed at the call target, not at the call. A call to the function's own
  // entry also gives "recursive call", but a target of 0 never does.
  const uint64_t target = op.value;
  static const Feature CALLS_FROM = Characteristic("calls from");
  static const Feature RECURSIVE_CALL = Characteristic("recursive call");
  const Address to = AbsoluteVirtualAddress(target);
  if (!out(CALLS_FROM, to)) return;
  if (target != 0 && target == c.function().entry) out(RECURSIVE_CALL, to);
}

void extract_function_indirect_call_characteristic_features(const InsnContext& c, FeatureSink out) {
  const kestrel::Instruction& insn = c.i();
  if (!is_call(insn) || insn.operand_count == 0) return;
  const OperandKind k = insn.operands[0].kind;
  static const Feature INDIRECT_CALL = Characteristic("indirect call");
  // Register, displacement and scaled-index first operands count as indirect. Absolute,
  // RIP-relative and PC-relative ones do not.
  if (k == OperandKind::REGISTER || k == OperandKind::DISPLACEMENT || k == OperandKind::SCALED_INDEX)
    out(INDIRECT_CALL, AbsoluteVirtualAddress(insn.address));
}

// ---------------------------------------------------------------------------------------
// Operands

void extract_op_number_features(const InsnContext& c, int i, FeatureSink out) {
  const kestrel::Instruction& insn = c.i();
  const Operand& op = insn.operands[i];
  if (op.kind != OperandKind::IMMEDIATE && op.kind != OperandKind::ABSOLUTE) return;
  const uint64_t v = op.value;
  const kestrel::Workspace& ws = c.ws();
  // Any value with a readable byte in the workspace is taken as an address and gives no Number.
  if (ws.read_byte(v)) return;  // an address, not a number
  const bool is_add = insn.mnemonic == ZYDIS_MNEMONIC_ADD;
  if (is_add && insn.operand_count && insn.operands[0].kind == OperandKind::REGISTER &&
      is_stack_pointer(ws, insn.operands[0].reg))
    return;  // stack cleanup
  const Address at = AbsoluteVirtualAddress(insn.address);
  if (!out(Number(v), at)) return;
  if (!out(OperandNumber(i, v), at)) return;
  // An add of an immediate from 1 to MAX_STRUCTURE_SIZE−1 also gives Offset features. For example,
  // add eax, 8 gives Number 8, operand Number 8, Offset 8 and operand Offset 8.
  if (is_add && op.kind == OperandKind::IMMEDIATE && v > 0 && v < static_cast<uint64_t>(MAX_STRUCTURE_SIZE)) {
    if (!out(Offset(v), at)) return;
    out(OperandOffset(i, v), at);
  }
}

void extract_op_offset_features(const InsnContext& c, int i, FeatureSink out) {
  const kestrel::Instruction& insn = c.i();
  const Operand& op = insn.operands[i];
  const Address at = AbsoluteVirtualAddress(insn.address);
  if (op.kind == OperandKind::DISPLACEMENT) {
    // Displacements off esp, ebp, rsp or rbp give no features at all.
    if (is_stack_or_frame_register(op.base)) return;
    const int64_t d = op.disp;
    if (!out(Offset(d), at)) return;
    if (!out(OperandOffset(i, d), at)) return;
    // A lea's second operand whose displacement is not a readable address also counts as a number.
    // lea eax, [ecx+0x10] gives Offset 0x10 and Number 0x10.
    if (insn.mnemonic == ZYDIS_MNEMONIC_LEA && i == 1 && !c.ws().read_byte(static_cast<uint64_t>(d))) {
      if (!out(Number(d), at)) return;
      out(OperandNumber(1, d), at);
    }
  } else if (op.kind == OperandKind::SCALED_INDEX) {
    // A scaled-index operand gives its displacement as Offset whatever its base register.
    if (!out(Offset(op.disp), at)) return;
    out(OperandOffset(i, op.disp), at);
  }
}

void extract_op_string_features(const InsnContext& c, int i, FeatureSink out) {
  const Operand& op = c.i().operands[i];
  switch (op.kind) {
    case OperandKind::IMMEDIATE:
    case OperandKind::ABSOLUTE:
    case OperandKind::SCALED_INDEX:
    case OperandKind::RIP_RELATIVE:
      break;
    default:
      return;
  }
  const Address at = AbsoluteVirtualAddress(c.i().address);
  // Strings come from the same cached pointer chain as the Bytes features, so each value's chain
  // is walked once for both.
  for (const Feature& f : data_features(c, op.value).strings)
    if (!out(f, at)) return;
}

void extract_operand_features(const InsnContext& c, FeatureSink out) {
  // Each operand index is passed to every handler in OPERAND_HANDLERS in turn. The loop itself
  // ignores a refusing sink, so each handler checks for that on its own.
  const int n = c.i().operand_count;
  for (int i = 0; i < n; ++i)
    for (OperandHandler h : OPERAND_HANDLERS) h(c, i, out);
}

}  // namespace velk::features::extractors::viv
