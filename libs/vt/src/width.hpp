// Columns a character takes on the grid: 0 (combining, joins the previous
// cell), 1 or 2 (East Asian wide and fullwidth, most emoji).
#pragma once

namespace vt {

int char_width(char32_t cp);

}  // namespace vt
