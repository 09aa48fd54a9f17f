// A loaded picture drawn onto premultiplied RGBA8 pixels: a source
// rectangle scaled bilinearly into a destination rectangle, the edge
// pixels given their partial coverage, blended source-over. No transform,
// no clip but the surface's own bounds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "images/service.hpp"

namespace vesk {

struct Canvas;

// The pixels a draw touched: [x0, x1) × [y0, y1).
struct DrawnBox {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const DrawnBox&, const DrawnBox&) = default;
};

// The premultiplied texel at (column, row), each clamped into its range,
// as four single-precision numbers on the scale 0 to 255.
std::array<float, 4> fetch_texel(const DecodedImage& image, int64_t column, int64_t row, int64_t cx0, int64_t cx1,
                                 int64_t cy0, int64_t cy1);

// Draws the source rectangle (sx, sy, sw, sh) of `image`, in picture
// pixels, into (dx, dy, dw, dh) of the surface, in surface pixels. The
// touched box (even where every pixel was skipped), or nothing when the
// call could not draw.
std::optional<DrawnBox> draw_image_pixels(uint8_t* pixels, uint32_t width, uint32_t height, const DecodedImage& image,
                                          double sx, double sy, double sw, double sh, double dx, double dy, double dw,
                                          double dh);

// The same onto a vesk's canvas, whose dirty box grows by the touched box
// (whether or not any pixel changed); a call that cannot draw leaves the
// canvas as it was, dirty box included.
void draw_image(Canvas& canvas, const DecodedImage& image, double sx, double sy, double sw, double sh, double dx, double dy,
                double dw, double dh);

}  // namespace vesk
