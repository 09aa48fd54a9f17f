// Shape lines: rasterising, masks, and every fault with its exact text.
#include "kromet/draw.hpp"
#include "kromet/grid.hpp"
#include "kromet/palette.hpp"

#include <gtest/gtest.h>

namespace kromet {
namespace {

using Rows = std::vector<std::string>;

// Draws the lines on a blank w x h grid under aurora and returns its rows.
Rows draw(std::uint16_t w, std::uint16_t h, const std::vector<std::string>& lines, const Rows& start = {}) {
  const Palette pal = aurora();
  PixelGrid g = make_grid(w, h);
  // The start rows may be fewer or shorter than the grid; cells they do not reach stay
  // transparent, and `""` skips a row. They must not reach past the grid.
  for (std::size_t y = 0; y < start.size(); ++y) {
    for (std::size_t x = 0; x < start[y].size(); ++x) {
      // The lookup is dereferenced without a check, so start rows may use only aurora's keys and
      // `.`.
      if (start[y][x] != '.') g.at(std::uint32_t(x), std::uint32_t(y)) = *pal.find(char32_t(start[y][x]));
    }
  }
  for (const auto& line : lines) {
    // The lines share one grid, so a later line sees what earlier ones drew. A fault marks the
    // test as failed but does not stop the remaining lines.
    const auto r = apply_shape_line(g, line, pal);
    if (auto* e = std::get_if<DrawError>(&r)) ADD_FAILURE() << line << ": " << e->message;
  }
  return grid_rows_text(g, pal);
}

// Draws one line over the start rows, prepared as in `draw`, and returns how many cells it
// changed. A fault gives 999999, a number no expectation here uses, so it cannot pass for a count.
std::uint64_t changed(std::uint16_t w, std::uint16_t h, const std::string& line, const Rows& start = {}) {
  const Palette pal = aurora();
  PixelGrid g = make_grid(w, h);
  for (std::size_t y = 0; y < start.size(); ++y) {
    for (std::size_t x = 0; x < start[y].size(); ++x) {
      if (start[y][x] != '.') g.at(std::uint32_t(x), std::uint32_t(y)) = *pal.find(char32_t(start[y][x]));
    }
  }
  const auto r = apply_shape_line(g, line, pal);
  return std::holds_alternative<std::uint64_t>(r) ? std::get<std::uint64_t>(r) : 999999;
}

TEST(Shapes, Rectangles) {
  // The shape word and the `x` of the size may be in either case. Color keys may not: `r` and `R`
  // are two different colors.
  EXPECT_EQ(draw(6, 4, {"RECT 1,1 3X2 r"}), draw(6, 4, {"rect 1,1 3x2 r"}));
  EXPECT_EQ(draw(6, 4, {"rect 1 , 1 3x2 R"}), (Rows{"......", ".RRR..", ".RRR..", "......"}));
  // A size may be written with a comma, like a point.
  EXPECT_EQ(draw(6, 4, {"rect 1,1 3,2 R"}), draw(6, 4, {"rect 1,1 3x2 R"}));
  // The sum works out to 1024, the number of cells changed, although the line asks for a width of
  // 2000.
  EXPECT_EQ(changed(2048, 1, "rect 0,0 2000x1 R"), 0u + 2000 - 2000 + 1024);
  // A shape that lies wholly outside the grid is no fault; it simply changes nothing.
  EXPECT_EQ(changed(4, 4, "rect 10,10 2x2 R"), 0u);
  // `.` erases, and erasing an empty cell is not counted as a change.
  EXPECT_EQ(changed(4, 4, "dot 3,3 ."), 0u);
}

TEST(Shapes, CirclesEllipsesLinesPolygons) {
  // Radius 0 still paints the center pixel.
  const Rows zero = draw(5, 5, {"circle 2,2 0 W"});
  EXPECT_EQ(zero, (Rows{".....", ".....", "..W..", ".....", "....."}));
  const Rows three = draw(20, 20, {"circle 12,14 3 W"});
  // The row through the center spans x = 12 - 3 to 12 + 3, that is 9 to 15: nine dots, seven
  // painted cells, four dots.
  EXPECT_EQ(three[14], "........." "WWWWWWW" "....");
  // 3.5,3.5 is the exact middle of an 8x8 grid, so the circle must equal its own mirror image both
  // ways. A rounding that favored one side would show up here.
  const Rows corner = draw(8, 8, {"circle 3.5,3.5 2 W"});
  for (std::size_t y = 0; y < 8; ++y) {
    EXPECT_EQ(corner[y], std::string(corner[y].rbegin(), corner[y].rend())) << y;
    EXPECT_EQ(corner[y], corner[7 - y]) << y;
  }
  // Swapping the ends must give the same pixels. On a slope of 1 in 3, the column where the line
  // steps down could otherwise depend on the direction.
  EXPECT_EQ(draw(4, 2, {"line 0,0 3,1 k"}), draw(4, 2, {"line 3,1 0,0 k"}));
  // The outline belongs to the filled area: row y is painted from x = y through x = 4.
  EXPECT_EQ(draw(5, 5, {"poly 0,0 4,0 4,4 k"}), (Rows{"kkkkk", ".kkkk", "..kkk", "...kk", "....k"}));
  EXPECT_EQ(draw(5, 1, {"dot 0,0 2,0 4,0 k"}), (Rows{"k.k.k"}));
}

TEST(Shapes, Masks) {
  // On row 4 the ellipse covers x = 2 to 8. The two `n` cells to its left stay as they were, and
  // row 5, inside the ellipse but empty, is not painted because the mask asks for `n`.
  const Rows on_n = draw(10, 10, {"ellipse 5,5 3,2 N on n"}, {".........", ".........", "", "", "nnnnnnnnn"});
  EXPECT_EQ(on_n[4], "nnNNNNNNN.");
  EXPECT_EQ(on_n[5], "..........");
  const Rows on_empty = draw(10, 10, {"ellipse 5,5 3,2 N on ."}, {"", "", "", "", "", "..kkkk"});
  // The ellipse reaches x = 2 to 8 on this row. The drawn cells 2 to 5 are kept and the empty
  // ones, 6 to 8, are filled.
  EXPECT_EQ(on_empty[5], "..kkkkNNN.");
  const Rows on_two = draw(10, 10, {"ellipse 5,5 3,2 N on nk"}, {"", "", "", "", "", "..nkR"});
  // The keys after `on` form a set: `n` and `k` are both painted over, while `R` and the empty
  // cells are left alone.
  EXPECT_EQ(on_two[5], "..NNR.....");
}

TEST(Shapes, StampShadeMirrorOutline) {
  // In a stamp `.` keeps what is below and `_` erases it, so the last row turns `.RRR` into
  // `..W..`.
  EXPECT_EQ(draw(5, 4, {"stamp 1,1 kWk/k.k/_W_"}, {"", "", "", ".RRR"}), (Rows{".....", ".kWk.", ".k.k.", "..W.."}));
  // The rows change 3, 2 and 3 cells. The last 3 are two erased pixels and one repainted.
  EXPECT_EQ(changed(5, 4, "stamp 1,1 kWk/k.k/_W_", {"", "", "", ".RRR"}), 8u);
  // Shade darkens each colour's bottom and right edges, grid edges included.
  EXPECT_EQ(draw(3, 3, {"shade"}, {"RRR", "RRR", "RRk"}), (Rows{"RRr", "RRr", "rrk"}));
  // The row has no `n`, yet `R` is still darkened, so the mask does not hold the shade back here.
  EXPECT_EQ(draw(2, 1, {"shade on n"}, {"Rk"}), (Rows{"rk"}));
  // Columns 0 and 1 are copied to 4 and 3, replacing what was drawn there. With an odd width the
  // middle column keeps its own content.
  EXPECT_EQ(draw(5, 1, {"mirror"}, {"RK.Ck"}), (Rows{"RK.KR"}));
  // The second outline goes around the first, since the `k` ring is drawn by then. Corners stay
  // open because only cells beside, above or below a drawn one are colored.
  EXPECT_EQ(draw(5, 5, {"outline k", "outline W"}, {"", "", "..R"}),
            (Rows{"..W..", ".WkW.", "WkRkW", ".WkW.", "..W.."}));
}

TEST(Shapes, FaultsInTheirOrder) {
  struct Case {
    std::string line;
    std::string message;
    // Left empty when the case checks only the message and the kind.
    std::string hint;
    IssueKind kind = IssueKind::E205;
  };
  const Palette pico = builtin_palette("pico8");
  // Several cases pin which check answers first. `kk` is no key at all and gets the general kind,
  // while `b` is a single key the palette lacks and gets E105. `inf` and `0x10` are refused as
  // coordinates although common number readers accept them.
  const Case cases[] = {
      {"square 1,1 k", "`square` is not a shape",
       "shape lines are: rect X,Y WxH C · ellipse CX,CY RX,RY C · circle CX,CY R C · line X,Y X,Y C · poly X,Y X,Y "
       "X,Y C · dot X,Y C · stamp X,Y ROW/ROW · mirror · outline C · shade (C is a palette key; add `on KEYS` to paint "
       "only over those colors)"},
      {"ellipse 5,5 3,2 N on", "`on` takes exactly one thing after it, at the end of the line",
       "write `on` then the keys to paint over with no spaces, e.g. `ellipse 15,17 9,8 N on n`; `on *` is anything "
       "drawn, `on .` is only empty pixels"},
      {"ellipse 5,5 3,2 N on n k", "`on` takes exactly one thing after it, at the end of the line", ""},
      {"ellipse 5,5 3,2 R on kx", "`x` is not a color in palette `pico8`", "use one of this palette's keys: kdmgnKwWROYGBiPt",
       IssueKind::E105},
      {"shade k", "`shade` has extra words after it", "`shade` takes nothing: it darkens each color's bottom and right edges"},
      {"mirror 3", "`mirror` has extra words after it", "`mirror` takes nothing: it copies the left half onto the right"},
      {"stamp 1,1", "`stamp` takes a corner and its rows",
       "write `stamp X,Y ROW/ROW/ROW`, e.g. `stamp 10,12 kWk/kkk` — `.` leaves a pixel alone, `_` erases it"},
      {"outline", "`outline` takes one color", "write `outline k` after the shapes it should go around"},
      {"outline .", "an outline needs a color, not `.`", "write `outline k`"},
      {"rect", "this `rect` is missing its numbers or its color",
       "write it like `rect 4,6 10x8 R` — the color is the last word (before any `on`)"},
      {"circle 1,1 k", "this `circle` is missing its numbers or its color", ""},
      {"ellipse 1,1 2 k", "this `ellipse` is missing its numbers or its color", ""},
      {"dot 1,1 kk", "`kk` is not a color",
       "a color is one palette key (kdmgnKwWROYGBiPt), or `.` to erase; it is the last word of the line"},
      {"dot 1,1 b", "`b` is not a color in palette `pico8`",
       "did you mean `B` or `k`? This palette's keys are: kdmgnKwWROYGBiPt", IssueKind::E105},
      {"line 1,1 k", "this needs at least 2 point(s) before its color", "write it like `line 10,15 14,15 k`"},
      {"poly 1,1 2,2 k", "this needs at least 3 point(s) before its color", "write it like `poly 15,17 17,17 16,19 O`"},
      {"rect 4,6 0x8 R", "`0x8` is not a size",
       "a rectangle is its top-left corner then `WIDTHxHEIGHT`, both at least 1: `rect 4,6 10x8 R`"},
      {"rect 0,0 5000x1 R", "`5000x1` is not a size", ""},
      {"rect a,6 2x2 R", "`a,6` is not a point", "a point is `X,Y` with no space, e.g. `rect 4,6 10x8 R`"},
      {"dot 1,2,3 k", "`1,2,3` is not a point", "a point is `X,Y` with no space, e.g. `dot 12,14 20,14 k`"},
      {"dot inf,2 k", "`inf,2` is not a point", ""},
      {"dot 0x10,2 k", "`0x10,2` is not a point", ""},
      {"circle 1,1 -2 k", "a radius cannot be negative",
       "radii are how far the shape reaches from its center, e.g. `ellipse 16,18 10,9 N`"},
      {"stamp 1,1 kQ", "`Q` is not a color in palette `pico8`", "use one of this palette's keys: kdmgnKwWROYGBiPt",
       IssueKind::E105},
  };
  for (const Case& c : cases) {
    // A fresh grid per case keeps one line from influencing the next.
    PixelGrid g = make_grid(8, 8);
    const PixelGrid before = g;
    const auto r = apply_shape_line(g, c.line, pico);
    // This has to stop the test, because `std::get` below would throw if the line had been drawn.
    ASSERT_TRUE(std::holds_alternative<DrawError>(r)) << c.line;
    const DrawError& e = std::get<DrawError>(r);
    EXPECT_EQ(e.message, c.message) << c.line;
    if (!c.hint.empty()) {
      EXPECT_EQ(e.hint, c.hint) << c.line;
    }
    EXPECT_EQ(e.kind, c.kind) << c.line;
    // A refused line must leave the grid untouched, so it has to be checked in full before the
    // first pixel is painted. In `stamp 1,1 kQ` the `k` is fine, but it must not be drawn when `Q`
    // fails.
    EXPECT_EQ(g, before) << c.line;
  }
  std::string many = "dot";
  for (int i = 0; i < 65; ++i) many += " 1,1";
  PixelGrid g = make_grid(4, 4);
  const auto r = apply_shape_line(g, many + " k", pico);
  EXPECT_EQ(std::get<DrawError>(r).message, "65 points on one line; the most is 64");
  EXPECT_EQ(std::get<DrawError>(r).hint, "split it into several lines");
}

}  // namespace
}  // namespace kromet
