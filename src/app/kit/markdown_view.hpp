// Drawing inline markdown and code blocks: one line of styled runs laid out
// as a row that wraps at the available width, and a block of code in a
// framed panel. UI thread only, inside a frame.
#pragma once

#include "base/color.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::app {

// Tokenizes the line and draws its runs in the caller's colour and size;
// activating a link opens its address in the browser.
void markdown_inline(std::string_view line, Color color, float size);

// Draws the code (without its trailing line feeds) in a framed panel, then
// the space after it.
void code_block(std::string_view code, float size);

// One line of a block quote: 8 points in, a cyan bar "┃", then the line's
// runs in the muted colour.
void draw_quote_line(std::string_view text, float size);

// One list item: indented depth × 14 + 8 points, the marker ("{n}." when
// numbered, else "•") in magenta, 4 points, then the runs in the bright
// colour.
void draw_list_item(unsigned depth, std::optional<std::uint32_t> number, std::string_view text, float size);

// One line of a code block: without its trailing white space, in cyan,
// never wrapped.
void draw_code_line(std::string_view text);

}  // namespace tolvane::app
