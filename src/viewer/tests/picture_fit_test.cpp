// Fitting pictures to the tile and to the GPU's texture limit.
#include "viewer/picture_fit.hpp"

#include <gtest/gtest.h>

namespace tolvane::viewer {
namespace {

TEST(PictureFit, FactorNeverEnlargesAndNeverVanishes) {
  const struct {
    float room_w, room_h;
    std::uint32_t w, h;
    float want;
  } cases[] = {
      {100, 100, 1000, 1000, 0.1f},   // ten times too large both ways
      {100, 100, 50, 20, 1.0f},       // smaller than the room keeps its size
      {100, 100, 100000, 10, 0.05f},  // a far wider strip stops at 0.05
      {200, 100, 400, 400, 0.25f},    // the tighter side wins
      {100, 100, 0, 0, 1.0f},
      {0, 0, 10, 10, 0.05f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(fit_factor(c.room_w, c.room_h, c.w, c.h), c.want) << c.w << "×" << c.h;
}

TEST(PictureFit, APictureOverTheTextureLimitIsScaledDownNotDropped) {
  // 8×2: left half white, right half black.
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 8; ++x) {
      std::uint8_t v = x < 4 ? 255 : 0;
      rgba.insert(rgba.end(), {v, v, v, 255});
    }
  ScaledPicture small = fit_within_texture_limit(rgba, 8, 2, 4);
  EXPECT_EQ(small.width, 4u);
  EXPECT_EQ(small.height, 1u);
  ASSERT_EQ(small.rgba.size(), 16u);
  EXPECT_EQ(small.rgba[0], 255);   // averages of white
  EXPECT_EQ(small.rgba[12], 0);    // and of black
  EXPECT_EQ(small.rgba[15], 255);  // opaque stays opaque

  ScaledPicture same = fit_within_texture_limit(rgba, 8, 2, 8);
  EXPECT_EQ(same.width, 8u);
  EXPECT_EQ(same.rgba, rgba);

  ScaledPicture strip = fit_within_texture_limit(std::vector<std::uint8_t>(4000 * 1 * 4, 7), 4000, 1, 16);
  EXPECT_EQ(strip.width, 16u);
  EXPECT_EQ(strip.height, 1u);
}

}  // namespace
}  // namespace tolvane::viewer
