// The renderer checked on decoded pixels: grids, PNG headers and chunks,
// frame strips and the preview's choice of picture and scale.
#include "kromet/render.hpp"

#include "kromet/palette.hpp"
#include "kromet/parse.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <array>
#include <string>

namespace kromet {
namespace {

using Px = std::array<std::uint8_t, 4>;

// Does no bounds check, so tests assert the picture's size first where it isn't already certain.
Px pixel(const RgbaPicture& p, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t(y) * p.width + x) * 4;
  return {p.pixels[i], p.pixels[i + 1], p.pixels[i + 2], p.pixels[i + 3]};
}

// Cells go row by row and must number w * h, since they replace the grid's own pixels while its
// size stays.
PixelGrid grid_of(std::uint16_t w, std::uint16_t h, std::vector<std::uint8_t> cells) {
  PixelGrid g = make_grid(w, h);
  g.pixels = std::move(cells);
  return g;
}

// The decoded picture and the chunk names in file order.
struct DecodedPng {
  RgbaPicture picture;
  std::vector<std::string> chunks;
  std::uint8_t bit_depth = 0, color_type = 0, interlace = 0;
};

// PNG stores its integers with the high byte first. Each byte is widened before shifting, because
// a top byte of 128 or more would not fit a signed int once shifted by 24.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

DecodedPng decode(const std::vector<std::uint8_t>& png) {
  DecodedPng out;
  int w = 0, h = 0, n = 0;
  // The final 4 forces RGBA output whatever the file holds, so the result compares directly with
  // an RgbaPicture; n receives the file's own channel count and isn't used.
  stbi_uc* data = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &n, 4);
  EXPECT_NE(data, nullptr);
  // ASSERT macros need a void function, so failure is recorded with EXPECT and an empty result
  // returned by hand.
  if (data == nullptr) return out;
  out.picture = RgbaPicture{std::uint32_t(w), std::uint32_t(h),
                            std::vector<std::uint8_t>(data, data + std::size_t(w) * h * 4)};
  stbi_image_free(data);
  // The walk starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte name, the
  // data and a 4-byte checksum, so an IHDR at 8 with 13 data bytes puts the next chunk at 8 + 12 +
  // 13 = 33.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = be32(&png[at]);
    const std::string name(reinterpret_cast<const char*>(&png[at + 4]), 4);
    // IHDR data begins at at + 8 with two 4-byte sides, which puts the bit depth at + 16 and the
    // colour type at + 17; compression and filter bytes come before the interlace byte at + 20.
    if (name == "IHDR") {
      out.bit_depth = png[at + 16];
      out.color_type = png[at + 17];
      out.interlace = png[at + 20];
    }
    // Neighbouring chunks of one name are listed once, so image data split over several IDAT
    // chunks still compares equal to a single one.
    if (out.chunks.empty() || out.chunks.back() != name) out.chunks.push_back(name);
    at += 12 + std::size_t(len);
  }
  return out;
}

ReadResult read(const std::string& text) { return parse_reply_document(text, true); }

const std::string kSlime =
    "kromet 1\nsize 16x16\npalette aurora\n\nsprite slime 16x16\n"
    "................\n................\n.....kkkkkk.....\n...kkGGGGGGkk...\n..kGGGGGGGGGGk..\n"
    "..kGGWGGGGWGGk..\n.kGGGkGGGGkGGGk.\n.kGGGGGGGGGGGGk.\n.kGGGGGGGGGGGGk.\n.kGgGGGGGGGGgGk.\n"
    ".kggGGGGGGGGggk.\nkgggggGGGGgggggk\nkggggggggggggggk\n.kggggggggggggk.\n..kkkkkkkkkkkk..\n"
    "................\n\nanim idle loop each 140ms\ntween slime bob frames=6 amount=1\n";

