// Function-scope features of the code-analysis backend: names from the ELF symbol table,
// "calls to" at every calling site, and "loop" when the function's flow graph has a cycle
// through at least two nodes. The handlers run in FUNCTION_HANDLERS order.
#pragma once

#include <array>
#include <vector>

#include "velk/features/extractors/loops.h"
#include "velk/features/extractors/viv/helpers.h"

namespace velk::features::extractors::viv {

void extract_function_symtab_names(const FunctionContext& c, FeatureSink out);
void extract_function_calls_to(const FunctionContext& c, FeatureSink out);
void extract_function_loop(const FunctionContext& c, FeatureSink out);

// The flow edges "loop" looks at: for the last instruction of every non-empty block, each
// branch with a known target that is conditional, a fall-through or a jump-table entry,
// or any branch of a jmp. Last instructions found in `known` (in block order) are not
// decoded again.
std::vector<Edge> function_flow_edges(const kestrel::Workspace& ws, const kestrel::Function& f,
                                      std::span<const BlockLastInsn> known = {});

using FunctionHandler = void (*)(const FunctionContext&, FeatureSink);
inline constexpr std::array<FunctionHandler, 3> FUNCTION_HANDLERS = {
    extract_function_symtab_names, extract_function_calls_to, extract_function_loop};

}  // namespace velk::features::extractors::viv
