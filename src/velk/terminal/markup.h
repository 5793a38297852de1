// Styled terminal text without a console: style names ("bold red", "dim", "on blue",
// "#ff8800"), bracket markup ("[bold]x[/bold]", "[cyan]y[/]", "\[" for a literal bracket)
// rendered either to ANSI SGR sequences or to plain text, removal of escape sequences, and
// the display width of text (columns on a terminal, escape sequences excluded).
//
// Markup is only read where it is well-formed: a bracket whose contents are not a known
// style (for example "[0x401000]") is printed as written, so stray brackets in messages do
// not disappear. Text from outside (paths, rule names) should still go through
// escape_markup, because "[red]" in a file name is a valid tag.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velk::terminal {

inline constexpr std::string_view ANSI_RESET = "\x1b[0m";

// The SGR parameters of a style ("bold red" gives "1;31"), or nullopt when a word of it is
// not a style. Words: bold/b, dim/d, italic/i, underline/u, blink, reverse/r, strike/s,
// conceal; colours black, red, green, yellow, blue, magenta, cyan, white, their bright_
// variants, grey/gray, default, "#rrggbb" and "color(N)" (0-255); "on <colour>" sets the
// background. An empty style gives an empty parameter list.
std::optional<std::string> parse_style(std::string_view style);

// The escape sequence that switches to a style ("\x1b[1;31m"); empty for an empty or
// unknown style.
std::string style_code(std::string_view style);

// Text in a style, reset afterwards; the text unchanged when color is false. The text is
// not read as markup.
std::string styled(std::string_view text, std::string_view style, bool color);

// Renders bracket markup: tags become escape sequences when color is true and disappear
// when it is false. "[/]" closes the last open tag, "[/x]" the last tag "x". A run of
// backslashes before "[" is halved, and an odd run makes the bracket literal.
std::string render_markup(std::string_view markup, bool color);

// Makes text print as written when rendered as markup.
std::string escape_markup(std::string_view text);

// Removes ANSI escape sequences (CSI such as colours and cursor moves, OSC such as
// hyperlinks and titles, and two-byte escapes).
std::string strip_ansi(std::string_view text);

// Columns the text occupies on a terminal: escape sequences take none, wide (East Asian)
// characters two, combining marks none; bytes that are not UTF-8 count one each.
size_t cell_width(std::string_view text);

// The longest prefix of the text that fits in `width` columns, escape sequences kept; a
// reset is appended when the text held any escape sequence so a cut style does not leak.
std::string truncate_cells(std::string_view text, size_t width);

}  // namespace velk::terminal
