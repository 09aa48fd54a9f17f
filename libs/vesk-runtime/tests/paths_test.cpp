// Paths, fills and strokes on real canvases: the path model's rules, the
// fill rule, the guard against huge coordinates, strokes and hairlines,
// and the geometry routines under them.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "canvas/canvas.hpp"
#include "canvas/geometry.hpp"
#include "canvas/raster.hpp"

namespace vesk {
namespace {

uint8_t red_at(const Canvas& c, uint32_t x, uint32_t y) { return c.pixels[(static_cast<size_t>(y) * c.width + x) * 4]; }

Canvas white_on_black(uint32_t w, uint32_t h) {
  Canvas canvas = canvas_new(w, h);
  canvas_set_fill(canvas, 1, 1, 1, 1);
  canvas_set_stroke(canvas, 1, 1, 1, 1);
  return canvas;
}

void polygon(Canvas& c, std::initializer_list<std::pair<double, double>> points) {
  bool first = true;
  for (auto [x, y] : points) {
    if (first) {
      canvas_move_to(c, x, y);
    } else {
      canvas_line_to(c, x, y);
    }
    first = false;
  }
  canvas_close_path(c);
}

TEST(PathModel, PointsSubpathsAndClamps) {
  Canvas c = canvas_new(10, 10);
  // line_to on an empty path starts a subpath there.
  canvas_line_to(c, 3, 4);
  ASSERT_EQ(c.path.size(), 1u);
  EXPECT_EQ(c.path[0].start_x, 3);
  EXPECT_EQ(c.path[0].elements.size(), 1u);
  EXPECT_EQ(c.path_points, 2u);
  // After close_path drawing continues from the closed figure's start.
  canvas_begin_path(c);
  canvas_move_to(c, 10, 10);
  canvas_line_to(c, 50, 10);
  canvas_line_to(c, 50, 50);
  canvas_close_path(c);
  canvas_line_to(c, 90, 90);
  ASSERT_EQ(c.path.size(), 2u);
  EXPECT_TRUE(c.path[0].closed);
  EXPECT_EQ(c.path[1].start_x, 10);
  EXPECT_EQ(c.path[1].start_y, 10);
  EXPECT_EQ(c.path_points, 5u);
  // Huge coordinates are clamped, non-finite ones ignored.
  canvas_move_to(c, 1e20, -1e20);
  EXPECT_EQ(c.path.back().start_x, 1e15);
  EXPECT_EQ(c.path.back().start_y, -1e15);
  const size_t before = c.path.size();
  canvas_move_to(c, std::nan(""), 0);
  canvas_line_to(c, 0, INFINITY);
  EXPECT_EQ(c.path.size(), before);
  EXPECT_TRUE(c.path.back().elements.empty());
}

TEST(PathModel, TakesNoPointPast65536) {
  Canvas c = canvas_new(10, 10);
  canvas_move_to(c, 0, 0);
  for (int i = 1; i < 65536; ++i) canvas_line_to(c, i % 7, i % 5);
  EXPECT_EQ(c.path_points, 65536u);
  const auto elements = c.path.back().elements.size();
  canvas_line_to(c, 1, 1);
  canvas_move_to(c, 2, 2);
  canvas_close_path(c);  // closes, but opens no new subpath
  EXPECT_EQ(c.path.size(), 1u);
  EXPECT_EQ(c.path.back().elements.size(), elements);
  EXPECT_TRUE(c.path.back().closed);
  canvas_begin_path(c);
  canvas_move_to(c, 2, 2);
  EXPECT_EQ(c.path_points, 1u);
}

TEST(PathModel, Circles) {
  Canvas c = white_on_black(40, 40);
  canvas_move_to(c, 1, 1);
  // A refused circle empties the path: a fill afterwards paints nothing.
  EXPECT_FALSE(canvas_circle_path(c, 20, 20, -1));
  EXPECT_TRUE(c.path.empty());
  canvas_fill_path(c);
  EXPECT_FALSE(c.dirty);
  // Radius 0 is accepted and draws nothing visible.
  EXPECT_TRUE(canvas_circle_path(c, 20, 20, 0));
  EXPECT_EQ(c.path_points, 2u);
  canvas_fill_path(c);
  for (uint32_t i = 0; i < 40 * 40; ++i) EXPECT_EQ(c.pixels[i * 4], 0);
  // An accepted circle stays the path: filling again paints the same.
  ASSERT_TRUE(canvas_circle_path(c, 20, 20, 10));
  EXPECT_EQ(c.path[0].start_x, 30);
  canvas_fill_path(c);
  EXPECT_EQ(red_at(c, 20, 20), 255);
  EXPECT_EQ(red_at(c, 20, 8), 0);
  Canvas again = white_on_black(40, 40);
  canvas_fill_rect(again, 0, 0, 0, 0);
  again.path = c.path;
  canvas_fill_path(again);
  EXPECT_EQ(again.pixels, c.pixels);
}

TEST(Fill, OppositeWindingCutsAHole) {
  struct Case {
    bool inner_reversed;
    uint8_t centre;
  } cases[] = {{true, 0}, {false, 255}};
  for (const Case& k : cases) {
    Canvas c = white_on_black(40, 40);
    polygon(c, {{5, 5}, {35, 5}, {35, 35}, {5, 35}});
    if (k.inner_reversed) {
      polygon(c, {{15, 15}, {15, 25}, {25, 25}, {25, 15}});
    } else {
      polygon(c, {{15, 15}, {25, 15}, {25, 25}, {15, 25}});
    }
    canvas_fill_path(c);
    EXPECT_EQ(red_at(c, 20, 20), k.centre);
    EXPECT_EQ(red_at(c, 8, 8), 255);
    EXPECT_EQ(red_at(c, 2, 2), 0);
  }
}

TEST(Fill, AHugeCircleIsExactInsideTheCanvas) {
  // Radius 10^7, centred far to the left; its edge crosses the canvas at
  // x = 100 on the centre's row.
  const double r = 1e7, cx = 100 - r, cy = 50;
  Canvas c = white_on_black(200, 100);
  ASSERT_TRUE(canvas_circle_path(c, cx, cy, r));
  canvas_fill_path(c);
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 0; x < 200; ++x) {
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) - r;
      if (d < -1) {
        EXPECT_EQ(red_at(c, x, y), 255) << x << "," << y;
      } else if (d > 1) {
        EXPECT_EQ(red_at(c, x, y), 0) << x << "," << y;
      }
    }
  // A circle that holds the whole canvas fills all of it; one that misses
  // it fills nothing.
  Canvas all = white_on_black(50, 50);
  canvas_circle_path(all, 25, 25, 1e9);
  canvas_fill_path(all);
  EXPECT_EQ(red_at(all, 0, 0), 255);
  EXPECT_EQ(red_at(all, 49, 49), 255);
  Canvas none = white_on_black(50, 50);
  canvas_circle_path(none, 1e9, 1e9, 1e8);
  canvas_fill_path(none);
  EXPECT_FALSE(none.dirty);
}

