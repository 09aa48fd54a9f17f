// The terminal glyph atlas without a window: what each kind of cell puts
// into its slot (plain coverage, colour emoji above U+FFFF, wide cells,
// shaped combining marks, the missing-glyph box), that glyphs are made once,
// that a size change starts again, and that tiles at different sizes keep
// separate atlases.
#include "app/window/glyph_atlas.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace tolvane::app {
namespace {

struct Ink {
  int pixels = 0;    // pixels with any alpha
  int colored = 0;   // pixels whose colour is not white
  std::uint64_t hash = 1469598103934665603ull;
};

// What a glyph's slot holds.
Ink ink_of(const GlyphAtlas& atlas, const AtlasGlyph& glyph) {
  Ink ink;
  int x0 = static_cast<int>(glyph.u0 * atlas.width() + 0.5f);
  int x1 = static_cast<int>(glyph.u1 * atlas.width() + 0.5f);
  int y0 = static_cast<int>(glyph.v0 * atlas.height() + 0.5f);
  int y1 = static_cast<int>(glyph.v1 * atlas.height() + 0.5f);
  auto px = atlas.pixels();
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::uint8_t* p = &px[(static_cast<size_t>(y) * atlas.width() + x) * 4];
      for (int c = 0; c < 4; ++c) ink.hash = (ink.hash ^ p[c]) * 1099511628211ull;
      if (p[3] == 0) continue;
      ++ink.pixels;
      if (p[0] != 255 || p[1] != 255 || p[2] != 255) ++ink.colored;
    }
  }
  return ink;
}

float slot_width_px(const GlyphAtlas& atlas, const AtlasGlyph& glyph) { return (glyph.u1 - glyph.u0) * atlas.width(); }

TEST(GlyphAtlas, CellsAreWholePixelsOfTheRegularFace) {
  GlyphAtlas atlas;
  atlas.set_size(16.0f, 1.0f);
  // A monospace face: "M" is narrower than the line is high, and both are
  // whole pixels so the grid stays on the pixel grid.
  EXPECT_GT(atlas.cell_width(), 6.0f);
  EXPECT_LT(atlas.cell_width(), atlas.cell_height());
  EXPECT_EQ(atlas.cell_width(), std::floor(atlas.cell_width()));
  EXPECT_EQ(atlas.cell_height(), std::floor(atlas.cell_height()));
  float width16 = atlas.cell_width();
  atlas.set_size(32.0f, 1.0f);
  EXPECT_NEAR(atlas.cell_width(), 2 * width16, 1.0f);
  // Twice the pixels per point: the same cell in points.
  atlas.set_size(16.0f, 2.0f);
  EXPECT_NEAR(atlas.cell_width(), width16, 0.5f);
}

TEST(GlyphAtlas, PlainGlyphsAreWhiteCoverageInACellSizedSlot) {
  GlyphAtlas atlas;
  atlas.set_size(16.0f, 1.0f);
  AtlasGlyph a = atlas.glyph(U'a');
  ASSERT_FALSE(a.empty);
  EXPECT_FALSE(a.color);
  EXPECT_FLOAT_EQ(slot_width_px(atlas, a), atlas.cell_width());
  Ink ink = ink_of(atlas, a);
  EXPECT_GT(ink.pixels, 10);
  EXPECT_EQ(ink.colored, 0);
  // Distinct characters draw distinct pictures.
  EXPECT_NE(ink_of(atlas, atlas.glyph(U'b')).hash, ink.hash);
}

TEST(GlyphAtlas, BlanksDrawNothing) {
  GlyphAtlas atlas;
  EXPECT_TRUE(atlas.glyph(U' ').empty);
  EXPECT_TRUE(atlas.glyph(0).empty);
}

TEST(GlyphAtlas, GlyphsAreMadeOnceAndOnlyNewOnesDirtyTheTexture) {
  GlyphAtlas atlas;
  atlas.set_size(16.0f, 1.0f);
  atlas.take_dirty_rows();
  AtlasGlyph first = atlas.glyph(U'x');
  auto dirty = atlas.take_dirty_rows();
  EXPECT_LT(dirty.first, dirty.second);
  AtlasGlyph again = atlas.glyph(U'x');
  EXPECT_EQ(again.u0, first.u0);
  EXPECT_EQ(again.v0, first.v0);
  dirty = atlas.take_dirty_rows();
  EXPECT_EQ(dirty.first, dirty.second);
  // The same size again keeps everything.
  std::uint64_t generation = atlas.generation();
  atlas.set_size(16.0f, 1.0f);
  EXPECT_EQ(atlas.generation(), generation);
  atlas.set_size(18.0f, 1.0f);
  EXPECT_NE(atlas.generation(), generation);
}

TEST(GlyphAtlas, CharactersAboveU_FFFFAndWideCells) {
  GlyphAtlas atlas;
  atlas.set_size(16.0f, 1.0f);
  if (!atlas.has_emoji_face()) GTEST_SKIP() << "no colour emoji face installed (fonts-noto-color-emoji)";
  AtlasGlyph grin = atlas.glyph(U'\U0001F600', {}, 2);
  ASSERT_FALSE(grin.empty);
  EXPECT_TRUE(grin.color);
  EXPECT_FLOAT_EQ(slot_width_px(atlas, grin), 2 * atlas.cell_width());
  Ink ink = ink_of(atlas, grin);
  EXPECT_GT(ink.colored, 20);
  // VS16 asks for the emoji picture of a character that also has a text form.
  const char32_t vs16[] = {0xFE0F};
  EXPECT_TRUE(atlas.glyph(U'\u2764', vs16, 2).color);
  EXPECT_FALSE(atlas.glyph(U'\u2764').color);
}

