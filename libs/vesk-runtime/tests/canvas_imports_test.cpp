// The drawing and text imports from a real guest on the engine: numbers
// reach the canvas, texts are read from guest memory, and without CANVAS
// nothing changes.
#include <gtest/gtest.h>

#include "guest.hpp"
#include "imports.hpp"
#include "text/text_run.hpp"
#include "vm.hpp"

namespace vesk {
namespace {

using vesk_test::wat;

// A guest that draws on oa_frame and answers measure_text on oa_wheel.
constexpr const char* drawing_guest = R"((module
  (import "host" "clear" (func $clear (param f64 f64 f64)))
  (import "host" "set_fill" (func $set_fill (param f64 f64 f64 f64)))
  (import "host" "set_stroke" (func $set_stroke (param f64 f64 f64 f64)))
  (import "host" "set_line_width" (func $set_line_width (param f64)))
  (import "host" "set_font" (func $set_font (param f64)))
  (import "host" "fill_rect" (func $fill_rect (param f64 f64 f64 f64)))
  (import "host" "stroke_rect" (func $stroke_rect (param f64 f64 f64 f64)))
  (import "host" "fill_circle" (func $fill_circle (param f64 f64 f64)))
  (import "host" "begin_path" (func $begin_path))
  (import "host" "move_to" (func $move_to (param f64 f64)))
  (import "host" "line_to" (func $line_to (param f64 f64)))
  (import "host" "close_path" (func $close_path))
  (import "host" "fill" (func $fill))
  (import "host" "stroke" (func $stroke))
  (import "host" "fill_text" (func $fill_text (param i32 i32 f64 f64)))
  (import "host" "measure_text" (func $measure_text (param i32 i32) (result f64)))
  (memory (export "memory") 1)
  (data (i32.const 16) "AV")
  (func (export "oa_frame") (param f32)
    (call $clear (f64.const 0) (f64.const 0) (f64.const 1))
    (call $set_fill (f64.const 1) (f64.const 0) (f64.const 0) (f64.const 1))
    (call $fill_rect (f64.const 2) (f64.const 2) (f64.const 10) (f64.const 10))
    (call $set_stroke (f64.const 0) (f64.const 1) (f64.const 0) (f64.const 1))
    (call $set_line_width (f64.const 2))
    (call $stroke_rect (f64.const 20) (f64.const 2) (f64.const 10) (f64.const 10))
    (call $fill_circle (f64.const 50) (f64.const 8) (f64.const 5))
    (call $begin_path)
    (call $move_to (f64.const 60) (f64.const 2))
    (call $line_to (f64.const 70) (f64.const 2))
    (call $line_to (f64.const 70) (f64.const 12))
    (call $close_path)
    (call $fill)
    (call $stroke)
    (call $set_font (f64.const 20))
    (call $fill_text (i32.const 16) (i32.const 2) (f64.const 2) (f64.const 40)))
  (func (export "oa_wheel") (param f32 f32) (result f64)
    (call $set_font (f64.const 20))
    (call $measure_text (i32.const 16) (i32.const 2)))
  (func (export "oa_key") (param i32 i32)
    (call $fill_text (i32.const 65535) (i32.const 8) (f64.const 0) (f64.const 0))))
)";

// Owns the running guest and, through its host state, the canvas the guest draws on. canvas()
// hands out a reference into that state, so it must not outlive this object.
struct Booted {
  GuestVm vm;
  Canvas& canvas() { return vm.host->canvas; }
};

// Compiles the guest, binds its exports against the host import table and creates the VM, giving
// up with nullopt at the first step that fails; callers must assert the result before using it.
// The grants go only into the host state, not into binding, so the same guest links even with an
// empty set.
std::optional<Booted> boot(CapabilitySet granted) {
  auto module = compile_cached(EngineKind::Main, std::nullopt, wat(drawing_guest));
  if (!module) return std::nullopt;
  auto bound = bind_exports(EngineKind::Main, *module, host_import_table());
  EXPECT_TRUE(bound) << (bound ? "" : bound.error());
  if (!bound) return std::nullopt;
  // One set of limits serves both the host state's memory_bytes and create_guest, so the two can't
  // disagree.
  const CallLimits limits = derive_call_limits(std::nullopt, EngineKind::Main);
  auto host = new_host_state(HostStateInputs{.granted = granted,
                                             .clock = std::make_shared<const VeskClock>(),
                                             .canvas_width = 100,
                                             .canvas_height = 50,
                                             .memory_bytes = limits.memory_bytes});
  auto vm = create_guest(std::make_shared<const BoundExports>(std::move(*bound)), std::move(host), limits);
  EXPECT_TRUE(vm);
  if (!vm) return std::nullopt;
  return Booted{std::move(*vm)};
}