TEST(Fill, ASixtyFiveThousandPointPolygon) {
  Canvas c = white_on_black(512, 512);
  canvas_move_to(c, 256 + 200, 256);
  for (int i = 1; i < 65536; ++i) {
    const double a = 2 * std::numbers::pi * i / 65536.0;
    const double r = i % 2 ? 200 : 190;
    canvas_line_to(c, 256 + r * std::cos(a), 256 + r * std::sin(a));
  }
  canvas_close_path(c);
  EXPECT_EQ(c.path_points, 65536u);
  canvas_fill_path(c);
  EXPECT_EQ(red_at(c, 256, 256), 255);
  EXPECT_EQ(red_at(c, 256 + 150, 256), 255);
  EXPECT_EQ(red_at(c, 256 + 205, 256), 0);
  EXPECT_EQ(red_at(c, 10, 10), 0);
}

TEST(Stroke, HugeCoordinatesDrawTheVisiblePart) {
  Canvas c = white_on_black(100, 20);
  canvas_set_line_width(c, 2);
  canvas_move_to(c, -1e15, 0);
  canvas_line_to(c, 1e15, 10);
  canvas_stroke_path(c);
  // The line runs at y = 5 across the canvas, 2 pixels wide.
  for (uint32_t x : {0u, 50u, 99u}) {
    EXPECT_EQ(red_at(c, x, 4), 255) << x;
    EXPECT_EQ(red_at(c, x, 5), 255) << x;
    EXPECT_EQ(red_at(c, x, 7), 0) << x;
  }
  ASSERT_TRUE(c.dirty);
  EXPECT_EQ(*c.dirty, (PixelBox{0, 4, 100, 6}));
}

