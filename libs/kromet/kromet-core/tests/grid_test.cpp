// Grid operations, masked painting and the text views of a grid.
#include "kromet/grid.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

// Grids are written as rows of digits (a colour index) and `.` (transparent).
PixelGrid grid_of(const std::vector<std::string>& rows) {
  // The width comes from the first row, so later rows must not be longer. An empty list makes a
  // 0x0 grid without touching `rows[0]`.
  PixelGrid g = make_grid(rows.empty() ? 0 : static_cast<std::uint16_t>(rows[0].size()), static_cast<std::uint16_t>(rows.size()));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) {
      if (rows[y][x] != '.') g.at(std::uint32_t(x), std::uint32_t(y)) = static_cast<std::uint8_t>(rows[y][x] - '0');
    }
  }
  return g;
}

// Turns a grid back into the notation of `grid_of`. It gives digits for indexes 0 to 9, so the
// grids here stay within that range.
std::vector<std::string> rows_of(const PixelGrid& g) {
  std::vector<std::string> out;
  for (std::uint32_t y = 0; y < g.height; ++y) {
    std::string row;
    for (std::uint32_t x = 0; x < g.width; ++x) row += g.at(x, y) == kTransparent ? '.' : char('0' + g.at(x, y));
    out.push_back(row);
  }
  return out;
}

using Rows = std::vector<std::string>;

TEST(GridOps, FlipRotateShiftOutlineResize) {
  // The sides differ and the picture has no symmetry, so each wrong flip or turn would give
  // different rows.
  const PixelGrid g = grid_of({"123", "4.6"});
  // Flip 0 swaps left and right, 1 swaps top and bottom, and 2 does both, which equals the half
  // turn below.
  EXPECT_EQ(rows_of(flip_grid(g, 0)), (Rows{"321", "6.4"}));
  EXPECT_EQ(rows_of(flip_grid(g, 1)), (Rows{"4.6", "123"}));
  EXPECT_EQ(rows_of(flip_grid(g, 2)), (Rows{"6.4", "321"}));
  // Turn 0 is clockwise: the left column read upwards, 4 then 1, becomes the top row. Turn 1 is a
  // half turn and turn 2 is counterclockwise.
  EXPECT_EQ(rows_of(rotate_grid(g, 0)), (Rows{"41", ".2", "63"}));
  EXPECT_EQ(rows_of(rotate_grid(g, 1)), (Rows{"6.4", "321"}));
  EXPECT_EQ(rows_of(rotate_grid(g, 2)), (Rows{"36", "2.", "14"}));
  EXPECT_EQ(rows_of(shift_grid(g, 3, 0)), (Rows{"...", "..."}));
  // Cells pushed over the edge are lost rather than wrapped around, and empty ones come in on the
  // other side.
  EXPECT_EQ(rows_of(shift_grid(g, -1, 0)), (Rows{"23.", ".6."}));
  // The largest and smallest 32-bit offsets must not overflow when added to or taken from a
  // coordinate. The smallest is written as a subtraction because 2147483648 does not fit an `int`.
  EXPECT_EQ(rows_of(shift_grid(g, 2147483647, -2147483647 - 1)), (Rows{"...", "..."}));
  EXPECT_EQ(rows_of(outline_grid(grid_of({"...", ".1.", "..."}), 9)), (Rows{".9.", "919", ".9."}));
  // With no empty cell there is nowhere to put an outline, and the grid does not grow to make
  // room.
  EXPECT_EQ(rows_of(outline_grid(grid_of({"11", "11"}), 9)), (Rows{"11", "11"}));
  EXPECT_EQ(rows_of(outline_grid(grid_of({"..", ".."}), 9)), (Rows{"..", ".."}));
  // Resizing does not scale. The top left corner stays in place, columns 3 and 4 are cut off and
  // two empty rows are added below.
  EXPECT_EQ(rows_of(resize_grid(grid_of({"1234", "5678", "1234", "5678"}), 2, 6)),
            (Rows{"12", "56", "12", "56", "..", ".."}));
  // The indexes come sorted and without repeats, and transparency is not among them.
  EXPECT_EQ(colors_used(grid_of({"31.", "3.1"})), (std::vector<std::uint8_t>{1, 3}));
}

