// The canvas record, its colours, clear, rectangles, the dirty box and the
// frame hand-over (see canvas.hpp).
#include "canvas/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "canvas/path.hpp"
#include "canvas/raster.hpp"

namespace vesk {
namespace {

// Holds a canvas as two premultiplied RGBA copies: pixels, which drawing changes, and shown, which
// is what was last handed over. Drawing also grows a dirty box, and canvas_take_patch compares the
// copies inside it, so a change outside the box isn't noticed. The patch is the smallest rectangle
// around the real differences, and shown is brought up to date with it. Coordinates and colours
// arrive as doubles and are tested or clamped before they are narrowed.
uint32_t side(uint32_t n) { return std::clamp<uint32_t>(n, 1, canvas_max_side); }

void set_colour(CanvasColour& colour, double r, double g, double b, double a) {
  // An alpha that isn't finite leaves the whole colour as it was, while such a component merely
  // becomes 0 in colour_byte.
  if (!std::isfinite(a)) return;
  colour = CanvasColour{static_cast<float>(std::clamp(a, 0.0, 1.0)), colour_byte(r), colour_byte(g), colour_byte(b)};
}

// The first byte at which a and b differ, or n; eight bytes at a time.
size_t first_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  // The words are only tested for equality, so byte order doesn't matter, and memcpy allows any
  // alignment. The byte loop then finds the exact place inside the differing word, or checks the
  // tail.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return i;
  return n;
}

// One past the last byte at which a and b differ, or 0.
size_t last_difference_end(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = n;
  for (; i >= 8; i -= 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a + i - 8, 8);
    std::memcpy(&y, b + i - 8, 8);
    if (x != y) break;
  }
  for (; i > 0; --i)
    if (a[i - 1] != b[i - 1]) return i;
  return 0;
}

}  // namespace

Canvas canvas_new(uint32_t width, uint32_t height) {
  Canvas canvas;
  canvas.width = side(width);
  canvas.height = side(height);
  // Widened before multiplying, so the product isn't computed in 32 bits.
  const size_t bytes = static_cast<size_t>(canvas.width) * canvas.height * 4;
  canvas.pixels.assign(bytes, 0);
  for (size_t i = 3; i < bytes; i += 4) canvas.pixels[i] = 255;
  // Both copies start as the same opaque black, so the first patch holds only what was drawn
  // since.
  canvas.shown = canvas.pixels;
  return canvas;
}

uint8_t colour_byte(double component) {
  const double product = component * 255.0;
  if (!std::isfinite(product)) return 0;
  // Truncated and wrapped into 32 bits the way the guest's numbers are,
  // through fmod: never an out-of-range conversion.
  double wrapped = std::fmod(std::trunc(product), 4294967296.0);
  // These two steps mimic a signed 32-bit integer: 4294967396 has become 100, while 3000000000
  // turns into -1294967296 and is clamped to 0. Ordinary values pass through: a component of 0.5
  // gives 127.5, truncated to 127.
  if (wrapped < 0) wrapped += 4294967296.0;
  if (wrapped >= 2147483648.0) wrapped -= 4294967296.0;
  return static_cast<uint8_t>(std::clamp(wrapped, 0.0, 255.0));
}

void canvas_set_fill(Canvas& canvas, double r, double g, double b, double a) { set_colour(canvas.fill_colour, r, g, b, a); }
void canvas_set_stroke(Canvas& canvas, double r, double g, double b, double a) {
  set_colour(canvas.stroke_colour, r, g, b, a);
}

void canvas_set_line_width(Canvas& canvas, double width) {
  if (!std::isfinite(width) || width <= 0) return;
  canvas.line_width = static_cast<float>(std::min(width, 4096.0));
  // A tiny positive double such as 1e-60 becomes 0 as a float; the smallest float keeps the width
  // above zero.
  if (!(canvas.line_width > 0)) canvas.line_width = std::numeric_limits<float>::denorm_min();
}

void canvas_set_font(Canvas& canvas, double size) {
  if (!std::isfinite(size) || size < 0) return;
  canvas.font_size = static_cast<float>(std::min(size, 10000.0));
}

