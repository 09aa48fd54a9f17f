// The tile frame's sizes and the fitting of its title.
#include "app/kit/ui_kit.hpp"

#include <base/utf8.hpp>

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

// Checks hud_geometry and fit_hud_title against tables of inputs; neither test creates a toolkit
// context. The 400 × 79 row expects the same cut and arm as 100 × 50, so a long side alone does
// not bring the larger sizes. That row also keeps the grips off although it is active.
TEST(KitHud, GeometryFollowsTheShorterSide) {
  const struct {
    float w, h;
    bool active;
    HudGeometry want;
  } cases[] = {
      {100, 50, false, {8, 10, 1.0f, 1.4f, false, 6 + 9.0f / 3}},
      {400, 300, true, {22, 26, 1.4f, 2.0f, true, 14}},
      {400, 300, false, {22, 26, 1.0f, 1.4f, false, 14}},
      {400, 79, true, {8, 10, 1.4f, 2.0f, false, 6 + 79 * 0.18f / 3}},
      {200, 150, true, {12, 18, 1.4f, 2.0f, true, 6 + 24.0f / 3}},
  };
  for (const auto& c : cases) {
    HudGeometry g = hud_geometry(c.w, c.h, c.active);
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.active ? " active" : ""));
    EXPECT_FLOAT_EQ(g.cut, c.want.cut);
    EXPECT_FLOAT_EQ(g.arm, c.want.arm);
    EXPECT_FLOAT_EQ(g.thin, c.want.thin);
    EXPECT_FLOAT_EQ(g.thick, c.want.thick);
    EXPECT_EQ(g.grips, c.want.grips);
    EXPECT_FLOAT_EQ(g.grip_gap, c.want.grip_gap);
  }
}

TEST(KitHud, TitleIsCutByCharactersWithAnEllipsis) {
  // Every character, "…" included, is 10 points wide.
  auto measure = [](std::string_view t) { return 10.0f * static_cast<float>(::base::utf8_length(t)); };
  // Eight letters need 80 points, so 79 leaves room for six letters and the ellipsis, 70 in all.
  // At 9 not even the ellipsis fits and there is no title, while an empty title fits in no room.
  const struct {
    std::string_view title;
    float room;
    std::optional<std::string> want;
  } cases[] = {
      {"terminal", 80, "terminal"},  {"terminal", 79, "termin…"}, {"terminal", 10, "…"},
      {"terminal", 9, std::nullopt}, {"x", 5, std::nullopt},      {"日本語のタイトル", 40, "日本語…"},
      {"ab", 10, "…"},               {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_hud_title(c.title, c.room, measure), c.want) << c.title << " " << c.room;
}

}  // namespace
}  // namespace tolvane::app
