// UTF-8 encoding of cell text for the text-reading interfaces.
#pragma once

#include <span>
#include <string>

#include "vt/cell.hpp"

namespace vt {

void append_utf8(std::string& out, char32_t cp);
// The cell's character (space for an empty cell) and its marks.
void append_cell_text(std::string& out, const Cell& cell, std::span<const char32_t> marks);

}  // namespace vt
