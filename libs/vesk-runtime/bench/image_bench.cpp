// Costs of a vesk's pictures: the whole road of one 4000 × 8000 load (the
// format, the header, the reservation, the decode to RGBA8) for PNG and
// WebP, and a 640 × 480 picture drawn scaled onto a 720 × 420 canvas.
#include <benchmark/benchmark.h>

#include "../tests/image_fixtures.hpp"
#include "canvas/canvas.hpp"
#include "images/draw.hpp"
#include "images/service.hpp"

namespace {

using vesk_test::Rgba;

// The casts keep the low 8 bits, so the pattern wraps every 256 pixels: x = 300, y = 5 gives 44,
// 5, 41. Alpha is fully opaque.
Rgba gradient(uint32_t x, uint32_t y) {
  return {static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y), 255};
}

void load_whole(benchmark::State& state, vesk::SharedBytes bytes) {
  for (auto _ : state) {
    // A fresh ImageShared each round keeps one load's state from carrying over into the next.
    vesk::ImageShared shared;
    vesk::ImageOutcome outcome = vesk::load_image(vesk::ImageRequest{vesk::ImageSource{vesk::ImageSource::Bytes{bytes}}, 1}, shared);
    if (!std::holds_alternative<vesk::ImageOutcome::Loaded>(outcome.value)) state.SkipWithError("the picture didn't load");
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_LoadPng4000x8000(benchmark::State& state) {
  // The library may call this function several times to settle the iteration count; the static
  // encodes the picture once, outside the timed loop.
  static const auto bytes = std::make_shared<const std::vector<uint8_t>>(vesk_test::png_of(4000, 8000, gradient));
  load_whole(state, bytes);
}
BENCHMARK(BM_LoadPng4000x8000)->Unit(benchmark::kMillisecond);

void BM_LoadWebP4000x8000(benchmark::State& state) {
  static const auto bytes = std::make_shared<const std::vector<uint8_t>>(vesk_test::webp_of(4000, 8000, gradient));
  load_whole(state, bytes);
}
BENCHMARK(BM_LoadWebP4000x8000)->Unit(benchmark::kMillisecond);

void BM_DrawScaled640x480(benchmark::State& state) {
  vesk::DecodedImage image{{}, 640, 480, 640 * 480};
  // Four bytes a pixel: 640 × 480 × 4 = 1,228,800 bytes, sized up front because the copy below
  // writes in place.
  image.pixels.resize(size_t{640} * 480 * 4);
  for (uint32_t y = 0; y < 480; ++y)
    for (uint32_t x = 0; x < 640; ++x) {
      Rgba p = gradient(x, y);
      // Rows are packed without padding: x = 2, y = 1 starts at byte (640 + 2) × 4 = 2568.
      std::copy(p.begin(), p.end(), image.pixels.begin() + static_cast<long>((size_t{y} * 640 + x) * 4));
    }
  vesk::Canvas canvas = vesk::canvas_new(720, 420);
  for (auto _ : state) {
    vesk::draw_image(canvas, image, 0, 0, 640, 480, 0.5, 0.5, 719, 419);
    // Makes the pixels count as used, so the compiler can't drop the drawing.
    benchmark::DoNotOptimize(canvas.pixels.data());
  }
}
BENCHMARK(BM_DrawScaled640x480)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
