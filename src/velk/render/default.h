// The default report: a table of the sample, then the ATT&CK techniques, MAEC values, MBC
// behaviours and capabilities found, each as a table. Works only from the result document.
#pragma once

#include <string>
#include <unordered_set>

#include "velk/engine.h"
#include "velk/render/result_document.h"
#include "velk/render/utils.h"

namespace velk::render::default_ {

// Builds the document and renders it.
std::string render(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches);
// The report for standard output (Console::for_stdout); render_to writes into a console.
std::string render_default(const ResultDocument& doc);
void render_to(const ResultDocument& doc, Console& console);

void render_meta(const ResultDocument& doc, Console& console);
void render_attack(const ResultDocument& doc, Console& console);
void render_maec(const ResultDocument& doc, Console& console);
// Throws ValueError "unexpected MBC prefix" for an identifier that does not begin with B,
// C, E, F or T.
void render_mbc(const ResultDocument& doc, Console& console);
void render_capabilities(const ResultDocument& doc, Console& console);

// The names (rules and namespaces) that capability rules referenced in successful parts of
// their match trees.
std::unordered_set<std::string> find_subrule_matches(const ResultDocument& doc);

}  // namespace velk::render::default_
