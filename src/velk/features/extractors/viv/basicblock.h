// Basic-block features of the code-analysis backend: the block itself, "tight loop" (a
// conditional branch back to the block's start) and "stack string" (more than
// MIN_STACKSTRING_LEN printable characters moved to the stack as immediates). The handlers
// run in BASIC_BLOCK_HANDLERS order.
#pragma once

#include <array>
#include <cstdint>

#include "velk/features/extractors/viv/helpers.h"

namespace velk::features::extractors::viv {

void extract_bb_basic_block(const BlockContext& c, FeatureSink out);
void extract_bb_tight_loop(const BlockContext& c, FeatureSink out);
void extract_stackstring(const BlockContext& c, FeatureSink out);

// The number of printable characters an immediate of `size` bytes holds: size when its
// little-endian bytes are all printable ASCII, size / 2 when they are UTF-16LE of
// printable ASCII, else 0.
size_t get_printable_len(uint64_t value, unsigned size);
// Whether the instruction moves an immediate into a stack slot (ebp/esp/rbp/rsp-based).
bool is_mov_imm_to_stack(const kestrel::Instruction& insn);

using BasicBlockHandler = void (*)(const BlockContext&, FeatureSink);
inline constexpr std::array<BasicBlockHandler, 3> BASIC_BLOCK_HANDLERS = {
    extract_bb_basic_block, extract_bb_tight_loop, extract_stackstring};

}  // namespace velk::features::extractors::viv
