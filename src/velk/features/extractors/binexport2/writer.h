// A BinExport2 message of a program our engine analysed: its functions (flow graphs), basic
// blocks, instructions with their operands as expression trees, the call graph with thunks
// and imports, sections, libraries, string and data references.
//
// Operand trees take the shape disassemblers export for Intel code:
//   register        REGISTER
//   immediate       SIZE_PREFIX "b4" -> IMMEDIATE_INT
//   memory          SIZE_PREFIX "b4" -> DEREFERENCE "[" -> "+" -> (base, "*" -> (index, scale), disp)
//                   (a missing part is left out; "+" with one operand left is the operand; a
//                   negative displacement is its two's complement at the address width; a
//                   fixed address, RIP-relative ones resolved, is an IMMEDIATE_INT)
//   fs:/gs: memory  SIZE_PREFIX -> OPERATOR "fs:" -> DEREFERENCE ...
//   branch target   IMMEDIATE_INT of the target
// A call's targets are its code references; a call through a register that was loaded from
// an import slot (mov esi, [GetTickCount]; call esi) has the slot as its target, as the
// engine's register search finds it.
// Expressions, operands, mnemonics and instructions are stored once each. Vertices and flow
// graphs are in address order; an instruction's address is left out when it follows the
// previous instruction.
#pragma once

#include <string>

#include "kestrel/kestrel.h"
#include "velk/features/extractors/binexport2/binexport2.h"
#include "velk/util/argparse.h"

namespace velk::features::extractors::binexport2 {

// `executable_id` is the SHA-256 of the program's bytes; `name` its file name.
Message write_binexport2(const kestrel::Workspace& ws, const std::string& executable_id, const std::string& name);

// The command line of velk-binexport (its help and manual page come from it): "format"
// (auto, sc32, sc64), then the positionals "input" and "output".
util::argparse::ArgumentParser make_binexport_parser();

}  // namespace velk::features::extractors::binexport2
