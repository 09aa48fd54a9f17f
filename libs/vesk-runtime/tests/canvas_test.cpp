// The canvas record: creation, colours, clear, rectangles, the dirty box
// and the hand-over of exactly the pixels that changed.
#include "canvas/canvas.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk {
namespace {

// Returns the stored bytes, which are premultiplied by alpha, unlike those in a patch or snapshot.
std::array<uint8_t, 4> pixel(const Canvas& c, uint32_t x, uint32_t y) {
  const size_t at = (static_cast<size_t>(y) * c.width + x) * 4;
  return {c.pixels[at], c.pixels[at + 1], c.pixels[at + 2], c.pixels[at + 3]};
}

// Writes behind the canvas's back: the dirty box isn't touched, so a test must set it before
// canvas_take_patch can find the change.
void set_pixel(Canvas& c, uint32_t x, uint32_t y, std::array<uint8_t, 4> v) {
  const size_t at = (static_cast<size_t>(y) * c.width + x) * 4;
  for (int i = 0; i < 4; ++i) c.pixels[at + i] = v[i];
}

TEST(Canvas, NewClampsSidesAndStartsOpaqueBlack) {
  struct Case {
    // Each side is clamped on its own to 1 through 4096, so 0 by 5000 becomes 1 by 4096.
    uint32_t w, h, want_w, want_h;
  } cases[] = {{0, 5000, 1, 4096}, {720, 420, 720, 420}, {4097, 0, 4096, 1}};
  for (const Case& c : cases) {
    Canvas canvas = canvas_new(c.w, c.h);
    EXPECT_EQ(canvas.width, c.want_w);
    EXPECT_EQ(canvas.height, c.want_h);
    ASSERT_EQ(canvas.pixels.size(), size_t{c.want_w} * c.want_h * 4);
    EXPECT_EQ(pixel(canvas, canvas.width - 1, canvas.height - 1), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    // Both buffers start equal, so a new canvas has nothing to hand over.
    EXPECT_EQ(canvas.pixels, canvas.shown);
    EXPECT_FALSE(canvas.dirty);
    EXPECT_FALSE(canvas_take_patch(canvas));
  }
}

TEST(Canvas, ColourBytes) {
  const double inf = std::numeric_limits<double>::infinity();
  // The product with 255 is truncated, not rounded: 0.5 gives 127.5 and so 127. Moderate excess
  // such as 2.0 clamps to 255, yet infinity and huge values end at 0, so clamping the input first
  // would change these results.
  struct Case {
    double in;
    uint8_t out;
  } cases[] = {{1.0, 255}, {0.5, 127}, {2.0, 255}, {-1.0, 0}, {-0.5, 0}, {0.0, 0}, {std::nan(""), 0}, {inf, 0},
               // past 2^31 the product wraps into the negative range, and so to 0
               {2147483648.0 / 255.0 + 1.0, 0}, {1e300, 0}};
  for (const Case& c : cases) EXPECT_EQ(colour_byte(c.in), c.out) << c.in;
}

TEST(Canvas, SettersKeepTheirInvariants) {
  Canvas canvas = canvas_new(4, 4);
  canvas_set_fill(canvas, 1, 0.5, 0, 0.25);
  // CanvasColour holds alpha first, as a float, then red, green and blue as bytes.
  EXPECT_EQ(canvas.fill_colour, (CanvasColour{0.25F, 255, 127, 0}));
  // A NaN alpha rejects the whole call: the valid white isn't taken either, and the earlier colour
  // stays.
  canvas_set_fill(canvas, 1, 1, 1, std::nan(""));
  EXPECT_EQ(canvas.fill_colour, (CanvasColour{0.25F, 255, 127, 0}));
  canvas_set_stroke(canvas, 0, 0, 1, 7);
  EXPECT_EQ(canvas.stroke_colour, (CanvasColour{1.0F, 0, 0, 255}));
  canvas_set_stroke(canvas, 0, 0, 1, -2);
  EXPECT_EQ(canvas.stroke_colour.alpha, 0.0F);

  // Zero, negative and NaN widths are ignored, so the width stays at its initial 1.
  for (double bad : {0.0, -3.0, std::nan("")}) canvas_set_line_width(canvas, bad);
  EXPECT_EQ(canvas.line_width, 1.0F);
  canvas_set_line_width(canvas, 10000);
  EXPECT_EQ(canvas.line_width, 4096.0F);
  // A plain conversion to float would give 0 and break the rule that the width is positive.
  canvas_set_line_width(canvas, 1e-60);  // positive, though it has no f32
  EXPECT_GT(canvas.line_width, 0.0F);

  // Unlike a line width, a font size of 0 is accepted.
  canvas_set_font(canvas, 0);
  EXPECT_EQ(canvas.font_size, 0.0F);
  canvas_set_font(canvas, -1);
  EXPECT_EQ(canvas.font_size, 0.0F);
  canvas_set_font(canvas, 20000);
  EXPECT_EQ(canvas.font_size, 10000.0F);
}

TEST(Canvas, ClearPaintsEverythingAndBecomesTheFillColour) {
  Canvas canvas = canvas_new(40, 30);
  canvas_set_fill(canvas, 0, 1, 0, 1);
  canvas_clear(canvas, 1, 0, 0);
  EXPECT_EQ(pixel(canvas, 39, 29), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  auto patch = canvas_take_patch(canvas);
  ASSERT_TRUE(patch);
  EXPECT_EQ(std::tie(patch->x, patch->y, patch->width, patch->height), std::make_tuple(0U, 0U, 40U, 30U));
  // The clear colour stays the fill colour: a rectangle now is red too.
  canvas_clear(canvas, 0, 0, 1);
  // No canvas_set_fill comes between, so the blue can only come from the clear.
  canvas_fill_rect(canvas, 0, 0, 10, 10);
  EXPECT_EQ(pixel(canvas, 5, 5), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  canvas_set_fill(canvas, 1, 0, 0, 1);
  canvas_fill_rect(canvas, 0, 0, 10, 10);
  EXPECT_EQ(pixel(canvas, 5, 5), (std::array<uint8_t, 4>{255, 0, 0, 255}));
}

TEST(Canvas, FillRectCoversExactlyItsPixels) {
  struct Case {
    double x, y, w, h;
    // The upper bounds are exclusive. A negative size extends backwards, so 10 with -5 fills 5 to
    // 10, and parts off the canvas are cut: -100 with width 102 leaves columns 0 and 1.
    uint32_t x0, y0, x1, y1;  // the filled pixels; x1 == x0 for none
  } cases[] = {
      {2, 3, 4, 5, 2, 3, 6, 8},
      {10, 10, -5, -5, 5, 5, 10, 10},
      {-100, -100, 102, 103, 0, 0, 2, 3},
      {0, 0, 0, 10, 0, 0, 0, 0},
      {0, 0, std::nan(""), 10, 0, 0, 0, 0},
      {15, 15, 10, 10, 15, 15, 16, 16},
      {17, 3, 10, 10, 0, 0, 0, 0},
      {-1e15, -1e15, 2e15, 2e15, 0, 0, 16, 16},
  };
  for (const Case& c : cases) {
    Canvas canvas = canvas_new(16, 16);
    canvas_set_fill(canvas, 1, 1, 1, 1);
    canvas_fill_rect(canvas, c.x, c.y, c.w, c.h);
    // Every pixel is checked, so paint spilling outside the rectangle fails as surely as a gap
    // inside it. Red alone is enough, since the fill is white on black.
    for (uint32_t y = 0; y < 16; ++y)
      for (uint32_t x = 0; x < 16; ++x) {
        const bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
        EXPECT_EQ(pixel(canvas, x, y)[0], inside ? 255 : 0) << c.x << "," << c.y << " at " << x << "," << y;
      }
  }
}

TEST(Canvas, FillRectHalfPixelEdgesAreHalfCovered) {
  Canvas canvas = canvas_new(8, 8);
  canvas_set_fill(canvas, 1, 1, 1, 1);
  canvas_fill_rect(canvas, 1.5, 2, 3, 1);  // [1.5, 4.5) x [2, 3)
  // Pixel 1 spans [1, 2) and is covered from 1.5, so white over black gives about half of 255,
  // while alpha stays full on the opaque background.
  EXPECT_EQ(pixel(canvas, 1, 2), (std::array<uint8_t, 4>{128, 128, 128, 255}));
  EXPECT_EQ(pixel(canvas, 2, 2), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(canvas, 4, 2), (std::array<uint8_t, 4>{128, 128, 128, 255}));
  EXPECT_EQ(pixel(canvas, 5, 2)[0], 0);
}

TEST(Canvas, TakePatchGivesTheMinimalBox) {
  Canvas canvas = canvas_new(64, 48);
  // One pixel changed under a much larger dirty box.
  set_pixel(canvas, 5, 7, {255, 0, 0, 255});
  // The dirty box only limits where to look; comparing pixels with shown inside it finds what
  // really changed.
  canvas.dirty = PixelBox{0, 0, 64, 48};
  auto patch = canvas_take_patch(canvas);
  ASSERT_TRUE(patch);
  EXPECT_EQ(std::tie(patch->x, patch->y, patch->width, patch->height), std::make_tuple(5U, 7U, 1U, 1U));
  EXPECT_EQ(patch->pixels, (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_FALSE(canvas.dirty);
  // The first take brought shown up to date, so a second one finds nothing.
  EXPECT_FALSE(canvas_take_patch(canvas));

  // Scattered changes: the box spans the extremes of each axis.
  set_pixel(canvas, 60, 10, {1, 2, 3, 255});
  set_pixel(canvas, 2, 20, {1, 2, 3, 255});
  set_pixel(canvas, 30, 40, {1, 2, 3, 255});
  canvas.dirty = PixelBox{0, 0, 64, 48};
  patch = canvas_take_patch(canvas);
  ASSERT_TRUE(patch);
  // Columns 2 to 60 make a width of 59 and rows 10 to 40 a height of 31, both ends included.
  EXPECT_EQ(std::tie(patch->x, patch->y, patch->width, patch->height), std::make_tuple(2U, 10U, 59U, 31U));

  // A full-width change stops the widening; the bottom is still exact.
  for (uint32_t x = 0; x < 64; ++x) set_pixel(canvas, x, 3, {9, 9, 9, 255});
  set_pixel(canvas, 10, 30, {9, 9, 9, 255});
  canvas.dirty = PixelBox{0, 0, 64, 48};
  patch = canvas_take_patch(canvas);
  ASSERT_TRUE(patch);
  // Rows 3 to 30 make 28. The single pixel in row 30 must still count although row 3 already spans
  // the full width.
  EXPECT_EQ(std::tie(patch->x, patch->y, patch->width, patch->height), std::make_tuple(0U, 3U, 64U, 28U));
  EXPECT_EQ(canvas.pixels, canvas.shown);

  // A change outside the dirty box is not seen until something covers it.
  set_pixel(canvas, 50, 40, {7, 7, 7, 255});
  canvas.dirty = PixelBox{0, 0, 10, 10};
  EXPECT_FALSE(canvas_take_patch(canvas));
}

TEST(Canvas, RepaintingTheSameColoursSendsNothing) {
  Canvas canvas = canvas_new(32, 32);
  canvas_clear(canvas, 0.2, 0.4, 0.6);
  // This take must come first: it records the colour in shown, against which the repaint is
  // compared.
  ASSERT_TRUE(canvas_take_patch(canvas));
  canvas_clear(canvas, 0.2, 0.4, 0.6);
  canvas_fill_rect(canvas, 3, 3, 10, 10);
  // Drawing marks the canvas dirty without checking whether colours differ. The take then finds no
  // difference, returns nothing and still drops the mark.
  EXPECT_TRUE(canvas.dirty);
  EXPECT_FALSE(canvas_take_patch(canvas));
  EXPECT_FALSE(canvas.dirty);
}

TEST(Canvas, HandOverUnpremultiplies) {
  struct Case {
    // Each colour is multiplied by 255, divided by alpha and rounded: 64 at alpha 128 gives 127.5
    // and so 128. A colour above its alpha is capped, as 200 at 100 would give 510, and alpha 0
    // gives all zeros instead of dividing by zero.
    std::array<uint8_t, 4> premultiplied, straight;
  } cases[] = {{{64, 0, 0, 128}, {128, 0, 0, 128}},
               {{64, 32, 0, 128}, {128, 64, 0, 128}},
               {{200, 0, 0, 100}, {255, 0, 0, 100}},
               {{9, 9, 9, 0}, {0, 0, 0, 0}},
               {{1, 2, 3, 255}, {1, 2, 3, 255}}};
  for (const Case& c : cases) {
    Canvas canvas = canvas_new(3, 3);
    set_pixel(canvas, 1, 1, c.premultiplied);
    canvas.dirty = PixelBox{0, 0, 3, 3};
    auto patch = canvas_take_patch(canvas);
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->pixels, std::vector<uint8_t>(c.straight.begin(), c.straight.end()));
    FramePatch whole = canvas_snapshot(canvas);
    EXPECT_EQ(whole.width * whole.height * 4, whole.pixels.size());
    // Pixel (1, 1) of a 3-wide image starts at byte (1 * 3 + 1) * 4 = 16, so the snapshot must
    // convert it just as the patch does.
    EXPECT_EQ(std::vector<uint8_t>(whole.pixels.begin() + 16, whole.pixels.begin() + 20), patch->pixels);
  }
}

TEST(Canvas, SnapshotLeavesTheHandOverAlone) {
  Canvas canvas = canvas_new(8, 8);
  canvas_fill_rect(canvas, 0, 0, 0, 0);
  canvas_set_fill(canvas, 1, 1, 1, 1);
  canvas_fill_rect(canvas, 1, 1, 2, 2);
  (void)canvas_snapshot(canvas);
  // A snapshot must neither clear the dirty box nor update shown. If it did either, the take below
  // would miss the rectangle.
  ASSERT_TRUE(canvas.dirty);
  auto patch = canvas_take_patch(canvas);
  ASSERT_TRUE(patch);
  EXPECT_EQ(std::tie(patch->x, patch->y, patch->width, patch->height), std::make_tuple(1U, 1U, 2U, 2U));
}

}  // namespace
}  // namespace vesk
