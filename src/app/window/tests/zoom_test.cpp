// The interface scale from the terminal text size, and the text sizes.
#include "app/window/zoom.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolvane::app {
namespace {

// These tests pin the path from text size to scale to the five rounded sizes, and what the stored
// scale accepts. The last one expects 1.0 before its first write, and the scale is process-wide,
// so no earlier test in the same process may call set_ui_zoom.
TEST(UiZoom, FollowsTheTextSizeWithinItsLimits) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const struct {
    float font_size;
    float zoom;
    float heading;
  } cases[] = {
      {16.0f, 1.0f, 18.0f},  {4.0f, 0.5f, 9.0f},   {64.0f, 3.0f, 54.0f}, {8.0f, 0.5f, 9.0f},
      {40.0f, 2.5f, 45.0f},  {17.0f, 1.0625f, 19.0f}, {0.0f, 0.5f, 9.0f}, {-3.0f, 0.5f, 9.0f},
      {inf, 1.0f, 18.0f},    {-inf, 1.0f, 18.0f},  {std::nanf(""), 1.0f, 18.0f},
      {1e-40f, 0.5f, 9.0f},  // a subnormal size still lands on the floor
  };
  for (const auto& c : cases) {
    // Size 17 gives 17 × 0.0625 = 1.0625, and the heading 18 × 1.0625 = 19.125 rounds to 19.
    float zoom = zoom_for_font_size(c.font_size);
    EXPECT_FLOAT_EQ(zoom, c.zoom) << "font size " << c.font_size;
    EXPECT_FLOAT_EQ(text_sizes_for(zoom).heading, c.heading) << "font size " << c.font_size;
  }
}

TEST(UiZoom, TextSizesRoundHalvesAwayFromZero) {
  // 1.25 × 10 = 12.5 → 13; 1.25 × 12 = 15; 1.25 × 18 = 22.5 → 23.
  EXPECT_EQ(text_sizes_for(1.25f), (TextSizes{13.0f, 15.0f, 15.0f, 15.0f, 23.0f}));
  EXPECT_EQ(text_sizes_for(1.0f), (TextSizes{10.0f, 12.0f, 12.0f, 12.0f, 18.0f}));
}

TEST(UiZoom, StoredValueIsAlwaysAPositiveNormalNumber) {
  EXPECT_FLOAT_EQ(ui_zoom(), 1.0f);  // before the first frame
  set_ui_zoom(2.0f);
  EXPECT_FLOAT_EQ(ui_zoom(), 2.0f);
  // The scale is 2.0 on entry, so the first bad value shows that rejection resets it instead of
  // keeping the old one.
  for (float bad : {0.0f, -1.0f, std::nanf(""), std::numeric_limits<float>::infinity(), 1e-40f}) {
    set_ui_zoom(bad);
    EXPECT_FLOAT_EQ(ui_zoom(), 1.0f) << bad;
  }
}

}  // namespace
}  // namespace tolvane::app
