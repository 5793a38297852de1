// kestrel: velk's code-analysis engine for x86 and amd64, built on Zydis.
//
// Include this header to use the engine. It loads a program (PE image, ELF executable or
// shared object, raw i386 or amd64 code) into a Workspace, analyses it (functions, basic
// blocks, instructions, branches, jump tables, cross references, thunks, functions that
// never return) and answers questions about it. It knows nothing of rules or features.
//
//   auto ws = kestrel::load_file(path, kestrel::InputKind::AUTO);   // or load(bytes, kind)
//   ws->analyze();
//   for (const kestrel::Function& f : ws->functions())
//     for (const kestrel::BasicBlock* b : ws->blocks(f))
//       for (const kestrel::Instruction& insn : ws->instructions(*b)) ...
//
// Operations a feature extractor needs, and where they are:
//
// | operation                                        | kestrel                                        |
// |--------------------------------------------------|------------------------------------------------|
// | load PE / ELF / raw i386 ("sc32") / amd64 ("sc64")| load(), load_file(), load_pe/elf/raw()         |
// | broken file                                      | throws CorruptFile (a velk::ValueError)        |
// | file format, architecture name                   | format_name(ws.format()), arch_name(ws.arch()) |
// | image base of the loaded file                    | Workspace::image_base(), file().image_base     |
// | forwarded exports (relative address, raw text)   | file().forwarded_exports                       |
// | free map of workspace-wide cached values         | Workspace::cache()                             |
// | parsed headers (PE image base; ELF endianness,   | file().image_base; file().big_endian, bits,    |
// |   bit size, section headers, bytes at an offset) |   sections; file_bytes()                       |
// | list of function start addresses                 | function_starts(), functions()                 |
// | a function's basic blocks (entry block first)    | blocks(function)                               |
// | a block's start, size, instructions in order     | BasicBlock::start/size, instructions(block)    |
// | function metadata "Thunk"                        | is_thunk(), Function::thunk_import             |
// | code references to / from an address            | xrefs_to(a, XrefType::CODE), xrefs_from(a),    |
// |                                                  |   first_code_xref_from(a)                      |
// | imports (slot, "module.symbol"; ordinals ordN)   | imports(): Import::slot, Import::name          |
// | exports (address, name); segments (start, name) | exports(); memory().segments()                 |
// | library function recognition (FLIRT seam)        | set_library_function(), is_library_function(),|
// |                                                  |   library_name()                               |
// | function name                                    | name_at(), Function::name                      |
// | mnemonic (lower case)                            | Instruction::mnemonic_text()                   |
// | operands with kinds register / immediate /       | Instruction::ops(): Operand::kind (REGISTER,   |
// |   absolute memory / base+displacement / scaled   |   IMMEDIATE, ABSOLUTE, DISPLACEMENT,           |
// |   index / PC-relative / RIP-relative             |   SCALED_INDEX, PC_RELATIVE, RIP_RELATIVE)     |
// | branches with flags (conditional, fall-through,  | Workspace::branches(insn) (jump tables         |
// |   jump table, procedure call, dereference, arch) |   resolved), Instruction::branches() (static)  |
// | prefix name (segment override "fs", "gs")        | Instruction::prefix_name()                     |
// | is-return                                        | Instruction::is_return()                       |
// | location ending just before an address           | location_before(a): Location                   |
// | decode the instruction at an address             | decode(a)                                      |
// | valid pointer; readable byte; pointer read       | is_valid_pointer(), read_byte(), read_pointer()|
// | bytes from the map containing an address         | read_bytes(a, n) (cut at the map's end)        |
// | segment / memory map containing an address       | segment_at(a), map_at(a); memory().maps()      |
// | looks like ASCII / UTF-16; detected lengths      | memory().looks_like_ascii/utf16(),             |
// |                                                  |   ascii_string_length(), utf16_string_length() |
// | save the analysed workspace                      | save(), saved_path_for(), load_saved()         |
//
// Branch flags are BranchFlag bits; a call or jump through a memory slot has a code
// reference to the slot (BRANCH_DEREFERENCE). Fall-through is never a reference.
#pragma once

#include "kestrel/insn.h"
#include "kestrel/loader.h"
#include "kestrel/memory.h"
#include "kestrel/types.h"
#include "kestrel/workspace.h"
