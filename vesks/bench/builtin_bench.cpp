// The built-in vesks on the engine, as tiles run them: each module's size,
// an idle frame of each (nothing changed, so nothing drawn), Regex's worst
// pattern ended by its own step budget, and Whiteboard redrawing a full
// board of 250 marks of 600 points.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kv_store.hpp"
#include "vesk/bundle.hpp"
#include "vesk/engine.hpp"
#include "vesk/instance.hpp"
#include "vesks/embedded.hpp"
#include "vm.hpp"

namespace {

// Boots the embedded vesks as real guests and times them. boot takes a slug through preparing,
// compiling, binding exports, creating the guest and its init call, and gives nothing at the first
// step that fails. frame then runs one guest frame and takes the canvas output. The benchmarks
// differ in the stored records they boot with and in whether booting falls inside the timed loop.
const char* const slugs[] = {"activity", "agents",  "board", "countdown", "devtools", "habits", "keys",  "links",    "notes",
                             "projects", "regex",   "snippets", "split",  "timer",    "todo",   "tracker", "whiteboard"};

// An in-memory store that hands out the same entries whatever scope is asked for.
struct Services final : vesk::VeskServices {
  std::map<std::string, std::string> stored;
  vesk::KvEntries load(vesk::StorageScope) override { return {stored.begin(), stored.end()}; }
};

// The stored records reach the guest only if its manifest grants key-value storage; otherwise the
// guest runs without a store.
std::optional<vesk::GuestVm> boot(const std::string& slug, std::map<std::string, std::string> stored = {}) {
  const auto module = tolvane::embedded_vesk_module(slug);
  const auto manifest_text = tolvane::embedded_vesk_manifest(slug);
  if (module.empty()) return std::nullopt;
  auto prepared = vesk::prepare_vesk(std::vector<uint8_t>(manifest_text.begin(), manifest_text.end()),
                                     std::vector<uint8_t>(module.begin(), module.end()), {},
                                     vesk::sha256_digest_hex(std::vector<uint8_t>(module.begin(), module.end())),
                                     {vesk::BundleOrigin::Pulled{"bench"}});
  if (!prepared) return std::nullopt;
  auto compiled = vesk::compile_cached(vesk::EngineKind::Main, std::nullopt, *prepared->module);
  if (!compiled) return std::nullopt;
  auto bound = vesk::bind_exports(vesk::EngineKind::Main, *compiled);
  if (!bound) return std::nullopt;
  const auto limits = vesk::derive_call_limits(prepared->manifest.limits, vesk::EngineKind::Main);
  auto services = std::make_shared<Services>();
  // Filled before the store is opened below, so a load made while opening already finds the
  // records.
  services->stored = std::move(stored);
  const auto granted = vesk::manifest_capabilities(prepared->manifest);
  std::optional<vesk::KvStore> kv;
  if (granted.contains(vesk::VeskCapability::StorageKv))
    kv = vesk::kv_store_open(vesk::StorageScope::Room, services, vesk::InboundFeeds{});
  auto host = vesk::new_host_state(vesk::HostStateInputs{
      .granted = granted,
      .host_calls = prepared->manifest.host_calls.value_or(std::vector<std::string>{}),
      .clock = std::make_shared<const vesk::VeskClock>(),
      .canvas_width = 720,
      .canvas_height = 420,
      .memory_bytes = limits.memory_bytes,
      .kv = std::move(kv),
  });
  auto vm = vesk::create_guest(std::make_shared<const vesk::BoundExports>(std::move(*bound)), std::move(host), limits);
  if (!vm) return std::nullopt;
  const double init[4] = {720, 420, 1, 7};
  if (!vesk::call_guest(*vm, vesk::VeskExport::OaInit, init)) return std::nullopt;
  return std::move(*vm);
}

// Taking the canvas output is part of what the callers time. The result tells whether the call
// succeeded, not whether anything was drawn.
bool frame(vesk::GuestVm& vm) {
  const double t[1] = {0};
  auto r = vesk::call_guest(vm, vesk::VeskExport::OaFrame, t);
  vesk::take_canvas_frame(*vm.host, false);
  return r.has_value();
}

// The loop is there because the library needs one; the figure of interest is the "bytes" counter.
void ModuleSize(benchmark::State& state) {
  const std::string slug = slugs[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::embedded_vesk_module(slug).size());
  state.SetLabel(slug);
  state.counters["bytes"] = static_cast<double>(tolvane::embedded_vesk_module(slug).size());
}
// The range 0 to 16 indexes the 17 slugs, so adding or removing one means changing it here and for
// IdleFrame.
BENCHMARK(ModuleSize)->DenseRange(0, 16)->Iterations(1);

// A frame with nothing to do: the store clock, the timers, no drawing.
void IdleFrame(benchmark::State& state) {
  const std::string slug = slugs[state.range(0)];
  auto vm = boot(slug);
  if (!vm) {
    state.SkipWithError("the vesk did not boot");
    return;
  }
  // Five untimed frames let start-up work and the first drawing pass before the clock starts.
  for (int i = 0; i < 5; ++i) frame(*vm);
  for (auto _ : state)
    if (!frame(*vm)) state.SkipWithError("the frame failed");
  state.SetLabel(slug);
}
BENCHMARK(IdleFrame)->DenseRange(0, 16)->Unit(benchmark::kMicrosecond);

// Five samples on which "(a*)*b" runs away: the start-up match spends the
// whole step budget.
void RegexWorstPattern(benchmark::State& state) {
  // The samples hold 200 letters a and no b, so no match exists, and a backtracking matcher would
  // try the many ways to split the run between the two stars.
  std::map<std::string, std::string> stored{{"seeded", R"({"at":1})"}, {"pattern", R"x({"p":"(a*)*b"})x"}};
  for (int i = 0; i < 5; ++i)
    stored["s:r" + std::to_string(i)] = R"({"t":")" + std::string(200, 'a') + R"(","c":)" + std::to_string(i) + "}";
  for (auto _ : state) {
    // The match happens during start-up, so booting is inside the timed loop and its own cost is
    // part of the result.
    auto vm = boot("regex", stored);
    if (!vm) state.SkipWithError("the vesk did not boot");
  }
}
BENCHMARK(RegexWorstPattern)->Unit(benchmark::kMillisecond)->Iterations(3);

// A full board: 250 pen marks of 600 points, all redrawn.
void WhiteboardFullRedraw(benchmark::State& state) {
  std::map<std::string, std::string> stored;
  // The remainders keep points within 0 to 718 and 0 to 370, inside the 720 by 420 canvas: mark 2,
  // point 1 is "13 25".
  for (int m = 0; m < 250; ++m) {
    std::string points;
    for (int p = 0; p < 600; ++p)
      points += (p ? " " : "") + std::to_string((p * 7 + m * 3) % 719) + " " + std::to_string((p * 3 + m * 11) % 371);
    char id[16];
    // Padding gives ids of one length, eight characters: mark 12 is "m0000012".
    std::snprintf(id, sizeof id, "m%07d", m);
    stored[std::string("shape:") + id] = R"({"k":"pen","c":)" + std::to_string(m % 6) + R"(,"w":1,"t":)" +
                                         std::to_string(m) + R"(,"p":")" + points + R"(","u":1,"o":"a1b2c3d4"})";
  }
  auto vm = boot("whiteboard", stored);
  if (!vm) {
    state.SkipWithError("the vesk did not boot");
    return;
  }
  // Takes the first drawing out of the timings.
  frame(*vm);
  // The size used at boot, so the resize forces a redraw without changing the layout.
  const double size[2] = {720, 420};
  for (auto _ : state) {
    // A resize marks the whole board for drawing.
    if (!vesk::call_guest(*vm, vesk::VeskExport::OaResize, size)) state.SkipWithError("the resize failed");
    if (!frame(*vm)) state.SkipWithError("the frame failed");
  }
}
BENCHMARK(WhiteboardFullRedraw)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the benchmarks registered above.
BENCHMARK_MAIN();
