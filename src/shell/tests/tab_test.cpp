// Cell colours from a shell tab's palette, with inverse and dim.
#include "shell/shell_session.hpp"
#include "shell/tab.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Checks which foreground and background cell_colors gives for a terminal cell, depending on the
// tab it sits in. The first two tests use a shell tab whose palette has a different colour in
// every slot, filled here, so a lookup in the wrong slot shows up as a wrong colour; slot 5, for
// example, is (5, 105, 7). The last test uses a tab of another kind, where the colours of the cell
// must not matter.
Tab shell_tab_with_palette() {
  Tab tab;
  ShellSession& shell = *tab.kind.emplace<TabPayload<ShellSession>>(make_tab_payload<ShellSession>());
  for (std::size_t i = 0; i < shell.palette.size(); ++i)
    shell.palette[i] = Color::rgb(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(100 + i), 7);
  return tab;
}

vt::Cell cell(vt::Color fg, vt::Color bg, std::uint16_t attrs = 0) {
  vt::Cell c;
  c.ch = U'x';
  c.fg = fg;
  c.bg = bg;
  c.attrs = attrs;
  return c;
}

TEST(CellColors, FromPaletteCubeAndRamp) {
  Tab tab = shell_tab_with_palette();
  const auto& p = tab.shell()->palette;
  using N = vt::NamedColor;
  // Indices 0 to 15 come from the palette and the rest are computed. Index 67 is 16 + 36 * 1 + 6 *
  // 2 + 3, so its cube levels are 1, 2 and 3, and a level n above zero gives 55 + 40 * n: 95, 135,
  // 175. The grey ramp is 8 + 10 * (index - 232), so 255 gives 238.
  struct Case {
    vt::Color color;
    Color expected;
  } cases[] = {
      {vt::Color::rgb(1, 2, 3), Color::rgb(1, 2, 3)},
      {vt::Color::indexed(5), p[5]},
      {vt::Color::indexed(15), p[15]},
      {vt::Color::indexed(16), Color::rgb(0, 0, 0)},
      {vt::Color::indexed(16 + 36 * 1 + 6 * 2 + 3), Color::rgb(95, 135, 175)},
      {vt::Color::indexed(231), Color::rgb(255, 255, 255)},
      {vt::Color::indexed(232), Color::rgb(8, 8, 8)},
      {vt::Color::indexed(255), Color::rgb(238, 238, 238)},
      {vt::Color::named(N::BrightBlue), p[12]},
      {vt::Color::named(N::DimRed), p[1]},
      {vt::Color::named(N::DimWhite), p[7]},
      {vt::Color::named(N::Foreground), p[kPaletteForeground]},
      {vt::Color::named(N::BrightForeground), p[kPaletteForeground]},
      {vt::Color::named(N::DimForeground), p[kPaletteForeground]},
      {vt::Color::named(N::Background), p[kPaletteBackground]},
      {vt::Color::named(N::Cursor), p[kPaletteCursor]},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cell_colors(tab, cell(c.color, vt::Color::default_bg())).first, c.expected)
        << int(c.color.kind) << " " << int(c.color.r);
  }
}

TEST(CellColors, InverseThenDim) {
  Tab tab = shell_tab_with_palette();
  const auto& p = tab.shell()->palette;
  auto [fg, bg] = cell_colors(tab, cell(vt::Color::rgb(200, 0, 0), vt::Color::rgb(0, 0, 200), vt::kInverse));
  EXPECT_EQ(fg, Color::rgb(0, 0, 200));
  EXPECT_EQ(bg, Color::rgb(200, 0, 0));
  // Dim changes only the fourth component of the foreground; the background keeps its palette
  // colour.
  auto [dim_fg, dim_bg] = cell_colors(tab, cell(vt::Color::rgb(255, 0, 0), vt::Color::default_bg(), vt::kDim));
  EXPECT_EQ(dim_fg, Color::unmultiplied(255, 0, 0, 180));
  EXPECT_EQ(dim_bg, p[kPaletteBackground]);
}

TEST(CellColors, OtherKindsAreWhiteOnWhite) {
  Tab tab;
  tab.kind = TabPayload<ViewerState>{};  // the kind alone matters; its payload lives above this layer
  auto [fg, bg] = cell_colors(tab, cell(vt::Color::rgb(1, 2, 3), vt::Color::rgb(4, 5, 6)));
  EXPECT_EQ(fg, Color::rgb(255, 255, 255));
  EXPECT_EQ(bg, Color::rgb(255, 255, 255));
}

}  // namespace
}  // namespace tolvane