TEST(GlyphAtlas, FallbackFacesAndTheMissingGlyphBox) {
  GlyphAtlas atlas;
  atlas.set_size(16.0f, 1.0f);
  // Box drawing and block elements fill their cell edge to edge.
  AtlasGlyph block = atlas.glyph(U'\u2588');
  Ink full = ink_of(atlas, block);
  EXPECT_GE(full.pixels, static_cast<int>(atlas.cell_width() * atlas.cell_height() * 0.8f));
  // A private-use character no face has shows something (the box), not
  // nothing, so missing text is visible.
  AtlasGlyph unknown = atlas.glyph(U'\U0010FFFD');
  EXPECT_FALSE(unknown.empty);
  EXPECT_FALSE(unknown.color);
}

TEST(GlyphAtlas, HanKanaAndHangulComeFromTheCjkFace) {
  GlyphAtlas atlas;
  atlas.set_size(16.0f, 1.0f);
  if (!atlas.has_cjk_face()) GTEST_SKIP() << "no CJK face installed (fonts-wqy-microhei)";
  // What a character no face has looks like in a wide cell.
  Ink box = ink_of(atlas, atlas.glyph(U'\U0010FFFD', {}, 2));
  std::uint64_t seen[4] = {};
  int i = 0;
  for (char32_t c : {U'日', U'本', U'か', U'한'}) {
    AtlasGlyph glyph = atlas.glyph(c, {}, 2);
    ASSERT_FALSE(glyph.empty) << static_cast<std::uint32_t>(c);
    EXPECT_FALSE(glyph.color);
    EXPECT_FLOAT_EQ(slot_width_px(atlas, glyph), 2 * atlas.cell_width());
    Ink ink = ink_of(atlas, glyph);
    EXPECT_NE(ink.hash, box.hash) << static_cast<std::uint32_t>(c) << " drawn as the missing box";
    EXPECT_GT(ink.pixels, 20);
    // The picture uses the right half of the wide cell too.
    int half = static_cast<int>(atlas.cell_width());
    AtlasGlyph right = glyph;
    right.u0 = glyph.u0 + static_cast<float>(half) / static_cast<float>(atlas.width());
    EXPECT_GT(ink_of(atlas, right).pixels, 5) << static_cast<std::uint32_t>(c);
    for (int j = 0; j < i; ++j) EXPECT_NE(seen[j], ink.hash);
    seen[i++] = ink.hash;
  }
  // Latin still comes from the regular face, not the fallback.
  GlyphAtlas plain;
  plain.set_size(16.0f, 1.0f);
  EXPECT_EQ(ink_of(atlas, atlas.glyph(U'a')).hash, ink_of(plain, plain.glyph(U'a')).hash);
}

TEST(GlyphAtlas, CombiningMarksAreShapedOntoTheirBase) {
  GlyphAtlas atlas;
  atlas.set_size(16.0f, 1.0f);
  const char32_t acute[] = {0x0301};
  AtlasGlyph plain = atlas.glyph(U'e');
  AtlasGlyph marked = atlas.glyph(U'e', acute);
  Ink plain_ink = ink_of(atlas, plain);
  Ink marked_ink = ink_of(atlas, marked);
  EXPECT_NE(marked.u0, plain.u0);  // a slot of its own
  EXPECT_GT(marked_ink.pixels, plain_ink.pixels);
  EXPECT_FLOAT_EQ(slot_width_px(atlas, marked), atlas.cell_width());
}

TEST(GlyphAtlas, GrowsThenStartsAgainWhenFull) {
  GlyphAtlas atlas;
  atlas.set_size(40.0f, 1.0f);
  int start_height = atlas.height();
  std::uint64_t generation = atlas.generation();
  AtlasGlyph first = atlas.glyph(U'\u4e00', {}, 2);
  Ink first_ink = ink_of(atlas, first);
  // Enough different wide characters to outgrow the starting size.
  for (char32_t c = 0x4e01; c < 0x4e01 + 400; ++c) atlas.glyph(c, {}, 2);
  EXPECT_GT(atlas.height(), start_height);
  EXPECT_EQ(atlas.generation(), generation);
  // The first glyph kept its picture under its updated coordinates.
  AtlasGlyph moved = atlas.glyph(U'\u4e00', {}, 2);
  EXPECT_EQ(ink_of(atlas, moved).hash, first_ink.hash);
  // Past the largest size the atlas is emptied and goes on.
  for (char32_t c = 0x4f00; c < 0x4f00 + 8000 && atlas.generation() == generation; ++c) atlas.glyph(c, {}, 2);
  EXPECT_NE(atlas.generation(), generation);
  EXPECT_FALSE(atlas.glyph(U'a').empty);
}

TEST(TerminalGlyphAtlas, TilesAtDifferentSizesKeepTheirOwnGlyphs) {
  GlyphAtlas& small = terminal_glyph_atlas(13.0f, 1.0f);
  small.glyph(U'a');
  std::uint64_t small_generation = small.generation();
  GlyphAtlas& large = terminal_glyph_atlas(21.0f, 1.0f);
  large.glyph(U'a');
  EXPECT_NE(&small, &large);
  EXPECT_GT(large.cell_height(), small.cell_height());
  // Asking again for the first size finds it as it was: nothing emptied.
  GlyphAtlas& again = terminal_glyph_atlas(13.0f, 1.0f);
  EXPECT_EQ(&again, &small);
  EXPECT_EQ(again.generation(), small_generation);
  EXPECT_EQ(&terminal_glyph_atlas(13.0f, 2.0f) == &small, false) << "another pixel density is another atlas";
}

}  // namespace
}  // namespace tolvane::app
