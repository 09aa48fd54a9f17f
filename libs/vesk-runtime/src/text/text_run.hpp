// One line of text on a canvas: laid out left to right with kerning, drawn
// as cached anti-aliased glyph masks (or, above 256 pixels, as outlines
// filled directly), and measured with exactly the advances drawing uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "canvas/canvas.hpp"
#include "text/font_set.hpp"
#include "text/glyph_cache.hpp"

namespace vesk {

// The most bytes of text one call lays out; longer text is cut at the last
// character boundary before it.
inline constexpr size_t text_byte_limit = 65536;
// Glyphs above this size are drawn from their outlines and not cached.
inline constexpr float cached_glyph_size_limit = 256.0F;

// What one call may still draw: glyphs and mask pixels.
struct TextBudgets {
  uint64_t glyphs = 0;
  uint64_t pixels = 0;
};

// Draws `text` at pen x on baseline y in the fill colour and font size,
// widening the dirty box. Non-finite positions and transparent colours
// draw nothing.
void canvas_fill_text(Canvas& canvas, std::string_view text, double x, double y);
// The advance width of `text` at `size` in pixels; 0 for size 0.
double measure_text_width(std::string_view text, float size);

// The layout and drawing loop; the box of the pixels it touched.
std::optional<PixelBox> draw_text_run(Canvas& canvas, std::string_view text, CanvasColour colour, float size, double x,
                                      double y);

// The cached mask of a glyph, rasterised and inserted first when absent.
const GlyphMask& glyph_cache_get(GlyphCache& cache, const FontSet& fonts, const GlyphKey& key);

// Blends `mask` with its top-left at (x, y) in `colour` at alpha byte
// `alpha`, charging the clipped area to the pixel budget.
std::optional<PixelBox> blit_glyph_mask(Canvas& canvas, const GlyphMask& mask, int64_t x, int64_t y, CanvasColour colour,
                                        uint8_t alpha, TextBudgets& budgets);

// Fills a glyph's outline at `size` with its origin at (x, baseline y),
// anti-aliased, source-over; charges the clipped box to `pixel_budget`.
// The box is the outline's bounds rounded out and widened by one pixel,
// clamped to the canvas; none when the glyph has no outline or misses it.
std::optional<PixelBox> fill_glyph(Canvas& canvas, const FontSet& fonts, uint8_t face, uint16_t glyph, float size,
                                   double x, double y, CanvasColour colour, uint64_t& pixel_budget);

}  // namespace vesk
