// Pixel grids turned into pictures: one grid as RGBA or PNG, the frames of a
// baked anim side by side in a strip, and the one preview picture of a
// document that a vision model or a person looks at. Pure functions.
#pragma once

#include "kromet/model.hpp"
#include "kromet/timeline.hpp"

#include <base/result.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace kromet {

struct Background {
  enum class Kind : std::uint8_t { Transparent, Checker, Solid };
  Kind kind = Kind::Transparent;
  std::uint8_t r = 0, g = 0, b = 0;  // Solid only

  static Background transparent() { return {}; }
  static Background checker() { return {Kind::Checker, 0, 0, 0}; }
  static Background solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::Solid, r, g, b}; }
};

struct RenderOptions {
  Background background;
  std::uint32_t scale = 1;   // output pixels per cell side; 0 counts as 1
  std::uint32_t margin = 0;  // cells of background on every side
};

// Rows top to bottom, pixels left to right, 4 bytes each (sRGB, straight
// alpha), no padding.
struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  bool operator==(const RgbaPicture&) const = default;
};

enum class RenderFailure : std::uint8_t {
  TooLarge,   // the picture is past what the PNG writer can take
  PngWriter,  // the writer refused the picture
};
using RenderError = base::Error<RenderFailure>;

inline constexpr std::uint8_t kCheckerEven[4] = {48, 48, 56, 255};
inline constexpr std::uint8_t kCheckerOdd[4] = {68, 68, 78, 255};
inline constexpr std::uint8_t kStripBackdrop[4] = {24, 24, 30, 255};

RgbaPicture render_grid_rgba(const PixelGrid& grid, const Palette& palette, RenderOptions options);
// PNG bytes (truecolour with alpha, 8 bits, no interlace, no colour-profile
// or text chunks), or the writer's error.
[[nodiscard]] base::Result<std::vector<std::uint8_t>, RenderFailure> render_grid_png(const PixelGrid& grid,
                                                                                     const Palette& palette,
                                                                                     RenderOptions options);
[[nodiscard]] base::Result<std::vector<std::uint8_t>, RenderFailure> encode_png(const RgbaPicture& picture);

// Where the slots of a frame strip fall: one slot per entry of the anim's
// play order, `gap` backdrop pixels between slots.
struct FrameStripLayout {
  std::uint64_t slots = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::uint32_t gap = 0;
  std::uint64_t width = 1;
  std::uint32_t height = 1;
};
FrameStripLayout frame_strip_layout(const BakedAnim& anim, RenderOptions options);

// The frames in play order on the backdrop, left to right; a transparent
// frame pixel shows the backdrop.
RgbaPicture render_frame_strip(const BakedAnim& anim, const PixelDocument& doc, RenderOptions options);
// The leftmost `columns` columns of that strip (at most its width),
// rasterising only the frames whose slots start inside them.
RgbaPicture render_frame_strip_columns(const BakedAnim& anim, const PixelDocument& doc, RenderOptions options,
                                       std::uint64_t columns);

// Frame 0 of the anim "idle" (else of the first anim), else the first
// sprite, on a checker with a one-cell margin, scaled to about 512 pixels.
// Absent when there is nothing to show or the PNG cannot be written.
std::optional<std::vector<std::uint8_t>> sprite_preview_png(const PixelDocument& doc);
std::uint32_t preview_scale(std::uint16_t width, std::uint16_t height);

}  // namespace kromet