TEST(Stroke, ThickLinesButtEndsAndMiterJoins) {
  Canvas c = white_on_black(60, 60);
  canvas_set_line_width(c, 4);
  // stroke_rect with h = 0 is one segment with butt ends.
  canvas_stroke_rect(c, 10, 10, 30, 0);
  EXPECT_EQ(red_at(c, 10, 9), 255);
  EXPECT_EQ(red_at(c, 39, 11), 255);
  EXPECT_EQ(red_at(c, 9, 10), 0);
  EXPECT_EQ(red_at(c, 40, 10), 0);
  EXPECT_EQ(red_at(c, 20, 12), 0);
  // Both sizes 0: nothing.
  Canvas empty = white_on_black(60, 60);
  canvas_stroke_rect(empty, 10, 10, 0, 0);
  EXPECT_FALSE(empty.dirty);
  // A rectangle's corners are mitred: the outer corner pixel is painted.
  Canvas rect = white_on_black(60, 60);
  canvas_set_line_width(rect, 4);
  canvas_stroke_rect(rect, 10, 10, 30, 30);
  EXPECT_EQ(red_at(rect, 8, 8), 255);
  EXPECT_EQ(red_at(rect, 41, 41), 255);
  EXPECT_EQ(red_at(rect, 25, 25), 0);
  EXPECT_EQ(red_at(rect, 7, 7), 0);
  // A hairpin turn is bevelled, not mitred out to its tip.
  Canvas sharp = white_on_black(60, 60);
  canvas_set_line_width(sharp, 4);
  canvas_move_to(sharp, 5, 28);
  canvas_line_to(sharp, 50, 30);
  canvas_line_to(sharp, 5, 32);
  canvas_stroke_path(sharp);
  EXPECT_EQ(red_at(sharp, 56, 30), 0);
  EXPECT_EQ(red_at(sharp, 49, 30), 255);
}

TEST(Stroke, AThousandSegmentHalfWidthStrokeIsAFaintOnePixelLine) {
  Canvas c = white_on_black(4096, 4096);
  canvas_set_line_width(c, 0.5);
  // A zigzag of 1,000 near-vertical segments, each crossing the canvas.
  for (int j = 0; j <= 1000; ++j) {
    const double x = j * 4 + 2, y = j % 2 ? 4101 : -5;
    if (j == 0) {
      canvas_move_to(c, x, y);
    } else {
      canvas_line_to(c, x, y);
    }
  }
  canvas_stroke_path(c);
  // Across the middle row each segment lays one pixel's worth of coverage
  // at half strength.
  const uint32_t row = 2048;
  for (int j : {0, 1, 500, 999}) {
    const uint32_t around = static_cast<uint32_t>(j * 4 + 4);
    uint32_t sum = 0, peak = 0;
    for (uint32_t x = around - 2; x <= around + 1; ++x) {
      sum += red_at(c, x, row);
      peak = std::max<uint32_t>(peak, red_at(c, x, row));
    }
    EXPECT_NEAR(sum, 128, 4) << j;
    EXPECT_LE(peak, 129u) << j;
  }
  ASSERT_TRUE(c.dirty);
  EXPECT_EQ(*c.dirty, (PixelBox{1, 0, 4003, 4096}));
}

TEST(Stroke, AFillThenStrokeOfTheSameCircle) {
  Canvas c = white_on_black(60, 60);
  canvas_set_fill(c, 0, 0, 1, 1);
  ASSERT_TRUE(canvas_circle_path(c, 30, 30, 20));
  canvas_fill_path(c);
  canvas_set_line_width(c, 2);
  canvas_stroke_path(c);
  EXPECT_EQ(c.pixels[(30 * 60 + 30) * 4 + 2], 255);  // blue inside
  EXPECT_EQ(red_at(c, 30, 30), 0);
  EXPECT_GT(red_at(c, 50, 30), 240);  // white on the edge, no notch where it starts
  EXPECT_GT(red_at(c, 30, 10), 230);
}

