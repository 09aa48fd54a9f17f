// A vesk's pictures on their way to the tile: a whole 720 × 420 frame (the
// usual canvas) and a whole 4096 × 4096 one (the largest a build may ask
// for) taken into the view, and a 64 × 64 region written into a canvas.
// The GPU upload that follows is the window's and isn't measured here.
#include <benchmark/benchmark.h>

#include "vesk/view.hpp"

namespace {

class QueueLink final : public tolvane::VeskLink {
 public:
  void send(vesk::VeskCommand) override {}
  std::vector<vesk::VeskEvent> drain() override { return std::exchange(queued, {}); }
  std::vector<vesk::VeskEvent> queued;
};

tolvane::VeskView view_for(uint32_t width, uint32_t height) {
  tolvane::VeskView view = tolvane::view_new({"/v/bench", std::nullopt}, std::nullopt, "tile-bench");
  auto build = std::make_shared<vesk::PreparedVesk>();
  build->manifest.slug = "bench";
  build->manifest.canvas = vesk::CanvasSpec{width, height, std::nullopt};
  view.build = build;
  view.link = std::make_unique<QueueLink>();
  return view;
}

void whole_frame(benchmark::State& state) {
  const auto side_w = static_cast<uint32_t>(state.range(0)), side_h = static_cast<uint32_t>(state.range(1));
  tolvane::VeskView view = view_for(side_w, side_h);
  auto* link = static_cast<QueueLink*>(view.link.get());
  const std::vector<uint8_t> pixels(static_cast<size_t>(side_w) * side_h * 4, 90);
  for (auto _ : state) {
    state.PauseTiming();
    link->queued.push_back(vesk::event::Frame{pixels, 0, 0, side_w, side_h});
    state.ResumeTiming();
    tolvane::view_pump_events(view, true);
    benchmark::DoNotOptimize(view.picture->version);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pixels.size()));
}
BENCHMARK(whole_frame)->Args({720, 420})->Args({4096, 4096})->Unit(benchmark::kMicrosecond);

void region_update(benchmark::State& state) {
  tolvane::VeskView view = view_for(720, 420);
  auto* link = static_cast<QueueLink*>(view.link.get());
  link->queued.push_back(vesk::event::Frame{std::vector<uint8_t>(720 * 420 * 4, 0), 0, 0, 720, 420});
  tolvane::view_pump_events(view, true);
  const std::vector<uint8_t> pixels(64 * 64 * 4, 200);
  for (auto _ : state) {
    state.PauseTiming();
    link->queued.push_back(vesk::event::Frame{pixels, 100, 100, 64, 64});
    state.ResumeTiming();
    tolvane::view_pump_events(view, true);
  }
}
BENCHMARK(region_update)->Unit(benchmark::kMicrosecond);

}  // namespace
