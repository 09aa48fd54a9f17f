// Laying out, drawing and measuring one line of vesk text (see
// text_run.hpp). Drawing and measuring walk the text with the same loop, so
// a measured width is exactly the distance the pen moves when drawing.
#include "text/text_run.hpp"

#include <algorithm>
#include <cmath>

#include "canvas/raster.hpp"
#include "text.hpp"

namespace vesk {
namespace {

// The most mask pixels one glyph may have; a larger one is not drawn.
constexpr uint64_t glyph_mask_pixel_limit = 4194304;
// Counts only glyphs that touch the canvas; clipped ones and spaces are free.
constexpr uint64_t glyph_budget_per_call = 16384;

// Steps back while the byte at the cut is a UTF-8 continuation byte (10xxxxxx). A three-byte
// character starting at 65535 has such a byte at 65536, so the cut moves to 65535 and the
// character is left out whole.
std::string_view cut_text(std::string_view text) {
  if (text.size() <= text_byte_limit) return text;
  size_t cut = text_byte_limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Walks the characters no font lacks, with the pen before each glyph
// (kerning applied) and its scale; answers where the pen ends.
template <typename OnGlyph>
double layout(const FontSet& fonts, std::string_view text, float size, OnGlyph&& on_glyph) {
  text = cut_text(text);
  // Kept as a double so that rounding doesn't build up over a long line.
  double pen = 0.0;
  bool has_previous = false;
  char32_t previous = 0;
  GlyphRef previous_ref;
  size_t at = 0;
  while (at < text.size()) {
    // Takes `at` by reference; the loop relies on it moving forward.
    const char32_t cp = detail::next_code_point(text, at);
    const GlyphRef ref = fonts.lookup(cp);
    // `previous` is left alone, so the characters on either side of a missing one are kerned as
    // neighbours.
    if (ref.face >= fonts.face_count()) continue;  // missing: no advance, no kerning
    // Pixels per font unit. At size 16 with 1000 units per em this is 0.016: an advance of 500
    // moves the pen 8 pixels, and a kerning of -40 pulls it back 0.64.
    const double s = static_cast<double>(size) / fonts.units_per_em(ref.face);
    // Glyph ids and kerning belong to one font, so a change of face gets none.
    if (has_previous && previous_ref.face == ref.face)
      pen += static_cast<double>(fonts.kerning(ref.face, previous, previous_ref.glyph, cp)) * s;
    on_glyph(ref, s, pen);
    pen += static_cast<double>(fonts.advance(ref.face, ref.glyph)) * s;
    has_previous = true;
    previous = cp;
    previous_ref = ref;
  }
  return pen;
}

// Grows the box to cover both: (10, 5, 20, 15) with (18, 3, 30, 12) gives (10, 3, 30, 15). The
// first box is taken as it is, so the origin doesn't creep in.
void add_box(std::optional<PixelBox>& run, const PixelBox& box) {
  if (!run) {
    run = box;
    return;
  }
  run = PixelBox{std::min(run->x0, box.x0), std::min(run->y0, box.y0), std::max(run->x1, box.x1),
                 std::max(run->y1, box.y1)};
}

// The glyph's outline as a path, each font point (px, py) at
// (dx + px * s, dy - py * s).
std::optional<Path> placed_outline(const GlyphOutline& outline, double s, double dx, double dy) {
  PathBuilder builder;
  size_t at = 0;
  // Takes the next point without a bounds check. The verbs must match the points exactly: one for
  // Move and Line, two for Quad, three for Cubic, none for Close.
  auto point = [&] {
    const PointF p = outline.points[at++];
    return PointF{static_cast<float>(dx + p.x * s), static_cast<float>(dy - p.y * s)};
  };
  for (PathVerb verb : outline.verbs) {
    switch (verb) {
      case PathVerb::Move: builder.move_to(point()); break;
      case PathVerb::Line: builder.line_to(point()); break;
      case PathVerb::Quad: {
        const PointF c = point();
        builder.quad_to(c, point());
        break;
      }
      case PathVerb::Cubic: {
        // Each control point is read in its own statement because C++ doesn't fix the order in
        // which arguments are evaluated.
        const PointF c1 = point();
        const PointF c2 = point();
        builder.cubic_to(c1, c2, point());
        break;
      }
      case PathVerb::Close: builder.close(); break;
    }
  }
  return builder.finish();
}

// Any failure gives an empty mask, which `glyph_cache_get` stores like any other, so a glyph that
// can't be drawn isn't tried again on each use.
GlyphMask rasterise_glyph(const FontSet& fonts, const GlyphKey& key) {
  GlyphMask mask;
  const std::optional<GlyphBox> box = fonts.box(key.face, key.glyph);
  if (!box) return mask;
  const double size = std::bit_cast<float>(key.size_bits);
  const double s = size / fonts.units_per_em(key.face);
  const double o = key.quarter * 0.25;
  // Font y points up and mask y down, so `y_max` gives the top. With s = 0.02, o = 0.25 and a box
  // of x 50 to 500, y -10 to 710, left is 1, right 11, top -15 and bottom 1: a 10 x 16 mask.
  const double left = std::floor(o + s * box->x_min), top = std::floor(-s * box->y_max);
  const double right = std::ceil(s * box->x_max + o), bottom = std::ceil(-s * box->y_min);
  const double w = right - left, h = bottom - top;
  // Written as negations so that a NaN size is rejected too. The limit is checked before any
  // memory is taken.
  if (!(w > 0) || !(h > 0) || w * h > static_cast<double>(glyph_mask_pixel_limit)) return mask;
  const std::optional<GlyphOutline> outline = fonts.outline(key.face, key.glyph);
  if (!outline) return mask;
  // Moves the outline so that the mask's corner lands on (0, 0); `left` and `top` put it back when
  // the mask is drawn.
  const std::optional<Path> path = placed_outline(*outline, s, o - left, -top);
  if (!path) return mask;
  const auto width = static_cast<uint32_t>(w), height = static_cast<uint32_t>(h);
  // Each row has two cells beyond the mask's width; the summing below steps over them.
  const uint32_t stride = width + 2;
  std::vector<float> cells(static_cast<size_t>(stride) * height, 0.0F);
  // The cells hold signed changes in coverage, not coverage itself; the running sum below turns
  // one into the other.
  for_each_path_line(*path, [&](PointF p, PointF q) { accumulate_line(cells, stride, width, height, PointF{}, p, q); });
  mask.left = static_cast<int32_t>(left);
  mask.top = static_cast<int32_t>(top);
  mask.width = width;
  mask.height = height;
  mask.coverage.resize(static_cast<size_t>(width) * height);
  for (uint32_t row = 0; row < height; ++row) {
    // Restarts on each row. Cells of 0.5, 0.5, 0, -1 sum to coverages of 0.5, 1, 1, 0.
    double sum = 0;
    for (uint32_t i = 0; i < width; ++i) {
      sum += cells[static_cast<size_t>(row) * stride + i];
      // The sign depends only on the direction of the contour, and overlapping contours can sum
      // past 1, hence the absolute value and the cap.
      double c = std::fabs(sum);
      c = std::isfinite(c) ? std::min(c, 1.0) : 0.0;
      // Partial coverage drawn heavier than linear, so thin light strokes
      // stay readable.
      const double heavy = 1.0 - (1.0 - std::pow(c, 0.7)) * (1.0 - std::pow(c, 0.7));
      // A coverage of 0.5 becomes about 0.852 and is stored as 217, where linear would give 128.
      mask.coverage[static_cast<size_t>(row) * width + i] =
          static_cast<uint8_t>(std::trunc(std::clamp(255.0 * heavy + 0.5, 0.0, 255.0)));
    }
  }
  return mask;
}

}  // namespace

// The returned reference lasts until a later call empties the map; adding other entries doesn't
// move it. Use it before asking for another glyph.
const GlyphMask& glyph_cache_get(GlyphCache& cache, const FontSet& fonts, const GlyphKey& key) {
  if (auto found = cache.masks.find(key); found != cache.masks.end()) return found->second;
  GlyphMask mask = rasterise_glyph(fonts, key);
  const uint64_t cost = mask.coverage.size() + glyph_entry_overhead;
  // An emptied cache has room for any mask, since the largest is 4194304 bytes plus the overhead.
  // An empty mask still costs 40, so the byte count covers it too.
  if (cache.masks.size() >= glyph_cache_max_entries || cache.bytes + cost > glyph_cache_max_bytes) {
    cache.masks.clear();
    cache.bytes = 0;
  }
  cache.bytes += cost;
  return cache.masks.emplace(key, std::move(mask)).first->second;
}

std::optional<PixelBox> blit_glyph_mask(Canvas& canvas, const GlyphMask& mask, int64_t x, int64_t y, CanvasColour colour,
                                        uint8_t alpha, TextBudgets& budgets) {
  // Clips in 64 bits, so positions far off the canvas don't wrap. A mask 10 wide at x = -3 covers
  // columns 0 to 6, and `m` starts at its column 3.
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + mask.width, canvas.width);
  const int64_t y1 = std::min<int64_t>(y + mask.height, canvas.height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const auto area = static_cast<uint64_t>((x1 - x0) * (y1 - y0));
  // Stops at zero instead of wrapping. The glyph that uses up the budget is still drawn in full.
  budgets.pixels -= std::min(budgets.pixels, area);
  for (int64_t py = y0; py < y1; ++py) {
    const uint8_t* m = mask.coverage.data() + (py - y) * mask.width + (x0 - x);
    uint8_t* px = canvas.pixels.data() + (static_cast<size_t>(py) * canvas.width + static_cast<size_t>(x0)) * 4;
    for (int64_t px_x = x0; px_x < x1; ++px_x, ++m, px += 4) {
      if (*m == 0) continue;
      const uint32_t t = div255(uint32_t{alpha} * *m);
      if (t == 0) continue;
      // The two weights add up to 255, so t = 255 replaces the pixel and smaller values mix the
      // colour over it.
      const uint32_t keep = 255 - t;
      px[0] = static_cast<uint8_t>(div255(colour.r * t + px[0] * keep));
      px[1] = static_cast<uint8_t>(div255(colour.g * t + px[1] * keep));
      px[2] = static_cast<uint8_t>(div255(colour.b * t + px[2] * keep));
      px[3] = static_cast<uint8_t>(t + div255(px[3] * keep));
    }
  }
  return PixelBox{static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1),
                  static_cast<uint32_t>(y1)};
}

std::optional<PixelBox> fill_glyph(Canvas& canvas, const FontSet& fonts, uint8_t face, uint16_t glyph, float size,
                                   double x, double y, CanvasColour colour, uint64_t& pixel_budget) {
  const std::optional<GlyphOutline> outline = fonts.outline(face, glyph);
  if (!outline) return std::nullopt;
  const double s = static_cast<double>(size) / fonts.units_per_em(face);
  const std::optional<Path> path = placed_outline(*outline, s, static_cast<float>(x), static_cast<float>(y));
  if (!path) return std::nullopt;
  // Clamped before the cast, because converting a negative or too large double to uint32_t is
  // undefined.
  auto clamp_to = [](double v, uint32_t limit) { return static_cast<uint32_t>(std::clamp(v, 0.0, static_cast<double>(limit))); };
  const PathBounds& b = path->bounds;
  const PixelBox box{clamp_to(std::floor(b.left) - 1.0, canvas.width), clamp_to(std::floor(b.top) - 1.0, canvas.height),
                     clamp_to(std::ceil(b.right) + 1.0, canvas.width), clamp_to(std::ceil(b.bottom) + 1.0, canvas.height)};
  if (box.x1 <= box.x0 || box.y1 <= box.y0) return std::nullopt;
  const uint64_t area = uint64_t{box.x1 - box.x0} * (box.y1 - box.y0);
  pixel_budget -= std::min(pixel_budget, area);
  colour.alpha = std::clamp(colour.alpha, 0.0F, 1.0F);
  (void)rasterize_path_fill(canvas, *path, colour);
  return box;
}

std::optional<PixelBox> draw_text_run(Canvas& canvas, std::string_view text, CanvasColour colour, float size, double x,
                                      double y) {
  const FontSet& fonts = font_set();
  // `!(size > 0)` also turns away NaN, which `size <= 0` would let through.
  if (!(size > 0) || !std::isfinite(x) || !std::isfinite(y) || !(colour.alpha > 0) || fonts.face_count() == 0)
    return std::nullopt;
  const double baseline_f = std::round(y);
  // Skips the layout when the line is well off the canvas, taking no glyph to reach further than
  // this from the baseline. At size 16 it is 36 pixels.
  const double reach = 2.0 * size + 4.0;
  if (baseline_f < -reach || baseline_f > canvas.height + reach) return std::nullopt;
  const auto baseline = static_cast<int64_t>(baseline_f);
  const auto alpha = static_cast<uint8_t>(std::trunc(std::min(colour.alpha, 1.0F) * 255.0F + 0.5F));
  // The pixel budget is sixteen canvases' worth: 1,920,000 for 400 x 300.
  TextBudgets budgets{glyph_budget_per_call, uint64_t{canvas.width} * canvas.height * 16};
  std::optional<PixelBox> run;
  layout(fonts, text, size, [&](GlyphRef ref, double s, double pen) {
    const double gx = x + pen;
    // This leaves only the callback; `layout` still walks the rest of the text.
    if (budgets.glyphs == 0 || budgets.pixels == 0 || !std::isfinite(gx)) return;
    const std::optional<GlyphBox> box = fonts.box(ref.face, ref.glyph);
    if (!box) return;
    // Drops glyphs wholly outside the canvas, with a pixel to spare, before they cost a
    // rasterisation or a cache entry.
    if (gx + s * box->x_max + 1 < 0 || static_cast<double>(baseline) - s * box->y_max - 1 > canvas.height ||
        static_cast<double>(baseline) - s * box->y_min + 1 < 0 || gx + s * box->x_min - 1 > canvas.width)
      return;
    std::optional<PixelBox> touched;
    if (size <= cached_glyph_size_limit) {
      auto column = static_cast<int64_t>(std::floor(gx));
      // Rounds to the nearest quarter pixel. 10.3 gives column 10, quarter 1; 10.9 rounds to
      // quarter 4, which becomes column 11, quarter 0.
      auto quarter = static_cast<int64_t>(std::round((gx - std::floor(gx)) * 4.0));
      if (quarter >= 4) {
        column += 1;
        quarter = 0;
      }
      const GlyphKey key{std::bit_cast<uint32_t>(size), ref.glyph, ref.face, static_cast<uint8_t>(quarter)};
      const GlyphMask& mask = glyph_cache_get(canvas.glyph_cache, fonts, key);
      touched = blit_glyph_mask(canvas, mask, column + mask.left, baseline + mask.top, colour, alpha, budgets);
    } else {
      // Large glyphs keep their exact horizontal position, since there is no mask to share between
      // offsets.
      touched = fill_glyph(canvas, fonts, ref.face, ref.glyph, size, gx, static_cast<double>(baseline), colour,
                           budgets.pixels);
    }
    if (touched) {
      // Can't wrap: a spent budget has already returned above.
      budgets.glyphs -= 1;
      add_box(run, *touched);
    }
  });
  return run;
}

void canvas_fill_text(Canvas& canvas, std::string_view text, double x, double y) {
  // Must come before the clamp, which would turn an infinite position into a drawable one.
  if (!std::isfinite(x) || !std::isfinite(y) || !(canvas.fill_colour.alpha > 0)) return;
  x = std::clamp(x, -coordinate_limit, coordinate_limit);
  y = std::clamp(y, -coordinate_limit, coordinate_limit);
  if (auto box = draw_text_run(canvas, text, canvas.fill_colour, canvas.font_size, x, y)) canvas_mark_dirty(canvas, *box);
}

double measure_text_width(std::string_view text, float size) {
  const FontSet& fonts = font_set();
  if (!(size > 0) || fonts.face_count() == 0) return 0.0;
  // The empty callback leaves just the pen movement. The byte limit applies as in drawing, but the
  // drawing budgets don't.
  return layout(fonts, text, size, [](GlyphRef, double, double) {});
}

}  // namespace vesk
