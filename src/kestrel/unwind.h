// Function starts from DWARF call-frame tables (.eh_frame): every function the compiler
// described for unwinding has a frame description entry whose first address is the
// function's start.
#pragma once

#include "kestrel/workspace.h"

namespace kestrel {

// Reads the .eh_frame table mapped at [start, start + size) and adds a function hint
// (Hint::UNWIND) for each entry that starts in executable memory. Malformed entries end
// the walk; nothing is thrown.
void add_eh_frame_functions(Workspace& ws, Addr start, uint64_t size);

}  // namespace kestrel