void canvas_clear(Canvas& canvas, double r, double g, double b) {
  const CanvasColour colour{1.0F, colour_byte(r), colour_byte(g), colour_byte(b)};
  // Clearing also replaces the fill colour, so later fills use the clear colour until another is
  // set.
  canvas.fill_colour = colour;
  const uint8_t px[4] = {colour.r, colour.g, colour.b, 255};
  uint32_t word = 0;
  std::memcpy(&word, px, 4);
  const size_t count = canvas.pixels.size() / 4;
  uint8_t* out = canvas.pixels.data();
  for (size_t i = 0; i < count; ++i) std::memcpy(out + i * 4, &word, 4);
  canvas.dirty = PixelBox{0, 0, canvas.width, canvas.height};
}

void canvas_fill_rect(Canvas& canvas, double x, double y, double w, double h) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) || w == 0 || h == 0) return;
  if (!(canvas.fill_colour.alpha > 0)) return;
  // Sorting the edges makes negative sizes work, and clamping to one pixel outside the canvas
  // keeps the floats small, even if x + w overflowed to infinity. On a canvas 100 wide, x = 50 and
  // w = -80 give the edges -1 and 50.
  const double lx = std::max(std::min(x, x + w), -1.0), hx = std::min(std::max(x, x + w), canvas.width + 1.0);
  const double ly = std::max(std::min(y, y + h), -1.0), hy = std::min(std::max(y, y + h), canvas.height + 1.0);
  if (!(hx > lx) || !(hy > ly)) return;
  const auto fx0 = static_cast<float>(lx), fy0 = static_cast<float>(ly);
  const auto fx1 = static_cast<float>(hx), fy1 = static_cast<float>(hy);
  PathBuilder builder;
  builder.move_to({fx0, fy0});
  builder.line_to({fx1, fy0});
  builder.line_to({fx1, fy1});
  builder.line_to({fx0, fy1});
  builder.close();
  if (auto path = builder.finish()) rasterize_path_fill(canvas, *path, canvas.fill_colour);
  canvas_mark_dirty_bounds(canvas, lx, ly, hx, hy, 1.0);
}

// x1 and y1 are exclusive. A box that starts beyond the canvas becomes empty once its far edges
// are cut, and is dropped.
void canvas_mark_dirty(Canvas& canvas, PixelBox box) {
  box.x1 = std::min(box.x1, canvas.width);
  box.y1 = std::min(box.y1, canvas.height);
  if (box.x1 <= box.x0 || box.y1 <= box.y0) return;
  if (!canvas.dirty) {
    canvas.dirty = box;
    return;
  }
  PixelBox& d = *canvas.dirty;
  d = PixelBox{std::min(d.x0, box.x0), std::min(d.y0, box.y0), std::max(d.x1, box.x1), std::max(d.y1, box.y1)};
}

// Rounds outwards: with a margin of 1, 2.3 to 5.2 becomes columns 1 to 7. Clamping happens before
// the cast because converting an out-of-range double to an integer is undefined.
void canvas_mark_dirty_bounds(Canvas& canvas, double min_x, double min_y, double max_x, double max_y, double margin) {
  auto clamp_to = [](double v, uint32_t limit) {
    if (std::isnan(v)) return 0U;
    return static_cast<uint32_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
  };
  const uint32_t x0 = clamp_to(std::floor(min_x - margin), canvas.width);
  const uint32_t y0 = clamp_to(std::floor(min_y - margin), canvas.height);
  const uint32_t x1 = clamp_to(std::ceil(max_x + margin), canvas.width);
  const uint32_t y1 = clamp_to(std::ceil(max_y + margin), canvas.height);
  canvas_mark_dirty(canvas, PixelBox{x0, y0, x1, y1});
}

