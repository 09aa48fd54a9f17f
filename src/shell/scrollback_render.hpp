// Rendering a terminal model's last lines into spill text: UTF-8 with SGR
// sequences for colours and attributes, wrapped rows joined back into one
// line, cut to the newest 4 MiB at a line boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <vt/cell.hpp>
#include <vt/terminal.hpp>

namespace tolvane {

// Appends the SGR parameters of `color` (each starting with ";"): the 16
// palette colours as 30-37/90-97 (40-47/100-107 for the background), indexed
// colours as 38;5;n, direct ones as 38;2;r;g;b; default and other theme
// colours add nothing.
void push_sgr_color(std::string& out, const vt::Color& color, bool foreground);

// The newest `line_limit` rows up to the last non-blank one, screen and
// history together, as spill text; empty when every row is blank or the
// limit is 0. Longer than kSpillTextLimit, it keeps the newest complete
// lines behind a reset (see cap_spill_text).
std::string render_scrollback(const vt::Terminal& terminal, std::size_t line_limit);

// The size cap on its own: a text of at most kSpillTextLimit bytes is
// returned as it is; a longer one loses everything up to the first CR LF in
// its final kSpillTextLimit bytes and gains a leading ESC [0m (the text
// becomes ESC [0m alone when that window holds no CR LF).
std::string cap_spill_text(std::string text);

}  // namespace tolvane
