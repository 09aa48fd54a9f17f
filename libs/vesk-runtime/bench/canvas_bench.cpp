// Costs of the vesk canvas at the sizes vesks use: a whole 720 x 420 frame
// (clear, 100 rectangles, the changed box found and handed over in straight
// alpha), a frame that changed nothing, 100 characters of warm text, and a
// fill of a path at its 65,536-point cap.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>

#include "canvas/canvas.hpp"
#include "text/text_run.hpp"

namespace {

void draw_rects(vesk::Canvas& canvas) {
  for (int i = 0; i < 100; ++i) {
    vesk::canvas_set_fill(canvas, (i % 7) / 7.0, (i % 5) / 5.0, (i % 3) / 3.0, i % 2 ? 1.0 : 0.5);
    vesk::canvas_fill_rect(canvas, (i * 37) % 680 + 0.5, (i * 23) % 390 + 0.25, 32.5, 24.5);
  }
}

// Every frame repaints everything in a new colour: the patch is the whole
// canvas.
void BM_Frame720x420(benchmark::State& state) {
  vesk::Canvas canvas = vesk::canvas_new(720, 420);
  int frame = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    vesk::canvas_clear(canvas, (frame++ % 2) * 0.5, 0.2, 0.3);
    draw_rects(canvas);
    auto patch = vesk::canvas_take_patch(canvas);
    bytes += patch ? patch->pixels.size() : 0;
    benchmark::DoNotOptimize(patch);
  }
  state.counters["patch_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Frame720x420)->Unit(benchmark::kMicrosecond);

// A frame in which the vesk drew nothing.
void BM_FrameUnchanged720x420(benchmark::State& state) {
  vesk::Canvas canvas = vesk::canvas_new(720, 420);
  vesk::canvas_clear(canvas, 0.1, 0.2, 0.3);
  draw_rects(canvas);
  (void)vesk::canvas_take_patch(canvas);
  for (auto _ : state) benchmark::DoNotOptimize(vesk::canvas_take_patch(canvas));
}
BENCHMARK(BM_FrameUnchanged720x420)->Unit(benchmark::kMicrosecond);

// The comparison alone when the whole canvas was touched but no pixel
// changed: every row compared, nothing handed over.
void BM_DiffIdentical720x420(benchmark::State& state) {
  vesk::Canvas canvas = vesk::canvas_new(720, 420);
  for (auto _ : state) {
    canvas.dirty = vesk::PixelBox{0, 0, 720, 420};
    benchmark::DoNotOptimize(vesk::canvas_take_patch(canvas));
  }
}
BENCHMARK(BM_DiffIdentical720x420)->Unit(benchmark::kMicrosecond);

// The same repaint as the vesk draws every frame, identical each time.
void BM_FrameRepaintedSame720x420(benchmark::State& state) {
  vesk::Canvas canvas = vesk::canvas_new(720, 420);
  for (auto _ : state) {
    vesk::canvas_clear(canvas, 0.1, 0.2, 0.3);
    draw_rects(canvas);
    benchmark::DoNotOptimize(vesk::canvas_take_patch(canvas));
  }
}
BENCHMARK(BM_FrameRepaintedSame720x420)->Unit(benchmark::kMicrosecond);

void BM_FillText100Warm(benchmark::State& state) {
  vesk::Canvas canvas = vesk::canvas_new(720, 420);
  vesk::canvas_set_fill(canvas, 1, 1, 1, 1);
  canvas.font_size = 13;
  const std::string text =
      "The quick brown fox jumps over the lazy dog; AV Wa To 0123456789. Pack my box with five dozen jugs!!";
  vesk::canvas_fill_text(canvas, text, 10.25, 200);  // warm the glyph cache
  for (auto _ : state) vesk::canvas_fill_text(canvas, text, 10.25, 200);
  state.counters["chars"] = static_cast<double>(text.size());
}
BENCHMARK(BM_FillText100Warm)->Unit(benchmark::kMicrosecond);

void fill_star(benchmark::State& state, uint32_t w, uint32_t h) {
  vesk::Canvas canvas = vesk::canvas_new(w, h);
  vesk::canvas_set_fill(canvas, 0.9, 0.4, 0.1, 1);
  const double cx = w / 2.0, cy = h / 2.0, r = std::min(w, h) * 0.48;
  vesk::canvas_move_to(canvas, cx + r, cy);
  for (int i = 1; i < 65536; ++i) {
    const double a = 2 * std::numbers::pi * i / 65536.0;
    const double rr = i % 2 ? r : r * 0.9;
    vesk::canvas_line_to(canvas, cx + rr * std::cos(a), cy + rr * std::sin(a));
  }
  vesk::canvas_close_path(canvas);
  for (auto _ : state) vesk::canvas_fill_path(canvas);
}
void BM_Fill65536Points720x420(benchmark::State& state) { fill_star(state, 720, 420); }
void BM_Fill65536Points4096(benchmark::State& state) { fill_star(state, 4096, 4096); }
BENCHMARK(BM_Fill65536Points720x420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fill65536Points4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
