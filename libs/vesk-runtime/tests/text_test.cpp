// Vesk text on real canvases with the carried fonts: measuring against
// drawing, kerning against a shaper reading the same font bytes, the glyph
// cache's keys and bounds, and glyphs filled from their outlines.
#include <gtest/gtest.h>
#include <hb.h>

#include <cmath>
#include <thread>
#include <vector>

#include "canvas/canvas.hpp"
#include "text/font_set.hpp"
#include "text/text_run.hpp"

namespace vesk {
namespace {

Canvas black_canvas(uint32_t w, uint32_t h) {
  Canvas c = canvas_new(w, h);
  canvas_set_fill(c, 1, 1, 1, 1);
  return c;
}

// The advance of `text` shaped whole, with the shaper's default features,
// over the first embedded font, in font units.
double shaped_advance(const std::string& text) {
  const EmbeddedFont font = embedded_fonts()[0];
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(font.data), static_cast<unsigned>(font.size),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* hb = hb_font_create(face);
  const unsigned upem = hb_face_get_upem(face);
  hb_font_set_scale(hb, static_cast<int>(upem), static_cast<int>(upem));
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(hb, buffer, nullptr, 0);
  unsigned n = 0;
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
  double sum = 0;
  for (unsigned i = 0; i < n; ++i) sum += pos[i].x_advance;
  hb_buffer_destroy(buffer);
  hb_font_destroy(hb);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return sum;
}

TEST(FontSet, CarriesThreeFacesInOrder) {
  const FontSet& fonts = font_set();
  ASSERT_EQ(fonts.face_count(), 3u);
  EXPECT_EQ(fonts.units_per_em(0), 2048.0F);  // the light sans face
  EXPECT_EQ(fonts.lookup(U'A').face, 0);
  EXPECT_EQ(fonts.lookup(U'\U0001F600').face, 1);  // an emoji: the symbols face
  EXPECT_EQ(fonts.lookup(U'\U0010FFFD').face, 3);  // no face has it
  EXPECT_FALSE(fonts.box(0, fonts.lookup(U' ').glyph));
  EXPECT_TRUE(fonts.box(0, fonts.lookup(U'A').glyph));
}

TEST(Text, KerningIsTheFontsOwn) {
  const FontSet& fonts = font_set();
  const double upem = fonts.units_per_em(0);
  // "AV" kerns in this font; the table entry equals the shaper's.
  const double kerned = measure_text_width("AV", static_cast<float>(upem));
  const double plain = fonts.advance(0, fonts.lookup(U'A').glyph) + fonts.advance(0, fonts.lookup(U'V').glyph);
  EXPECT_LT(kerned, plain);
  EXPECT_DOUBLE_EQ(kerned, shaped_advance("AV"));
  for (const char* text : {"To", "Wa", "LT", "y.", "AVAV", "Hello"})
    EXPECT_DOUBLE_EQ(measure_text_width(text, static_cast<float>(upem)), shaped_advance(text)) << text;
  // A character of another face between them stops the kerning.
  const double split = measure_text_width("A\xF0\x9F\x98\x80V", static_cast<float>(upem));
  const double emoji = fonts.advance(1, fonts.lookup(U'\U0001F600').glyph) * upem / fonts.units_per_em(1);
  EXPECT_NEAR(split, plain + emoji, 1e-6);
}

TEST(Text, MeasureEdges) {
  EXPECT_EQ(measure_text_width("", 12), 0.0);
  EXPECT_EQ(measure_text_width("\xF4\x8F\xBF\xBD", 12), 0.0);  // U+10FFFD: no font has it
  EXPECT_EQ(measure_text_width("abc", 0), 0.0);
  // Characters no font has are skipped without breaking the kerning.
  EXPECT_DOUBLE_EQ(measure_text_width("A\xF4\x8F\xBF\xBDV", 30), measure_text_width("AV", 30));
}

TEST(Text, MeasureEqualsTheDrawnAdvance) {
  // Drawing "AV." then "|" at the measured width paints the same pixels as
  // drawing "AV.|" at once (and the pair ".|" has no kerning).
  const FontSet& fonts = font_set();
  ASSERT_EQ(fonts.kerning(0, U'.', fonts.lookup(U'.').glyph, U'|'), 0.0F);
  for (float size : {9.0F, 13.5F, 31.0F}) {
    Canvas whole = black_canvas(200, 60), parts = black_canvas(200, 60);
    whole.font_size = parts.font_size = size;
    canvas_fill_text(whole, "AV.|", 10.3, 40);
    canvas_fill_text(parts, "AV.", 10.3, 40);
    canvas_fill_text(parts, "|", 10.3 + measure_text_width("AV.", size), 40);
    EXPECT_EQ(whole.pixels, parts.pixels) << size;
  }
}

TEST(Text, DrawsInTheFillColourAndMarksWhatItTouched) {
  Canvas c = black_canvas(120, 40);
  c.font_size = 20;
  canvas_set_fill(c, 1, 0, 0, 1);
  canvas_fill_text(c, "Hi", 5, 30);
  ASSERT_TRUE(c.dirty);
  uint32_t lit = 0;
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 120; ++x) {
      const uint8_t* p = &c.pixels[(y * 120 + x) * 4];
      if (p[0] == 0) continue;
      ++lit;
      EXPECT_EQ(p[1], 0);
      EXPECT_TRUE(x >= c.dirty->x0 && x < c.dirty->x1 && y >= c.dirty->y0 && y < c.dirty->y1);
    }
  EXPECT_GT(lit, 20u);
  // Far above the canvas, at size 0 or transparent: nothing, dirty unchanged.
  Canvas quiet = black_canvas(100, 300);
  canvas_fill_text(quiet, "Hi", 5, -10000);
  quiet.font_size = 0;
  canvas_fill_text(quiet, "Hi", 5, 30);
  quiet.font_size = 12;
  canvas_set_fill(quiet, 1, 1, 1, 0);
  canvas_fill_text(quiet, "Hi", 5, 30);
  canvas_set_fill(quiet, 1, 1, 1, 1);
  canvas_fill_text(quiet, "Hi", NAN, 30);
  EXPECT_FALSE(quiet.dirty);
}

TEST(GlyphCache, KeysAndBounds) {
  Canvas c = black_canvas(200, 50);
  c.font_size = 12;
  canvas_fill_text(c, "same text", 10, 30);
  const size_t entries = c.glyph_cache.masks.size();
  EXPECT_GT(entries, 0u);
  canvas_fill_text(c, "same text", 10, 30);
  EXPECT_EQ(c.glyph_cache.masks.size(), entries);
  // Quarter-pixel offsets: 10.0 and 10.25 differ; 10.9 rounds to the next
  // column at offset 0.
  const uint16_t glyph = font_set().lookup(U'I').glyph;
  auto has = [&](uint8_t quarter) {
    return c.glyph_cache.masks.contains(GlyphKey{std::bit_cast<uint32_t>(12.0F), glyph, 0, quarter});
  };
  canvas_fill_text(c, "I", 10.0, 30);
  canvas_fill_text(c, "I", 10.25, 30);
  EXPECT_TRUE(has(0));
  EXPECT_TRUE(has(1));
  EXPECT_FALSE(has(3));
  canvas_fill_text(c, "I", 10.9, 30);
  EXPECT_FALSE(has(3));
  // Above 256 pixels glyphs are drawn from outlines and not cached.
  Canvas big = black_canvas(400, 400);
  big.font_size = 300;
  canvas_fill_text(big, "g", 20, 250);
  EXPECT_TRUE(big.glyph_cache.masks.empty());
  EXPECT_TRUE(big.dirty);
  // The cache never holds more than 4,096 masks or 8 MiB: past that it
  // empties and starts again.
  Canvas many = black_canvas(64, 64);
  size_t most = 0;
  for (int i = 0; i < 4200; ++i) {
    many.font_size = 8.0F + static_cast<float>(i) * 0.01F;
    canvas_fill_text(many, "W", 0, 20);
    most = std::max(most, many.glyph_cache.masks.size());
    ASSERT_LE(many.glyph_cache.bytes, glyph_cache_max_bytes);
  }
  EXPECT_EQ(most, glyph_cache_max_entries);
  EXPECT_EQ(many.glyph_cache.masks.size(), 4200u - 4096u);
  // Large masks reach the byte bound before the entry bound.
  Canvas heavy = black_canvas(64, 64);
  for (int i = 0; i < 300; ++i) {
    heavy.font_size = 200.0F + static_cast<float>(i) * 0.1F;
    canvas_fill_text(heavy, "W", 0, 60);
    ASSERT_LE(heavy.glyph_cache.bytes, glyph_cache_max_bytes);
    ASSERT_LT(heavy.glyph_cache.masks.size(), 300u);
  }
}

TEST(Text, AtMost16384GlyphsAreDrawnPerCall) {
  // 20,000 tiny glyphs that all land on the canvas: drawing stops after
  // 16,384 of them, measuring goes on to the end.
  const std::string text(20000, 'i');
  const double advance = measure_text_width("i", 0.5F);
  ASSERT_GT(advance, 0.0);
  EXPECT_NEAR(measure_text_width(text, 0.5F), advance * 20000, 1e-6);
  Canvas c = black_canvas(4096, 8);
  c.font_size = 0.5F;
  canvas_fill_text(c, text, 0, 6);
  ASSERT_TRUE(c.dirty);
  EXPECT_GE(c.dirty->x1, static_cast<uint32_t>(advance * 16000));
  EXPECT_LE(c.dirty->x1, static_cast<uint32_t>(advance * 16384) + 3);
}

TEST(Text, ThreadsShareTheFontSet) {
  // Canvases on their own threads draw the same text, cached and from
  // outlines, as one thread alone does.
  auto draw = [] {
    Canvas c = black_canvas(300, 200);
    for (float size : {11.0F, 300.0F}) {
      c.font_size = size;
      canvas_fill_text(c, "Wave \xE2\x98\x83 g\xC3\xA9", 5, size > 100 ? 190 : 20);
    }
    return c.pixels;
  };
  const std::vector<uint8_t> alone = draw();
  std::vector<std::vector<uint8_t>> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) results[i] = draw();
    });
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, alone);
}

