// UTF-8 encoding of cell text for the text-reading interfaces.
#pragma once

#include <span>
#include <string>

#include "vt/cell.hpp"
#include "vt/utf8.hpp"

namespace vt {

// The cell's character (space for an empty cell) and its marks.
void append_cell_text(std::string& out, const Cell& cell, std::span<const char32_t> marks);

}  // namespace vt