TEST(GridOps, MaskedPaintLooksAtTheSnapshot) {
  PixelGrid g = grid_of({"1.", ".."});
  {
    auto p = masked_painter_new(g, PaintMask{});
    masked_paint(p, -1, 0, 2);
    masked_paint(p, 2, 0, 2);
    // The cell already holds 1, so painting it again counts no change, and the two calls above
    // fall outside the grid.
    masked_paint(p, 0, 0, 1);
    EXPECT_EQ(p.changed, 0u);
  }
  {
    auto p = masked_painter_new(g, PaintMask{PaintMask::Kind::Empty, {}});
    masked_paint(p, 1, 0, 3);
    masked_paint(p, 1, 0, 4);  // its own earlier cell: still empty in the snapshot
    masked_paint(p, 0, 0, 4);  // drawn in the snapshot: left alone
    // The cell at 1,0 is counted twice, once for 3 and once for 4.
    EXPECT_EQ(p.changed, 2u);
    EXPECT_EQ(rows_of(g), (Rows{"14", ".."}));
  }
  {
    // The blocks share `g`, but a new painter takes a new snapshot. It sees the 4 left by the
    // block above, so that is the one cell painted.
    auto p = masked_painter_new(g, PaintMask{PaintMask::Kind::Keys, {4}});
    masked_paint(p, 0, 0, 5);
    masked_paint(p, 1, 0, 5);
    masked_paint(p, 0, 1, 5);
    EXPECT_EQ(rows_of(g), (Rows{"15", ".."}));
  }
}

TEST(GridText, RowsAndRuler) {
  const Palette pal = palette_new("p", {{"black", U'k', 0, 0, 0}});
  PixelGrid g = make_grid(12, 3);
  g.at(0, 0) = 0;
  g.at(11, 0) = 0;
  // The palette has a single color, so index 200 has no key and shows as `?`.
  g.at(5, 2) = 200;
  EXPECT_EQ(grid_rows_text(g, pal), (std::vector<std::string>{"k..........k", "............", ".....?......"}));
  g.at(5, 2) = kTransparent;
  EXPECT_EQ(grid_text_with_ruler(g, pal),
            "    0    5    10\n"
            "    |    |    | \n"
            "0 | k..........k\n"
            "1 | ............\n"
            "2 | ............\n");
  // The tick line is padded to the grid's width, here one tick and four spaces, while the number
  // line ends after its last label.
  EXPECT_EQ(grid_text_with_ruler(make_grid(5, 1), pal), "    0\n    |    \n0 | .....\n");
  EXPECT_EQ(grid_text_with_ruler(make_grid(0, 2), pal), "    \n    \n0 | \n1 | \n");
  // Eleven rows are numbered 0 to 10, so the margin widens by one character and single digits are
  // right-aligned. Ten rows end at 9 and keep the narrow margin.
  const std::string eleven = grid_text_with_ruler(make_grid(1, 11), pal);
  EXPECT_NE(eleven.find("\n 0 | .\n"), std::string::npos);
  EXPECT_NE(eleven.find("\n10 | .\n"), std::string::npos);
  EXPECT_EQ(grid_text_with_ruler(make_grid(1, 10), pal).substr(0, 6), "    0\n");
  EXPECT_EQ(eleven.substr(0, 7), "     0\n");
}

TEST(GridText, ColourSource) {
  const Palette pal = palette_new("p", {{"black", U'k', 1, 2, 3}});
  PixelGrid g = make_grid(2, 1);
  g.at(0, 0) = 0;
  g.at(1, 0) = 7;
  const GridColorSource src(g, pal);
  EXPECT_EQ(src.size().width, 2);
  EXPECT_EQ(src.color_at(0, 0), (Rgb{1, 2, 3}));
  // An index the palette does not have gives this fixed color instead of nothing, which sets it
  // apart from a transparent cell.
  EXPECT_EQ(src.color_at(1, 0), (Rgb{255, 0, 220}));
  EXPECT_EQ(src.color_at(-1, 0), std::nullopt);
  EXPECT_EQ(src.color_at(0, 1), std::nullopt);
  // The source is not rebuilt after this change, so the next check shows that it reads the grid as
  // it is now, not as it was when the source was made.
  g.at(0, 0) = kTransparent;
  EXPECT_EQ(src.color_at(0, 0), std::nullopt);
}

}  // namespace
}  // namespace kromet
