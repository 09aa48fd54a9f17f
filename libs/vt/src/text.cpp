// The text a cell reads as: its character and its combining marks.
#include "text.hpp"

namespace vt {

void append_cell_text(std::string& out, const Cell& cell, std::span<const char32_t> marks) {
  append_utf8(out, cell.ch == 0 ? U' ' : cell.ch);
  for (const char32_t m : marks) append_utf8(out, m);
}

}  // namespace vt