TEST(Geometry, CircleArcCounts) {
  struct Case {
    double r;
    size_t cubics;
  } cases[] = {{10, 4}, {100, 8}, {10000, 12}, {1e7, 32}};
  for (const Case& k : cases) {
    auto path = build_canvas_path({Subpath{{PathElement{PathElement::Kind::Circle, 0, 0, k.r}}, k.r, 0, false}});
    ASSERT_TRUE(path);
    EXPECT_EQ(static_cast<size_t>(std::count(path->verbs.begin(), path->verbs.end(), PathVerb::Cubic)), k.cubics) << k.r;
    EXPECT_EQ(path->points.back(), (PointF{static_cast<float>(k.r), 0}));
  }
  // A closed subpath closes once; an empty list is no path.
  Subpath closed{{PathElement{PathElement::Kind::Line, 5, 0, 0}, PathElement{PathElement::Kind::Line, 5, 5, 0}}, 0, 0, true};
  auto path = build_canvas_path({closed});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->verbs.back(), PathVerb::Close);
  EXPECT_EQ(std::count(path->verbs.begin(), path->verbs.end(), PathVerb::Close), 1);
  EXPECT_FALSE(build_canvas_path({}));
}

TEST(Geometry, CircleAgainstARectangle) {
  const RectD rect{0, 0, 10, 10};
  struct Case {
    double cx, cy, r;
    CircleRect::Kind kind;
  } cases[] = {
      {-5, 5, 5, CircleRect::Kind::Outside},  // touches the edge only
      {-5, 5, 6, CircleRect::Kind::Partial},
      {5, 5, std::hypot(5, 5), CircleRect::Kind::Inside},  // radius equals the far distance
      {5, 5, 6, CircleRect::Kind::Partial},
      {100, 100, 1, CircleRect::Kind::Outside},
  };
  for (const Case& k : cases) EXPECT_EQ(circle_rect_relation(rect, k.cx, k.cy, k.r).kind, k.kind) << k.cx << "," << k.r;
  // Seen from a centre to its left, the rectangle spans corner to corner.
  const CircleRect left = circle_rect_relation(rect, -10, 5, 15);
  EXPECT_NEAR(left.start, 2 * std::numbers::pi - std::atan2(5, 10), 1e-12);
  EXPECT_NEAR(left.end - left.start, 2 * std::atan2(5, 10), 1e-12);
  // From inside, the span goes all the way round.
  const CircleRect inside = circle_rect_relation(rect, 5, 5, 6);
  EXPECT_GT(inside.end - inside.start, std::numbers::pi);
  EXPECT_GE(inside.start, 0);
  EXPECT_LT(inside.start, 2 * std::numbers::pi);
}

TEST(Geometry, PolygonClipping) {
  const RectD rect{0, 0, 10, 10};
  const std::vector<PointD> inside{{1, 1}, {9, 1}, {5, 8}};
  EXPECT_EQ(clip_polygon_to_rect(inside, rect), inside);
  const std::vector<PointD> on_edge{{0, 1}, {9, 1}, {5, 8}};
  EXPECT_EQ(clip_polygon_to_rect(on_edge, rect), on_edge);
  EXPECT_TRUE(clip_polygon_to_rect({{20, 20}, {30, 20}, {25, 30}}, rect).empty());
  const auto cut = clip_polygon_to_rect({{-2, 5}, {5, -2}, {12, 5}, {5, 12}}, rect);
  for (const PointD& p : cut) {
    EXPECT_GE(p.x, 0);
    EXPECT_LE(p.x, 10);
    EXPECT_GE(p.y, 0);
    EXPECT_LE(p.y, 10);
  }
  EXPECT_EQ(cut.size(), 8u);
}

TEST(Accumulate, RowsAddUpToTheSegmentsHeight) {
  std::vector<float> cells(3 * 12, 0.0F);
  accumulate_line(cells, 12, 10, 3, {}, {0, 1}, {10, 1});       // horizontal
  accumulate_line(cells, 12, 10, 3, {}, {NAN, 0}, {3, 2});     // not finite
  for (float v : cells) EXPECT_EQ(v, 0.0F);
  // From x = -5 to x = 5 inside row 1: the part left of 0 lands on column
  // 0 and the row still sums to the segment's signed height.
  accumulate_line(cells, 12, 10, 3, {}, {-5, 1.0F}, {5, 1.75F});
  float row = 0;
  for (int i = 0; i < 12; ++i) row += cells[12 + i];
  EXPECT_NEAR(row, 0.75, 1e-6);
  EXPECT_GT(cells[12], 0.3F);
  // Upwards counts negative; rows outside the buffer are skipped.
  std::vector<float> up(3 * 12, 0.0F);
  accumulate_line(up, 12, 10, 3, {}, {4.5F, 5}, {4.5F, -2});
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(up[r * 12 + 4] + up[r * 12 + 5], -1.0, 1e-6);
}

}  // namespace
}  // namespace vesk