// Reads four bytes from row-major storage: on the 100-wide canvas, (6, 6) starts at byte (6 * 100
// + 6) * 4 = 2424. Nothing checks the range, so x and y must lie inside the canvas.
std::array<uint8_t, 4> pixel(const Canvas& c, uint32_t x, uint32_t y) {
  const size_t at = (static_cast<size_t>(y) * c.width + x) * 4;
  return {c.pixels[at], c.pixels[at + 1], c.pixels[at + 2], c.pixels[at + 3]};
}

TEST(CanvasImports, AGuestDrawsOnItsCanvas) {
  auto g = boot({VeskCapability::Canvas});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->canvas().width, 100u);
  ASSERT_TRUE(call_guest(g->vm, VeskExport::OaFrame, std::vector<double>{0}));
  Canvas& c = g->canvas();
  EXPECT_EQ(pixel(c, 6, 6), (std::array<uint8_t, 4>{255, 0, 0, 255}));    // the rectangle
  EXPECT_EQ(pixel(c, 90, 45), (std::array<uint8_t, 4>{0, 0, 255, 255}));  // the clear colour
  // The outline's left edge is x = 20 with line width 2, so it covers 19 to 21 and this pixel is
  // wholly green.
  EXPECT_EQ(pixel(c, 20, 7), (std::array<uint8_t, 4>{0, 255, 0, 255}));   // the rectangle's outline
  EXPECT_EQ(pixel(c, 50, 8), (std::array<uint8_t, 4>{255, 0, 0, 255}));   // the circle
  // The corners are (60, 2), (70, 2) and (70, 12). This pixel's centre, (66.5, 4.5), is more than
  // 2 units from each edge, beyond the stroke's half width of 1, so the fill shows.
  EXPECT_EQ(pixel(c, 66, 4), (std::array<uint8_t, 4>{255, 0, 0, 255}));   // the triangle
  // The guest calls stroke right after fill with no new path, so this also shows that filling
  // keeps the path.
  EXPECT_EQ(pixel(c, 70, 7), (std::array<uint8_t, 4>{0, 255, 0, 255}));   // its stroke
  // Counts strongly red pixels around the text's baseline at y = 40. The background has no red and
  // the shapes end above y = 20, so only glyphs can add to it; the low bar leaves room for
  // differences in glyph shapes.
  uint32_t text = 0;
  for (uint32_t y = 20; y < 45; ++y)
    for (uint32_t x = 0; x < 40; ++x) text += pixel(c, x, y)[0] > 128;
  EXPECT_GT(text, 20u);
  auto patch = canvas_take_patch(c);
  ASSERT_TRUE(patch);
  // The clear turned every pixel from black to blue, so the patch must be the whole canvas.
  EXPECT_EQ(patch->width * patch->height, 100u * 50u);
  // measure_text answers the width at the canvas's font size.
  auto width = call_guest(g->vm, VeskExport::OaWheel, std::vector<double>{0, 0});
  // Two layers are checked: that the call succeeded, and that it returned a value.
  ASSERT_TRUE(width && *width);
  EXPECT_DOUBLE_EQ((*width)->value.f64, measure_text_width("AV", 20));
}

TEST(CanvasImports, UnreadableTextDrawsNothingAndIsNoted) {
  auto g = boot({VeskCapability::Canvas});
  ASSERT_TRUE(g);
  // The guest asks for 8 bytes at 65535, but its single memory page ends at 65536, so just one
  // byte is readable. The call must still succeed rather than trap.
  ASSERT_TRUE(call_guest(g->vm, VeskExport::OaKey, std::vector<double>{0, 0}));
  EXPECT_FALSE(g->canvas().dirty);
  EXPECT_EQ(g->vm.host->bad_bytes, 1u);
}

TEST(CanvasImports, WithoutCanvasNothingChanges) {
  auto g = boot({});
  ASSERT_TRUE(g);
  ASSERT_TRUE(call_guest(g->vm, VeskExport::OaFrame, std::vector<double>{0}));
  EXPECT_FALSE(g->canvas().dirty);
  // Comparing with a fresh canvas also catches a write that forgot to mark the canvas dirty.
  EXPECT_EQ(g->canvas().pixels, canvas_new(100, 50).pixels);
  // The guest asked for 2, so the default of 1 shows that setters are ignored too, not just
  // drawing.
  EXPECT_EQ(g->canvas().line_width, 1.0F);
  auto width = call_guest(g->vm, VeskExport::OaWheel, std::vector<double>{0, 0});
  ASSERT_TRUE(width && *width);
  EXPECT_EQ((*width)->value.f64, 0.0);
}

}  // namespace
}  // namespace vesk