TEST(RenderGrid, SizesBackgroundsAndColours) {
  const Palette pal = aurora();
  const Px k{pal.colors[0].r, pal.colors[0].g, pal.colors[0].b, 255};

  // An empty grid without margin still gives one transparent pixel.
  EXPECT_EQ(render_grid_rgba(make_grid(0, 0), pal, {}), (RgbaPicture{1, 1, {0, 0, 0, 0}}));
  // The margin alone makes this picture: (0 + 2 * 1) * 2 = 4 pixels a side, all background.
  const auto framed = render_grid_rgba(make_grid(0, 0), pal, {Background::solid(1, 2, 3), 2, 1});
  ASSERT_EQ(framed.width, 4u);
  ASSERT_EQ(framed.height, 4u);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(pixel(framed, x, y), (Px{1, 2, 3, 255}));

  // Index 200 is past the palette; 255 shows the background.
  const PixelGrid g = grid_of(3, 1, {0, 200, kTransparent});
  // Scale 0 must draw exactly what scale 1 draws.
  EXPECT_EQ(render_grid_rgba(g, pal, {Background::transparent(), 0, 0}),
            render_grid_rgba(g, pal, {Background::transparent(), 1, 0}));
  const auto p = render_grid_rgba(g, pal, {});
  EXPECT_EQ(pixel(p, 0, 0), k);
  // An index outside the palette shows as an opaque, glaring colour rather than as background.
  EXPECT_EQ(pixel(p, 1, 0), (Px{255, 0, 220, 255}));
  EXPECT_EQ(pixel(p, 2, 0), (Px{0, 0, 0, 0}));

  // The checker alternates every two output pixels whatever the scale.
  const auto c = render_grid_rgba(grid_of(1, 1, {kTransparent}), pal, {Background::checker(), 8, 0});
  EXPECT_EQ(pixel(c, 0, 0), (Px{48, 48, 56, 255}));
  EXPECT_EQ(pixel(c, 1, 1), (Px{48, 48, 56, 255}));
  EXPECT_EQ(pixel(c, 2, 0), (Px{68, 68, 78, 255}));
  EXPECT_EQ(pixel(c, 2, 2), (Px{48, 48, 56, 255}));
  // 7 / 2 + 4 / 2 = 3 + 2 = 5 is odd, hence the second checker colour, although the whole picture
  // is one 8x8 cell.
  EXPECT_EQ(pixel(c, 7, 4), (Px{68, 68, 78, 255}));
}

