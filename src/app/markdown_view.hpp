// Drawing inline markdown and code blocks: one line of styled runs laid out
// as a row that wraps at the available width, and a block of code in a
// framed panel. UI thread only, inside a frame.
#pragma once

#include "color.hpp"

#include <string_view>

namespace tolvane::app {

// Tokenizes the line and draws its runs in the caller's colour and size;
// activating a link opens its address in the browser.
void markdown_inline(std::string_view line, Color color, float size);

// Draws the code (without its trailing line feeds) in a framed panel, then
// the space after it.
void code_block(std::string_view code, float size);

}  // namespace tolvane::app
