// Drawing a decoded picture onto premultiplied pixels: exact coverage at
// fractional edges, bilinear sampling of premultiplied texels that repeat
// the clipped source's edge, source-over blending, the touched box, and
// every call that cannot draw leaving the pixels alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "images/draw.hpp"

namespace vesk {
namespace {

using Rgba = std::array<uint8_t, 4>;

DecodedImage picture(uint32_t width, uint32_t height, std::vector<Rgba> pixels) {
  DecodedImage image{{}, width, height, uint64_t{width} * height};
  for (const Rgba& p : pixels) image.pixels.insert(image.pixels.end(), p.begin(), p.end());
  return image;
}

struct Surface {
  uint32_t width, height;
  std::vector<uint8_t> pixels;
  Surface(uint32_t w, uint32_t h, Rgba fill = {0, 0, 0, 255}) : width(w), height(h) {
    for (uint32_t i = 0; i < w * h; ++i) pixels.insert(pixels.end(), fill.begin(), fill.end());
  }
  Rgba at(uint32_t x, uint32_t y) const {
    const uint8_t* p = pixels.data() + (size_t{y} * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  std::optional<DrawnBox> draw(const DecodedImage& image, double sx, double sy, double sw, double sh, double dx, double dy,
                               double dw, double dh) {
    return draw_image_pixels(pixels.data(), width, height, image, sx, sy, sw, sh, dx, dy, dw, dh);
  }
};

constexpr Rgba red{255, 0, 0, 255};
constexpr Rgba blue{0, 0, 255, 255};
constexpr Rgba black{0, 0, 0, 255};

TEST(ImageDraw, OnePixelAtItsOwnSize) {
  Surface s(20, 20);
  EXPECT_EQ(s.draw(picture(1, 1, {red}), 0, 0, 1, 1, 10, 10, 1, 1), (DrawnBox{10, 10, 11, 11}));
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 20; ++x) EXPECT_EQ(s.at(x, y), (x == 10 && y == 10 ? red : black)) << x << "," << y;
}

TEST(ImageDraw, FractionalEdgesCoverHalfAPixel) {
  Surface s(20, 2);
  const DecodedImage white = picture(1, 1, {{255, 255, 255, 255}});
  EXPECT_EQ(s.draw(white, 0, 0, 1, 1, 10.5, 0, 1, 1), (DrawnBox{10, 0, 12, 1}));
  EXPECT_EQ(s.at(10, 0), (Rgba{128, 128, 128, 255}));  // 127.5 rounds away from zero
  EXPECT_EQ(s.at(11, 0), (Rgba{128, 128, 128, 255}));
  EXPECT_EQ(s.at(12, 0), black);
}

TEST(ImageDraw, ANegativeSizeNormalisesWithoutMirroring) {
  const DecodedImage two = picture(2, 1, {red, blue});
  Surface a(4, 1), b(4, 1);
  a.draw(two, 0, 0, 2, 1, 0, 0, 2, 1);
  b.draw(two, 2, 0, -2, 1, 2, 0, -2, 1);
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_EQ(a.at(0, 0), red);
  EXPECT_EQ(a.at(1, 0), blue);
}

TEST(ImageDraw, CallsThatCannotDrawChangeNothing) {
  const DecodedImage one = picture(1, 1, {red});
  DecodedImage short_pixels = one;
  short_pixels.pixels.pop_back();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    const DecodedImage& image;
    double args[8];
  } cases[] = {
      {"not a number", one, {0, 0, 1, 1, nan, 0, 1, 1}},
      {"infinite", one, {0, 0, 1, 1, 0, 0, inf, 1}},
      {"zero source width", one, {0, 0, 0, 1, 0, 0, 1, 1}},
      {"source outside the picture", one, {5, 5, 1, 1, 0, 0, 1, 1}},
      {"destination outside the surface", one, {0, 0, 1, 1, 50, 50, 1, 1}},
      {"destination left of the surface", one, {0, 0, 1, 1, -5, 0, 2, 1}},
      {"zero destination width", one, {0, 0, 1, 1, 0, 0, 0, 1}},
      {"pixels too short", short_pixels, {0, 0, 1, 1, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    Surface s(8, 8);
    const auto before = s.pixels;
    const double* a = c.args;
    EXPECT_FALSE(s.draw(c.image, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7])) << c.name;
    EXPECT_EQ(s.pixels, before) << c.name;
  }
}

TEST(ImageDraw, MagnifiedRampsWithFlatOuterHalfTexels) {
  const DecodedImage four = picture(2, 2, {red, black, black, blue});
  Surface s(200, 200, {0, 0, 0, 255});
  EXPECT_EQ(s.draw(four, 0, 0, 2, 2, 0, 0, 200, 200), (DrawnBox{0, 0, 200, 200}));
  for (uint32_t x = 0; x < 50; ++x) EXPECT_EQ(s.at(x, 0), red) << x;  // the outer half texel repeats the edge
  EXPECT_EQ(s.at(199, 199), blue);
  uint8_t last = 255;
  for (uint32_t x = 50; x < 150; ++x) {  // red fades toward black along the top row
    EXPECT_LE(s.at(x, 0)[0], last) << x;
    last = s.at(x, 0)[0];
  }
  EXPECT_EQ(s.at(150, 0)[0], 0);
  EXPECT_GT(s.at(100, 0)[0], 100);
  EXPECT_LT(s.at(100, 0)[0], 155);
}

TEST(ImageDraw, TransparencyNeitherPaintsNorBleeds) {
  Surface s(10, 10, {0, 0, 0, 255});
  EXPECT_EQ(s.draw(picture(1, 1, {{255, 0, 0, 0}}), 0, 0, 1, 1, 2, 2, 4, 4), (DrawnBox{2, 2, 6, 6}));
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 10; ++x) EXPECT_EQ(s.at(x, y), black);
  // A transparent red beside opaque blue: the blend between them carries
  // no red at all, since texels are premultiplied before filtering.
  Surface t(40, 1, {0, 0, 0, 0});
  t.draw(picture(2, 1, {{255, 0, 0, 0}, blue}), 0, 0, 2, 1, 0, 0, 40, 1);
  for (uint32_t x = 0; x < 40; ++x) EXPECT_EQ(t.at(x, 0)[0], 0) << x;
  EXPECT_EQ(t.at(39, 0), blue);
  EXPECT_EQ(t.at(0, 0), (Rgba{0, 0, 0, 0}));
}

TEST(ImageDraw, HalfTransparentOverOpaque) {
  Surface s(1, 1, {0, 0, 255, 255});
  s.draw(picture(1, 1, {{255, 0, 0, 128}}), 0, 0, 1, 1, 0, 0, 1, 1);
  // s = (128, 0, 0, 128) premultiplied; k = 1 − 128/255.
  const float k = 1.0F - 128.0F / 255.0F;
  EXPECT_EQ(s.at(0, 0), (Rgba{128, 0, static_cast<uint8_t>(std::round(255 * k)), 255}));
}

TEST(ImageDraw, SubRectanglesSampleOnlyTheirOwnTexels) {
  // The right half (blue) of a red|blue picture, stretched: no red creeps
  // in at its left edge, because samples repeat the clipped source's edge.
  Surface s(30, 1);
  s.draw(picture(2, 1, {red, blue}), 1, 0, 1, 1, 0, 0, 30, 1);
  for (uint32_t x = 0; x < 30; ++x) EXPECT_EQ(s.at(x, 0), blue) << x;
}

}  // namespace
}  // namespace vesk
