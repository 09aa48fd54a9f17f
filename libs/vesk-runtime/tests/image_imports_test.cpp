// The image imports called by a real guest on the engine: a handle at
// once, the kind-8 event with its payload in guest memory once the loader
// answered, the queries and frees by handle, and nothing at all without
// the IMAGE capability.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <cstring>
#include <thread>

#include "guest.hpp"
#include "image_fixtures.hpp"
#include "images/client.hpp"
#include "images/deliver.hpp"
#include "imports.hpp"
#include "vm.hpp"

namespace vesk {
namespace {

// oa_key(op, argument) runs one import and keeps its answer at 4000:
// 0 image_load("asset:dot.png"), 1 image_ready, 2 image_width (as f64),
// 3 image_height, 4 image_free, 5 image_load("asset:nope.png"),
// 6 image_draw and 7 image_draw_sub with the f64 arguments at 6000.
// oa_event keeps its five arguments at 5000 and counts its calls at 4996.
const char* guest_text = R"(
(module
  (import "host" "image_load" (func $load (param i32 i32) (result i32)))
  (import "host" "image_ready" (func $ready (param f64) (result i32)))
  (import "host" "image_width" (func $width (param f64) (result f64)))
  (import "host" "image_height" (func $height (param i32) (result i32)))
  (import "host" "image_free" (func $free (param i32)))
  (import "host" "image_draw" (func $draw (param f64 f64 f64 f64 f64)))
  (import "host" "image_draw_sub" (func $draw_sub (param f64 f64 f64 f64 f64 f64 f64 f64 f64)))
  (memory (export "memory") 1)
  (data (i32.const 16) "asset:dot.png")
  (data (i32.const 48) "asset:nope.png")
  (func (export "oa_alloc") (param i32) (result i32) i32.const 1024)
  (func (export "oa_key") (param $op i32) (param $arg i32)
    (local $r i32)
    (block $done
      (if (i32.eq (local.get $op) (i32.const 0)) (then (local.set $r (call $load (i32.const 16) (i32.const 13))) (br $done)))
      (if (i32.eq (local.get $op) (i32.const 1)) (then (local.set $r (call $ready (f64.convert_i32_s (local.get $arg)))) (br $done)))
      (if (i32.eq (local.get $op) (i32.const 2)) (then (local.set $r (i32.trunc_f64_s (call $width (f64.convert_i32_s (local.get $arg))))) (br $done)))
      (if (i32.eq (local.get $op) (i32.const 3)) (then (local.set $r (call $height (local.get $arg))) (br $done)))
      (if (i32.eq (local.get $op) (i32.const 4)) (then (call $free (local.get $arg)) (br $done)))
      (if (i32.eq (local.get $op) (i32.const 5)) (then (local.set $r (call $load (i32.const 48) (i32.const 14))) (br $done)))
      (if (i32.eq (local.get $op) (i32.const 6))
        (then (call $draw (f64.load (i32.const 6000)) (f64.load (i32.const 6008)) (f64.load (i32.const 6016))
                          (f64.load (i32.const 6024)) (f64.load (i32.const 6032))) (br $done)))
      (if (i32.eq (local.get $op) (i32.const 7))
        (then (call $draw_sub (f64.load (i32.const 6000)) (f64.load (i32.const 6008)) (f64.load (i32.const 6016))
                              (f64.load (i32.const 6024)) (f64.load (i32.const 6032)) (f64.load (i32.const 6040))
                              (f64.load (i32.const 6048)) (f64.load (i32.const 6056)) (f64.load (i32.const 6064))) (br $done))))
    (i32.store (i32.const 4000) (local.get $r)))
  (func (export "oa_event") (param i32 i32 i32 i32 i32)
    (i32.store (i32.const 4996) (i32.add (i32.load (i32.const 4996)) (i32.const 1)))
    (i32.store (i32.const 5000) (local.get 0))
    (i32.store (i32.const 5004) (local.get 1))
    (i32.store (i32.const 5008) (local.get 2))
    (i32.store (i32.const 5012) (local.get 3))
    (i32.store (i32.const 5016) (local.get 4))))
)";

// Holds either the running guest or the fault that stopped its creation. Tests check `vm` before
// using it, and the reference they take points into this object, so it must outlive that
// reference.
struct Booted {
  std::expected<GuestVm, CallFault> vm;
};

// Builds a fresh guest from `guest_text` with just the capabilities in `granted`. Its asset table
// has one entry, a 3 × 2 picture named dot.png, so "asset:nope.png" names nothing, and its canvas
// is 100 × 100.
Booted boot(CapabilitySet granted) {
  auto module = compile_cached(EngineKind::Main, std::nullopt, vesk_test::wat(guest_text));
  EXPECT_TRUE(module);
  auto bound = bind_exports(EngineKind::Main, *module);
  EXPECT_TRUE(bound) << (bound ? "" : bound.error());
  BundleAssets::Table table;
  table.assets.emplace("dot.png", std::make_shared<const std::vector<uint8_t>>(vesk_test::png_of(
                                      3, 2, [](uint32_t, uint32_t) { return vesk_test::Rgba{1, 2, 3, 255}; })));
  const CallLimits limits = derive_call_limits(std::nullopt, EngineKind::Main);
  auto host = new_host_state(HostStateInputs{.granted = granted,
                                             .clock = std::make_shared<const VeskClock>(),
                                             .canvas_width = 100,
                                             .canvas_height = 100,
                                             .memory_bytes = limits.memory_bytes,
                                             .assets = BundleAssets{std::move(table)}});
  return Booted{create_guest(std::make_shared<const BoundExports>(std::move(*bound)), std::move(host), limits)};
}

// Reads one of the words the guest stores for the test. The bytes are copied rather than cast, so
// `at` needs no alignment.
int32_t word(GuestVm& vm, uint32_t at) {
  int32_t v = 0;
  std::memcpy(&v, vm.host->memory->data() + at, 4);
  return v;
}

// Runs one operation of the guest and returns the word it leaves at 4000. The guest's result
// starts at 0 in each call, so operations without an answer (4, 6 and 7) return 0.
int32_t key(GuestVm& vm, int op, double arg = 0) {
  EXPECT_TRUE(call_guest(vm, VeskExport::OaKey, std::vector<double>{static_cast<double>(op), arg}));
  return word(vm, 4000);
}

// Delivers until the guest has seen `events` events in all.
void deliver_until(GuestVm& vm, int32_t events) {
  // `events` is a total since the guest was created, not a number still to come. The loader
  // answers in its own time, so this polls every millisecond and gives up after ten seconds rather
  // than hanging.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (word(vm, 4996) < events && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(deliver_image_results(vm));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Equality catches a surplus as well as a timeout: one delivery that brought two events when one
  // was expected fails here.
  ASSERT_EQ(word(vm, 4996), events);
}

TEST(ImageImports, LoadEventQueriesAndFree) {
  Booted g = boot(CapabilitySet{VeskCapability::Image});
  ASSERT_TRUE(g.vm);
  GuestVm& vm = *g.vm;
  EXPECT_EQ(key(vm, 1, 1), -1);  // never asked for
  // Handles start at 1, and the load returns one before the picture has been decoded.
  EXPECT_EQ(key(vm, 0), 1);
  EXPECT_EQ(vm.host->pending_image_loads, 1u);
  EXPECT_EQ(key(vm, 1, 1), 0);  // pending until its answer is delivered
  EXPECT_EQ(key(vm, 2, 1), 0);
  deliver_until(vm, 1);
  const std::string payload = R"({"id":1,"width":3,"height":2})";
  // The guest stores its five event arguments in order from 5000: the kind 8 comes first, and the
  // last two are the payload's address and length. The address is 1024 because the guest's
  // oa_alloc returns that whatever size is asked, and the length here is 29.
  EXPECT_EQ(word(vm, 5000), 8);
  EXPECT_EQ(word(vm, 5004), 1);
  EXPECT_EQ(word(vm, 5008), 1);
  EXPECT_EQ(word(vm, 5012), 1024);
  EXPECT_EQ(word(vm, 5016), static_cast<int32_t>(payload.size()));
  // The payload can still be read after the call because the guest's own stores all go to 4000 and
  // to 4996 and above.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vm.host->memory->data() + 1024), payload.size()), payload);
  EXPECT_EQ(vm.host->pending_image_loads, 0u);
  EXPECT_EQ(key(vm, 1, 1), 1);
  EXPECT_EQ(key(vm, 2, 1), 3);
  EXPECT_EQ(key(vm, 3, 1), 2);
  EXPECT_EQ(key(vm, 1, -1), -1);  // handle 4294967295
  key(vm, 4, 1);
  EXPECT_EQ(key(vm, 1, 1), -1);
  EXPECT_EQ(key(vm, 2, 1), 0);

  // A missing asset of a table is refused at once; a pending picture that
  // is freed lowers the count of loads awaited, since no event will come.
  EXPECT_EQ(key(vm, 5), -1);
  // The new handle is 2: handle 1 is not used again after its free, and the refused load did not
  // use up a number.
  EXPECT_EQ(key(vm, 0), 2);
  EXPECT_EQ(vm.host->pending_image_loads, 1u);
  key(vm, 4, 2);
  EXPECT_EQ(vm.host->pending_image_loads, 0u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Freeing the handle does not by itself end the job behind it. Deliveries continue until none is
  // in flight, so a late answer gets its chance to raise an event before the count is checked.
  while (vm.host->images->jobs_in_flight() > 0 && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(deliver_image_results(vm));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(word(vm, 4996), 1);  // still the one event
  EXPECT_EQ(vm.host->pending_image_loads, 0u);
}

// The guest is the same and still links, so the refusal shows up in the answers: -1 from load and
// ready and 0 from width, with no picture held on the host's side.
TEST(ImageImports, WithoutTheCapabilityNothingIsRecorded) {
  Booted g = boot(CapabilitySet{VeskCapability::Canvas});
  ASSERT_TRUE(g.vm);
  GuestVm& vm = *g.vm;
  EXPECT_EQ(key(vm, 0), -1);
  EXPECT_EQ(vm.host->pending_image_loads, 0u);
  EXPECT_EQ(vm.host->images->images_held(), 0u);
  EXPECT_EQ(key(vm, 1, 1), -1);
  EXPECT_EQ(key(vm, 2, 1), 0);
}

// Draws with import `op` (6 or 7) and the given numbers.
void draw(GuestVm& vm, int op, std::vector<double> numbers) {
  // The numbers lie as consecutive doubles from 6000, where the guest loads them: five for op 6
  // and nine for op 7, the last at 6064. A shorter list would leave values of an earlier call in
  // the remaining places.
  std::memcpy(vm.host->memory->data() + 6000, numbers.data(), numbers.size() * sizeof(double));
  key(vm, op);
}

// Rows follow each other without padding, four bytes a pixel: on the canvas 100 wide, (10, 10) is
// pixel 1010 and starts at byte 4040. There is no bounds check, so x and y must lie inside the
// canvas.
std::array<uint8_t, 4> canvas_pixel(GuestVm& vm, uint32_t x, uint32_t y) {
  const uint8_t* p = vm.host->canvas.pixels.data() + (size_t{y} * vm.host->canvas.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(ImageImports, DrawingDefaultsAndTheDirtyBox) {
  Booted g = boot(CapabilitySet{VeskCapability::Image, VeskCapability::Canvas});
  ASSERT_TRUE(g.vm);
  GuestVm& vm = *g.vm;
  ASSERT_EQ(key(vm, 0), 1);  // the 3 × 2 picture
  draw(vm, 6, {1, 0, 0, 0, 0});  // pending: nothing
  EXPECT_FALSE(vm.host->canvas.dirty);
  deliver_until(vm, 1);

  // w or h not above 0: the picture at its own size.
  draw(vm, 6, {1, 10, 10, 0, 50});
  // The width of 0 discards the height of 50 too, so the box is 3 × 2 from (10, 10). Its right and
  // bottom edges are exclusive, which is why the pixel at x = 13 below is still the black
  // background.
  EXPECT_EQ(vm.host->canvas.dirty, (PixelBox{10, 10, 13, 12}));
  EXPECT_EQ(canvas_pixel(vm, 10, 10), (std::array<uint8_t, 4>{1, 2, 3, 255}));
  EXPECT_EQ(canvas_pixel(vm, 13, 10), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  vm.host->canvas.dirty.reset();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The numbers are handle, x, y, w, h for op 6, and handle, source box, destination box for op 7.
  // The two default differently: image_draw drops both sizes if either is unusable, while
  // image_draw_sub replaces only the one at fault, so dw 0 with dh 64 gives 2 × 64, from (10, 10)
  // to (12, 74). A source size of 0 or below draws nothing, and a handle of 1.7 counts as 1.
  struct Case {
    const char* name;
    int op;
    std::vector<double> numbers;
    std::optional<PixelBox> dirty;
  } cases[] = {
      {"scaled", 6, {1, 20, 20, 6, 4}, PixelBox{20, 20, 26, 24}},
      {"NaN height: own size", 6, {1, 20, 20, 6, nan}, PixelBox{20, 20, 23, 22}},
      {"sub, dw 0: the source width", 7, {1, 0, 0, 2, 2, 10, 10, 0, 64}, PixelBox{10, 10, 12, 74}},
      {"sub, both given", 7, {1, 1, 0, 2, 2, 50, 50, 8, 8}, PixelBox{50, 50, 58, 58}},
      {"sub, sw 0", 7, {1, 0, 0, 0, 2, 10, 10, 5, 5}, std::nullopt},
      {"sub, negative sh", 7, {1, 0, 0, 2, -2, 10, 10, 5, 5}, std::nullopt},
      {"unknown handle", 6, {9, 0, 0, 5, 5}, std::nullopt},
      {"handle as 1.7", 6, {1.7, 0, 0, 5, 5}, PixelBox{0, 0, 5, 5}},
      {"outside the canvas", 6, {1, 500, 500, 5, 5}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Cleared before each case, so that an empty box means this call drew nothing and no box
    // carries over from the case before.
    vm.host->canvas.dirty.reset();
    draw(vm, c.op, c.numbers);
    EXPECT_EQ(vm.host->canvas.dirty, c.dirty) << c.name;
  }
}

TEST(ImageImports, DrawingNeedsTheCanvasCapabilityToo) {
  Booted g = boot(CapabilitySet{VeskCapability::Image});
  ASSERT_TRUE(g.vm);
  GuestVm& vm = *g.vm;
  ASSERT_EQ(key(vm, 0), 1);
  // Waiting for the picture matters: a pending one draws nothing anyway, and the checks below
  // would then pass without testing the capability.
  deliver_until(vm, 1);
  const auto before = vm.host->canvas.pixels;
  draw(vm, 6, {1, 0, 0, 0, 0});
  draw(vm, 7, {1, 0, 0, 2, 2, 0, 0, 4, 4});
  // Loading works with Image alone, but both drawing imports leave the pixels and the dirty box
  // untouched without Canvas.
  EXPECT_EQ(vm.host->canvas.pixels, before);
  EXPECT_FALSE(vm.host->canvas.dirty);
}

}  // namespace
}  // namespace vesk
