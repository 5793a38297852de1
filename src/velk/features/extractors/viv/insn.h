// Instruction features of the code-analysis backend: APIs (through import slots, thunk
// chains, end-branch stubs, ELF symbols, library functions and registers resolved by the
// indirect-call search), bytes and strings reached through pointer chains, numbers,
// structure offsets and operand features, mnemonics, and the characteristics nzxor,
// call $+5, peb access, fs/gs access, cross section flow, calls from, recursive call and
// indirect call. The handlers run in INSTRUCTION_HANDLERS order; the operand handlers run
// for each operand in OPERAND_HANDLERS order.
#pragma once

#include <array>
#include <cstdint>

#include "velk/features/extractors/viv/helpers.h"

namespace velk::features::extractors::viv {

// Distance from a block's start or end within which an XOR with the stack or frame
// pointer is taken for security-cookie code.
inline constexpr uint64_t SECURITY_COOKIE_BYTES_DELTA = 64;

void extract_insn_api_features(const InsnContext& c, FeatureSink out);
void extract_insn_bytes_features(const InsnContext& c, FeatureSink out);
void extract_insn_nzxor_characteristic_features(const InsnContext& c, FeatureSink out);
void extract_insn_mnemonic_features(const InsnContext& c, FeatureSink out);
void extract_insn_obfs_call_plus_5_characteristic_features(const InsnContext& c, FeatureSink out);
void extract_insn_peb_access_characteristic_features(const InsnContext& c, FeatureSink out);
void extract_insn_cross_section_cflow(const InsnContext& c, FeatureSink out);
void extract_insn_segment_access_features(const InsnContext& c, FeatureSink out);
void extract_function_calls_from(const InsnContext& c, FeatureSink out);
void extract_function_indirect_call_characteristic_features(const InsnContext& c, FeatureSink out);
void extract_operand_features(const InsnContext& c, FeatureSink out);

// Operand handlers (operand index i).
void extract_op_number_features(const InsnContext& c, int i, FeatureSink out);
void extract_op_offset_features(const InsnContext& c, int i, FeatureSink out);
void extract_op_string_features(const InsnContext& c, int i, FeatureSink out);

// Whether an XOR at the instruction is security-cookie code: its second operand is not a
// general register other than the stack and frame pointers, and it sits near the start of
// the entry block or near the end of a block that returns.
bool is_security_cookie(const InsnContext& c);

using InsnHandler = void (*)(const InsnContext&, FeatureSink);
inline constexpr std::array<InsnHandler, 11> INSTRUCTION_HANDLERS = {
    extract_insn_api_features,
    extract_insn_bytes_features,
    extract_insn_nzxor_characteristic_features,
    extract_insn_mnemonic_features,
    extract_insn_obfs_call_plus_5_characteristic_features,
    extract_insn_peb_access_characteristic_features,
    extract_insn_cross_section_cflow,
    extract_insn_segment_access_features,
    extract_function_calls_from,
    extract_function_indirect_call_characteristic_features,
    extract_operand_features,
};

using OperandHandler = void (*)(const InsnContext&, int, FeatureSink);
inline constexpr std::array<OperandHandler, 3> OPERAND_HANDLERS = {
    extract_op_number_features, extract_op_offset_features, extract_op_string_features};

}  // namespace velk::features::extractors::viv
