// Shape lines: one line of a `draw` block read and rasterised onto a grid.
#pragma once

#include "kromet/model.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace kromet {

struct DrawError {
  std::string message;
  std::string hint;
  IssueKind kind = IssueKind::E205;  // E105 for a key the palette lacks
  bool operator==(const DrawError&) const = default;
};

// One of dot, rect, line, poly, stamp, shade, circle, mirror, ellipse,
// outline, ASCII case-insensitive.
bool is_shape_word(std::string_view word);

// Draws one shape line onto the grid. On success the grid holds the shape
// and the result is the number of cells it changed; on failure the grid is
// untouched and the error says what to write instead.
std::variant<std::uint64_t, DrawError> apply_shape_line(PixelGrid& grid, std::string_view line,
                                                        const Palette& palette);

}  // namespace kromet
