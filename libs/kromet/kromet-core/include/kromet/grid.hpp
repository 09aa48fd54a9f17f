// Whole-grid operations (flip, rotate, shift, outline, resize), the masked
// painter behind shape lines, and the text views of a grid.
#pragma once

#include "kromet/model.hpp"
#include "kromet/palette.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kromet {

PixelGrid flip_grid(const PixelGrid& grid, std::uint8_t axis);  // 0 h, 1 v, 2 both
PixelGrid rotate_grid(const PixelGrid& grid, std::uint8_t turn);  // 0 = 90, 1 = 180, 2 = 270, clockwise
PixelGrid shift_grid(const PixelGrid& grid, std::int32_t dx, std::int32_t dy);
PixelGrid outline_grid(const PixelGrid& grid, std::uint8_t color);
PixelGrid resize_grid(const PixelGrid& grid, std::uint16_t width, std::uint16_t height);
// Distinct drawn values in ascending order.
std::vector<std::uint8_t> colors_used(const PixelGrid& grid);
// One text per row: `.`, the key, or `?` for an index the palette lacks.
std::vector<std::string> grid_rows_text(const PixelGrid& grid, const Palette& palette);

// Row and column numbers around the rows, for review prompts.
std::string grid_text_with_ruler(const PixelGrid& grid, const Palette& palette);

// Which colour a cell shows, for the renderer. Borrows both.
class GridColorSource {
 public:
  GridColorSource(const PixelGrid& grid, const Palette& palette) : grid_(grid), palette_(palette) {}
  CanvasSizeU16 size() const { return {grid_.width, grid_.height}; }
  std::optional<Rgb> color_at(std::int32_t x, std::int32_t y) const;

 private:
  const PixelGrid& grid_;
  const Palette& palette_;
};

struct PaintMask {
  enum class Kind : std::uint8_t { Any, Drawn, Empty, Keys };
  Kind kind = Kind::Any;
  std::vector<std::uint8_t> keys;  // palette indices for Keys
};

// Paints through a mask tested against the grid as it was when the painter
// was made, so one shape cannot change what its own mask allows.
struct MaskedPainter {
  PixelGrid& target;
  PixelGrid snapshot;
  PaintMask mask;
  std::uint64_t changed = 0;
};

MaskedPainter masked_painter_new(PixelGrid& target, PaintMask mask);
void masked_paint(MaskedPainter& painter, std::int32_t x, std::int32_t y, std::uint8_t color);

}  // namespace kromet
