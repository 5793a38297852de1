// The verbose report (-v): the full metadata of the run and, for every capability rule,
// its namespace, description, scope and the locations where it matched. Its address forms,
// call layout and metadata block are shared with the very verbose report.
#pragma once

#include <string>

#include "velk/engine.h"
#include "velk/render/result_document.h"
#include "velk/render/utils.h"

namespace velk::render::verbose {

std::string render(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches);
// The report for standard output; render_to writes into a console.
std::string render_verbose(const ResultDocument& doc);
void render_to(const ResultDocument& doc, Console& console);

// The metadata block of the document's flavor.
void render_meta(Console& console, const ResultDocument& doc);
void render_static_meta(Console& console, const Metadata& meta);
void render_dynamic_meta(Console& console, const Metadata& meta);
void render_rules(Console& console, const ResultDocument& doc);

// "0x401000", "base address+0x10", "file+0x10", "token(0x6000001)", "token(0x6000001)+0x2",
// "process{pid:4}", "process{pid:4,tid:8}", "process{pid:4,tid:8,call:15}", "global".
std::string format_address(const FrozenAddress& address);

// The process name of a process, thread or call address in the layout. Throws ValueError
// "name not found for process" when the layout does not hold the process.
std::string get_process_name(const DynamicLayout& layout, const FrozenAddress& address);
// The text of a call. Throws ValueError "name not found for call".
std::string get_call_name(const DynamicLayout& layout, const FrozenAddress& address);

// "a.exe{pid:4}". A process the layout does not name (one without matched calls is left
// out of it) is called "process", so the text is then that of format_address.
Text render_process(const DynamicLayout& layout, const FrozenAddress& address);
// "a.exe{pid:4,tid:8}", named like render_process.
Text render_thread(const DynamicLayout& layout, const FrozenAddress& address);
// "a.exe{pid:4,tid:8,call:15}", then on the following lines, dimmed, the call's name laid
// out one argument a line (see call_lines). Throws for a call the layout does not hold.
Text render_call(const DynamicLayout& layout, const FrozenAddress& address);
// "CreateFileW(a, b) -> 1" as "CreateFileW(", "  a,", "  b,", ") -> 1".
std::vector<std::string> call_lines(std::string_view name);

}  // namespace velk::render::verbose
