// A vesk's drawing surface: premultiplied RGBA8 pixels that the guest paints
// immediately through the `host` imports, a copy of the pixels as the tile
// last saw them, and the box of everything touched since, so that each frame
// hands over only the rectangle that really changed, in straight RGBA8.
// Used only on the instance's own thread; nothing here reports an error:
// bad numbers and draws outside the surface are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "text/glyph_cache.hpp"

namespace vesk {

// A colour as the guest set it: straight r, g, b bytes and an alpha in [0, 1].
struct CanvasColour {
  float alpha = 1.0F;
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const CanvasColour&, const CanvasColour&) = default;
};

// A pixel rectangle, half-open: [x0, x1) x [y0, y1).
struct PixelBox {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

// What a frame hands to the tile: a rectangle of straight RGBA8 pixels,
// rows top to bottom.
struct FramePatch {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// One element of a subpath: a straight line to (x, y), or a whole circle
// (made only by the circle operations, as its subpath's single element).
struct PathElement {
  enum class Kind : uint8_t { Line, Circle };
  Kind kind = Kind::Line;
  double x = 0, y = 0;  // the line's end, or the circle's centre
  double radius = 0;    // circles only
};

struct Subpath {
  std::vector<PathElement> elements;
  double start_x = 0, start_y = 0;
  bool closed = false;
};

// The largest a canvas side may be, and the most points a path takes.
inline constexpr uint32_t canvas_max_side = 4096;
inline constexpr uint64_t path_point_cap = 65535;  // a path takes no point once past this
// Every coordinate the canvas stores is clamped to +-this, so that sums of
// coordinates stay finite and the clipping stays exact enough.
inline constexpr double coordinate_limit = 1e15;

struct Canvas {
  std::vector<uint8_t> pixels;  // premultiplied RGBA8, width x height x 4
  uint32_t width = 1, height = 1;
  std::vector<uint8_t> shown;  // the pixels as of the last hand-over
  std::vector<Subpath> path;
  uint64_t path_points = 0;
  std::vector<float> coverage_scratch;  // the rasteriser's reusable accumulator
  GlyphCache glyph_cache;
  CanvasColour fill_colour;
  CanvasColour stroke_colour;
  std::optional<PixelBox> dirty;
  float line_width = 1.0F;  // always in (0, 4096]
  float font_size = 10.0F;  // always in [0, 10000]
};

// A new canvas; each side 0 becomes 1 and anything above 4096 becomes 4096.
// Every pixel opaque black, colours opaque black, nothing dirty.
Canvas canvas_new(uint32_t width, uint32_t height);

// A guest colour component (nominally 0 to 1) as a byte: c x 255 truncated,
// wrapped into a signed 32-bit integer and clamped to 0..255; not finite: 0.
uint8_t colour_byte(double component);

// The setters the drawing imports reach. A non-finite alpha changes nothing;
// a width must be positive and finite (capped at 4096); a font size finite
// and not negative (capped at 10000).
void canvas_set_fill(Canvas& canvas, double r, double g, double b, double a);
void canvas_set_stroke(Canvas& canvas, double r, double g, double b, double a);
void canvas_set_line_width(Canvas& canvas, double width);
void canvas_set_font(Canvas& canvas, double size);

// Every pixel becomes the opaque colour, which also becomes the fill colour.
void canvas_clear(Canvas& canvas, double r, double g, double b);
// Fills the rectangle (negative sizes allowed) in the fill colour,
// anti-aliased, source-over.
void canvas_fill_rect(Canvas& canvas, double x, double y, double w, double h);

// The smallest rectangle whose pixels differ from the last hand-over,
// straight RGBA8; none when nothing changed. Resets the dirty box.
std::optional<FramePatch> canvas_take_patch(Canvas& canvas);
// The whole canvas at (0, 0), straight RGBA8; changes neither the dirty box
// nor the tile's copy.
FramePatch canvas_snapshot(const Canvas& canvas);

// Widens the dirty box by `box` clamped to the canvas (an empty box adds
// nothing).
void canvas_mark_dirty(Canvas& canvas, PixelBox box);
// The dirty-box rule of fills and strokes: floor(min - margin) to
// ceil(max + margin) on each axis, clamped to the canvas, then marked.
void canvas_mark_dirty_bounds(Canvas& canvas, double min_x, double min_y, double max_x, double max_y, double margin);

// Appends premultiplied RGBA8 pixels to `out` as straight RGBA8 (a trailing
// part shorter than a pixel is ignored).
void unpremultiply_rgba(const uint8_t* pixels, size_t bytes, std::vector<uint8_t>& out);

// The current path. Points arrive as guest numbers: non-finite ones are
// ignored, others clamped to +-10^15; past 65,535 points nothing is added
// until `canvas_begin_path`.
void canvas_begin_path(Canvas& canvas);
void canvas_move_to(Canvas& canvas, double x, double y);
void canvas_line_to(Canvas& canvas, double x, double y);
void canvas_close_path(Canvas& canvas);
// Empties the path, then makes it one circle when the centre is finite and
// the radius finite and not negative; answers whether it did.
bool canvas_circle_path(Canvas& canvas, double x, double y, double radius);
// Fill and stroke the current path (which stays as it was).
void canvas_fill_path(Canvas& canvas);
void canvas_stroke_path(Canvas& canvas);
// Strokes the given subpaths in the stroke colour and line width.
void canvas_stroke_subpaths(Canvas& canvas, const std::vector<Subpath>& subpaths);
// Strokes a rectangle's outline (a single line when one size is 0); the
// current path is not touched.
void canvas_stroke_rect(Canvas& canvas, double x, double y, double w, double h);

}  // namespace vesk
