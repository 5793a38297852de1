// Addresses the program prints to point users at its documentation: the help epilog, the
// rule-loading and signature errors, and the unexpected-error message. Kept in one place so
// that a release can point them elsewhere by changing this file only.
#pragma once

#include <string_view>

namespace velk::settings {

// The project's home; every other address below lies under it.
inline constexpr std::string_view PROJECT_URL = "https://velk.example";
// Where the default rule set (the embedded rules) is published and can be downloaded.
inline constexpr std::string_view RULES_URL = "https://velk.example/rules";
// The rule format and rule set documentation.
inline constexpr std::string_view RULE_DOCS_URL = "https://velk.example/docs/rules";
// How to install the library-function signatures.
inline constexpr std::string_view SIGNATURES_DOCS_URL = "https://velk.example/docs/installation#signatures";
// The issue tracker.
inline constexpr std::string_view ISSUES_URL = "https://velk.example/issues";
// The web viewer that loads a JSON result document (-j).
inline constexpr std::string_view WEB_VIEWER_URL = "https://velk.example/viewer";

}  // namespace velk::settings