TEST(FillGlyph, BoxesAndBudget) {
  const FontSet& fonts = font_set();
  const uint16_t a = fonts.lookup(U'A').glyph, space = fonts.lookup(U' ').glyph;
  CanvasColour white{1.0F, 255, 255, 255};
  struct Case {
    const char* what;
    uint16_t glyph;
    double x, y;
    bool drawn;
  } cases[] = {{"inside", a, 20, 80, true}, {"space", space, 20, 80, false}, {"left", a, -500, 80, false},
               {"right", a, 500, 80, false}, {"above", a, 20, -400, false},  {"below", a, 20, 500, false},
               {"half out", a, -30, 80, true}};
  for (const Case& k : cases) {
    Canvas c = canvas_new(100, 100);
    uint64_t budget = 1'000'000;
    auto box = fill_glyph(c, fonts, 0, k.glyph, 100, k.x, k.y, white, budget);
    EXPECT_EQ(box.has_value(), k.drawn) << k.what;
    if (!box) {
      EXPECT_EQ(budget, 1'000'000u) << k.what;
      continue;
    }
    EXPECT_LE(box->x1, 100u);
    EXPECT_LE(box->y1, 100u);
    EXPECT_EQ(budget, 1'000'000u - uint64_t{box->x1 - box->x0} * (box->y1 - box->y0)) << k.what;
  }
  // The box is the outline's rounded bounds widened by a pixel.
  Canvas c = canvas_new(300, 300);
  uint64_t budget = 5;
  const GlyphBox gb = *fonts.box(0, a);
  const double s = 100.0 / fonts.units_per_em(0);
  auto box = fill_glyph(c, fonts, 0, a, 100, 50, 200, white, budget);
  ASSERT_TRUE(box);
  EXPECT_EQ(budget, 0u);  // a smaller budget runs out; the glyph is still painted
  EXPECT_EQ(box->y0, static_cast<uint32_t>(std::floor(200 - s * gb.y_max) - 1));
  EXPECT_EQ(box->y1, static_cast<uint32_t>(std::ceil(200 - s * gb.y_min) + 1));
  // A negative alpha paints nothing but still charges and answers the box.
  Canvas faint = canvas_new(300, 300);
  uint64_t left = 1'000'000;
  auto none = fill_glyph(faint, fonts, 0, a, 100, 50, 200, CanvasColour{-1.0F, 255, 255, 255}, left);
  ASSERT_TRUE(none);
  EXPECT_EQ(faint.pixels, canvas_new(300, 300).pixels);
  EXPECT_LT(left, 1'000'000u);
}

}  // namespace
}  // namespace vesk