// Appends to out, so the caller's earlier content stays.
void unpremultiply_rgba(const uint8_t* pixels, size_t bytes, std::vector<uint8_t>& out) {
  const size_t count = bytes / 4;
  const size_t base = out.size();
  out.resize(base + count * 4);
  uint8_t* o = out.data() + base;
  for (size_t i = 0; i < count; ++i, pixels += 4, o += 4) {
    const uint32_t a = pixels[3];
    if (a == 255) {
      // Opaque runs, the common case, are copied whole.
      size_t run = 1;
      while (i + run < count && pixels[run * 4 + 3] == 255) ++run;
      std::memcpy(o, pixels, run * 4);
      // The loop's own step accounts for the last pixel of the run, hence run - 1.
      i += run - 1;
      pixels += (run - 1) * 4;
      o += (run - 1) * 4;
    } else if (a == 0) {
      std::memset(o, 0, 4);
    } else {
      // Adding a / 2 rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128. The cap
      // covers a channel larger than its alpha.
      for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(std::min<uint32_t>(255, (pixels[c] * 255U + a / 2) / a));
      o[3] = static_cast<uint8_t>(a);
    }
  }
}

std::optional<FramePatch> canvas_take_patch(Canvas& canvas) {
  if (!canvas.dirty) return std::nullopt;
  const PixelBox d = *canvas.dirty;
  // The box is used up even when the comparison finds nothing changed.
  canvas.dirty.reset();
  const size_t pitch = static_cast<size_t>(canvas.width) * 4;
  const size_t span = static_cast<size_t>(d.x1 - d.x0) * 4;
  auto row_at = [&](const std::vector<uint8_t>& v, uint32_t y) { return v.data() + y * pitch + d.x0 * 4; };
  auto row_differs = [&](uint32_t y) { return std::memcmp(row_at(canvas.pixels, y), row_at(canvas.shown, y), span) != 0; };

  uint32_t top = d.y0;
  while (top < d.y1 && !row_differs(top)) ++top;
  if (top == d.y1) return std::nullopt;

  // Columns as pixel offsets within the dirty box; the range starts empty.
  size_t left = d.x1 - d.x0, right = 0;
  uint32_t bottom = top;
  bool full_width = false;
  for (uint32_t y = top; y < d.y1; ++y) {
    const uint8_t* a = row_at(canvas.pixels, y);
    const uint8_t* b = row_at(canvas.shown, y);
    if (std::memcmp(a, b, span) == 0) continue;
    bottom = y;
    // Only columns left of the best so far are searched, and below only those from right onwards,
    // so the range can only widen. A first difference at byte 13 means pixel 3.
    const size_t first = first_difference(a, b, left * 4);
    if (first < left * 4) left = first / 4;
    const size_t from = right * 4;
    const size_t end = last_difference_end(a + from, b + from, span - from);
    if (end > 0) right = (from + end - 1) / 4 + 1;
    // The columns can't widen further, so the remaining rows matter only for the bottom edge,
    // which is then sought from below. That search stops at top at the latest, a row known to
    // differ.
    if (left == 0 && right == d.x1 - d.x0) {
      full_width = true;
      break;
    }
  }
  if (full_width) {
    bottom = d.y1 - 1;
    while (bottom > top && !row_differs(bottom)) --bottom;
  }

  FramePatch patch;
  patch.x = d.x0 + static_cast<uint32_t>(left);
  patch.y = top;
  patch.width = static_cast<uint32_t>(right - left);
  patch.height = bottom - top + 1;
  patch.pixels.reserve(static_cast<size_t>(patch.width) * patch.height * 4);
  const size_t bytes = static_cast<size_t>(patch.width) * 4;
  for (uint32_t y = top; y <= bottom; ++y) {
    const size_t at = y * pitch + patch.x * 4;
    // From here on these pixels count as shown; a patch the caller drops isn't offered again.
    std::memcpy(canvas.shown.data() + at, canvas.pixels.data() + at, bytes);
    unpremultiply_rgba(canvas.pixels.data() + at, bytes, patch.pixels);
  }
  return patch;
}

// Leaves shown and the dirty box alone, so the next patch is unaffected.
FramePatch canvas_snapshot(const Canvas& canvas) {
  FramePatch patch;
  patch.width = canvas.width;
  patch.height = canvas.height;
  patch.pixels.reserve(canvas.pixels.size());
  unpremultiply_rgba(canvas.pixels.data(), canvas.pixels.size(), patch.pixels);
  return patch;
}

}  // namespace vesk