TEST(RenderPng, DecodesToTheSamePixelsWithOnlyTheBasicChunks) {
  const Palette pal = aurora();
  // The cells mix palette colours, a transparent one and an index past the palette, so both clear
  // and opaque pixels have to survive the round trip.
  const PixelGrid g = grid_of(3, 2, {0, 1, kTransparent, 5, 200, 3});
  const RenderOptions options{Background::transparent(), 3, 1};
  auto png = render_grid_png(g, pal, options);
  ASSERT_TRUE(png.has_value());
  const DecodedPng d = decode(*png);
  EXPECT_EQ(d.picture, render_grid_rgba(g, pal, options));
  EXPECT_EQ(d.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(d.bit_depth, 8);
  // Colour type 6 is RGB with alpha in the PNG standard.
  EXPECT_EQ(d.color_type, 6);
  EXPECT_EQ(d.interlace, 0);
}

TEST(RenderStrip, PingPongSlotsBackdropAndCroppedColumns) {
  const auto r = read(
      "kromet 1\nsize 16x16\npalette aurora\n\nsprite a 2x2\nkk\nkk\n\nsprite b 2x2\nRR\nRR\n\nsprite c 2x2\nGG\nGG\n\n"
      "anim wave pingpong\nstep a\nstep b\nstep c\n");
  auto baked = bake_frames(r.document, r.document.anims.at(0));
  // Checked with ASSERT because std::get would throw on the other alternative.
  ASSERT_TRUE(std::holds_alternative<BakedAnim>(baked));
  const auto& anim = std::get<BakedAnim>(baked);

  const auto strip = render_frame_strip(anim, r.document, {Background::checker(), 1, 1});
  EXPECT_EQ(strip.width, 78u);  // 4 slots of 18 and 3 gaps of 2
  EXPECT_EQ(strip.height, 18u);
  // Frame 0 covers columns 0 to 17, so column 18 is the first of the gap.
  EXPECT_EQ(pixel(strip, 18, 5), (Px{24, 24, 30, 255}));  // a gap
  // Ping-pong plays a, b, c, b: the last slot starts at 3 * (18 + 2) = 60 and must show frame 1
  // again.
  const auto frame1 = render_grid_rgba(anim.frames[1].grid, r.document.palette, {Background::checker(), 1, 1});
  for (std::uint32_t y = 0; y < 18; ++y)
    for (std::uint32_t x = 0; x < 18; ++x) ASSERT_EQ(pixel(strip, 60 + x, y), pixel(frame1, x, y));

  // Transparent frame pixels leave the backdrop showing.
  const auto bare = render_frame_strip(anim, r.document, {Background::transparent(), 1, 0});
  // The 2x2 sprite leaves this part of the 16x16 canvas uncovered.
  EXPECT_EQ(pixel(bare, 10, 10), (Px{24, 24, 30, 255}));
  EXPECT_EQ(pixel(bare, 0, 0)[3], 255);

  // The first columns alone are exactly the full strip's first columns.
  const auto part = render_frame_strip_columns(anim, r.document, {Background::checker(), 1, 1}, 41);
  ASSERT_EQ(part.width, 41u);
  for (std::uint32_t y = 0; y < 18; ++y)
    for (std::uint32_t x = 0; x < 41; ++x) ASSERT_EQ(pixel(part, x, y), pixel(strip, x, y));
}

TEST(RenderPreview, ChoosesIdleThenFirstAnimThenFirstSprite) {
  auto slime = sprite_preview_png(read(kSlime).document);
  ASSERT_TRUE(slime.has_value());
  const DecodedPng d = decode(*slime);
  // (16 + 2 * 1) * 32 = 576: the preview adds a margin of one cell, and that margin is where the
  // checker pixels below are read.
  EXPECT_EQ(d.picture.width, 576u);
  EXPECT_EQ(d.picture.height, 576u);
  EXPECT_EQ(pixel(d.picture, 0, 0), (Px{48, 48, 56, 255}));
  EXPECT_EQ(pixel(d.picture, 2, 0), (Px{68, 68, 78, 255}));
  EXPECT_EQ(pixel(d.picture, 2, 2), (Px{48, 48, 56, 255}));

  // Each sprite has one colour, so the colour at the centre tells which one was drawn. At 2x1 the
  // scale is 32 and the picture 128x96; its centre (64, 48) falls in cell (1, 0), inside the
  // sprite.
  const std::string two =
      "kromet 1\nsize 2x1\npalette aurora\n\nsprite a 2x1\nkk\n\nsprite b 2x1\nRR\n\n";
  auto colour_at_centre = [](const std::string& text) {
    auto png = sprite_preview_png(read(text).document);
    EXPECT_TRUE(png.has_value());
    // The zero pixel returned here can't match either expected colour, as both are opaque.
    if (!png) return Px{};
    const DecodedPng dp = decode(*png);
    return pixel(dp.picture, dp.picture.width / 2, dp.picture.height / 2);
  };
  const Palette pal = aurora();
  const Px black{pal.colors[0].r, pal.colors[0].g, pal.colors[0].b, 255};
  const auto red_i = *pal.find(U'R');
  const Px red{pal.colors[red_i].r, pal.colors[red_i].g, pal.colors[red_i].b, 255};
  // The idle anim wins although it comes second.
  EXPECT_EQ(colour_at_centre(two + "anim walk\nstep a\n\nanim idle\nstep b\n"), red);
  // "Idle" is no match, since names compare by case, so the first anim is drawn.
  EXPECT_EQ(colour_at_centre(two + "anim walk\nstep b\n\nanim Idle\nstep a\n"), red);
  // An idle that cannot bake falls back to the first sprite, not to another anim.
  EXPECT_EQ(colour_at_centre(two + "anim walk\nstep b\n\nanim idle\nstep nosuch\n"), black);

  // A document with no anim and no sprite to draw gives no preview rather than a blank one.
  EXPECT_FALSE(sprite_preview_png(new_document()).has_value());

  // Only one of the 40 rows is written out, yet the preview is expected to keep the declared
  // height.
  const PixelDocument wide = read("kromet 1\nsize 100x40\n\nsprite w 100x40\n" +
                                  std::string(100, 'k') + "\n").document;
  auto wide_png = sprite_preview_png(wide);
  ASSERT_TRUE(wide_png.has_value());
  const DecodedPng dw = decode(*wide_png);
  // The larger side sets the scale for both: 512 / 100 = 5, so (100 + 2) * 5 = 510 and (40 + 2) *
  // 5 = 210.
  EXPECT_EQ(dw.picture.width, 510u);
  EXPECT_EQ(dw.picture.height, 210u);
}

TEST(RenderPreview, ScaleFollowsTheLargerSide) {
  // The sides 256 and 1 reach past the limits, giving 2 and 512 before they are clamped to 4 and
  // 32; 0 is treated as 1.
  const std::pair<int, std::uint32_t> cases[] = {{16, 32}, {32, 16}, {64, 8}, {128, 4}, {256, 4}, {1, 32}, {0, 32}};
  for (auto [side, scale] : cases)
    EXPECT_EQ(preview_scale(std::uint16_t(side), std::uint16_t(side)), scale) << side;
}

}  // namespace
}  // namespace kromet
