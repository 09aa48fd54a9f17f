// The meters panels' texts and graph arithmetic.
#include "metrics/panel_model.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvane::metrics {
namespace {

// Builds snapshots by hand, without a folder, and checks what the panels would show for them:
// header values, details and tooltips, the three strip gauges and the program's own cost. The
// header and gauge tests often change one snapshot step by step, so a later expectation rests on
// the fields set before it. The remaining tests check plain arithmetic for the graph scale, the
// split of a series into runs, the core bars and the header's line break.
constexpr std::uint64_t gib = 1024ull * 1024 * 1024;

TEST(MetersPanels, BeforeTheFirstSampleEveryFigureIsADash) {
  MetricsSnapshot empty;
  for (const PanelHeader& h : {cpu_header(empty), gpu_header(empty), memory_header(empty)}) {
    EXPECT_EQ(h.value, (HeaderValue{"—", std::nullopt}));
    EXPECT_EQ(h.detail, "");
    EXPECT_FALSE(h.graph);
  }
  // The last argument matters just when there is no value: a source that exists but has not been
  // read gives a dash, one that does not exist gives "n/a". With a value present it is ignored, so
  // NAN is a dash and 140 is capped to 100 even with false.
  EXPECT_EQ(bar_row_value(false, 0, true).text, "—");
  EXPECT_EQ(bar_row_value(false, 0, false).text, "n/a");
  EXPECT_EQ(bar_row_value(true, NAN, false).text, "—");
  EXPECT_EQ(bar_row_value(true, 140, false), (HeaderValue{"100%", LoadLevel::Critical}));
}

TEST(MetersStrip, GaugesTakeTheLastSamples) {
  MetricsSnapshot s;
  // Passes the gauges through `bar_row_value` so that the checks compare the visible texts. The
  // order is CPU, GPU, memory.
  auto figures = [](const std::array<StripGauge, 3>& g) {
    std::vector<std::string> out;
    for (const StripGauge& gauge : g) out.push_back(bar_row_value(gauge.has_value, gauge.value, gauge.exists).text);
    return out;
  };
  // Nothing read yet: dashes; the GPU not read yet is a dash too.
  EXPECT_EQ(figures(strip_gauges(s)), (std::vector<std::string>{"—", "—", "—"}));
  // A present but empty memory history, a GPU without a card.
  s.memory = MemoryFigures{};
  s.gpu = GpuUnavailable{"none"};
  EXPECT_EQ(figures(strip_gauges(s)), (std::vector<std::string>{"—", "n/a", "—"}));
  // A card with an empty history, then values out of range on both sides.
  s.gpu = GpuShown{};
  // The last point counts, not the largest or the first: 120 is capped to 100 %, and the -5 in the
  // memory history is raised to 0 %.
  s.cpu_history = HistoryPoints{{1.0, 10.0f}, {2.0, 120.0f}};
  s.memory->history = HistoryPoints{{2.0, -5.0f}};
  EXPECT_EQ(figures(strip_gauges(s)), (std::vector<std::string>{"100%", "—", "0%"}));
  std::get<GpuShown>(s.gpu).busy_history = HistoryPoints{{2.0, 75.0f}};
  auto gauges = strip_gauges(s);
  EXPECT_EQ(gauges[1].label, "GPU");
  EXPECT_TRUE(gauges[1].has_value);
  EXPECT_EQ(bar_row_value(true, 75.0f, true), (HeaderValue{"75%", LoadLevel::High}));
  // The level comes from the unrounded value, so 74.9 stays Normal although its text would round
  // to 75%.
  EXPECT_EQ(bar_row_value(true, 74.9f, true).level, LoadLevel::Normal);
  EXPECT_EQ(bar_row_value(true, 90.0f, true).level, LoadLevel::Critical);
}

TEST(MetersPanels, CpuHeaderShowsLoadOrCores) {
  MetricsSnapshot s;
  s.cpu_history = HistoryPoints{{1.0, 74.9f}};
  s.cpu_per_core = {1, 2, 3, 4};
  auto h = cpu_header(s);
  EXPECT_EQ(h.value, (HeaderValue{"75%", LoadLevel::Normal}));  // 74.9 is below the amber line
  EXPECT_EQ(h.detail, "4 cores");
  EXPECT_TRUE(h.tooltip.empty());
  // The load takes over the detail text and the core count moves to the tooltip. A negative figure
  // is printed as 0.00 instead of hiding the other two.
  s.load = std::array<float, 3>{1.234f, -1.0f, 0.5f};
  h = cpu_header(s);
  EXPECT_EQ(h.detail, "load 1.23 0.00 0.50");
  EXPECT_EQ(h.tooltip.substr(0, 9), "4 cores. ");
}

TEST(MetersPanels, GpuHeaderDetail) {
  MetricsSnapshot s;
  s.gpu = GpuUnavailable{"can't be read on this computer"};
  EXPECT_EQ(gpu_header(s).detail, "can't be read on this computer");
  EXPECT_EQ(gpu_header(s).value.text, "—");

  GpuShown two;
  two.busy_percent = 95;
  two.name = "Radeon";
  two.other_gpus = 1;
  two.vram_used = 2 * gib;
  two.vram_total = 8 * gib;
  s.gpu = two;
  EXPECT_EQ(gpu_header(s).detail, "Radeon +1 more · 2.0 of 8.0 GB memory");
  EXPECT_EQ(gpu_header(s).value, (HeaderValue{"95%", LoadLevel::Critical}));

  // No busy percentage is set here, so the header falls back to the last history point, 80.
  // Without a total, the memory text changes from "of" to "in use".
  GpuShown bare;
  bare.vram_used = 3 * gib / 2;
  bare.busy_history = {{1.0, 80.0f}};
  s.gpu = bare;
  EXPECT_EQ(gpu_header(s).detail, "1.5 GB in use");
  EXPECT_EQ(gpu_header(s).value, (HeaderValue{"80%", LoadLevel::High}));

  // With neither name nor memory, the count must stand alone, with no leading space or separator.
  GpuShown others;
  others.other_gpus = 2;
  s.gpu = others;
  EXPECT_EQ(gpu_header(s).detail, "+2 more");
}

TEST(MetersPanels, MemoryHeaderDetail) {
  MetricsSnapshot s;
  s.memory = MemoryFigures{{}, 7945689498ull, 16777216000ull, 0, 0};
  EXPECT_EQ(memory_header(s).detail, "7 of 16 GB");
  // This differs from the strip gauge, which shows a dash for a memory history that is still
  // empty.
  EXPECT_EQ(memory_header(s).value.text, "0%");  // figures exist, the history is still empty
  // The swap part appears once some swap is used, even though the swap total here is 0.
  s.memory->swap_used = 300ull * 1024 * 1024;
  EXPECT_EQ(memory_header(s).detail, "7 of 16 GB · swap 300 MB");
}

// The folded dock's MEM card and the meters' last section: what the
// program itself costs.
TEST(MetersPanels, AppCostHeader) {
  MetricsSnapshot s;
  s.app_memory = 300ull * 1024 * 1024;
  const PanelHeader none = app_cost_header(s);
  EXPECT_EQ(none.value, (HeaderValue{"—", std::nullopt}));
  EXPECT_EQ(none.detail, "300 MB");
  EXPECT_FALSE(none.graph);
  EXPECT_EQ(none.tooltip, "What this app costs: its share of one CPU core, and the memory it holds.");
  s.app_cpu.emplace();
  EXPECT_EQ(app_cost_header(s).value, (HeaderValue{"—", std::nullopt}));  // no sample yet
  const struct {
    // One decimal is kept below 10 and none from there on: 9.94 gives "9.9%", 10 gives "10%".
    // Nothing caps the value at 100, and a NAN point gives a dash while the graph stays.
    float value;
    std::string text;
  } cases[] = {{0.26f, "0.3%"}, {9.94f, "9.9%"}, {10.0f, "10%"}, {180.4f, "180%"}, {-3.0f, "0.0%"}, {NAN, "—"}};
  for (const auto& c : cases) {
    s.app_cpu = HistoryPoints{{1.0, c.value}};
    const PanelHeader h = app_cost_header(s);
    // Neon at any load: a busy program passes 100 % of one core.
    EXPECT_EQ(h.value, (HeaderValue{c.text, LoadLevel::Normal})) << c.value;
    EXPECT_TRUE(h.graph);
  }
}

TEST(MetersPanels, AutoScaleTop) {
  // The top is the next step of 1, 2 or 5 times a power of ten: 2001 goes to 5000 and 0.03 to
  // 0.05. A value already on a step keeps it, and zero, negative or NAN input falls back to 1 so
  // the scale never has no height.
  const struct {
    float largest, top;
  } cases[] = {{0, 1}, {-5, 1}, {NAN, 1}, {1, 1}, {1.5f, 2}, {3, 5}, {7, 10}, {10, 10}, {2001, 5000}, {0.03f, 0.05f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(auto_scale_top(c.largest), c.top) << c.largest;
}

TEST(MetersPanels, GraphRunsBreakAtPausesAndWindowEdges) {
  HistoryPoints points = {{0, 1}, {1, 1}, {2, 1}, {32, 1}, {33, 1}, {60, 1}};
  // The window's upper edge is included, so the point at 60 is kept. It forms a run of its own
  // because the 27 s since 33 also count as a pause.
  auto runs = graph_runs(points, 0.5, 60);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].size(), 2u);  // 0 is outside the window
  EXPECT_EQ(runs[1].size(), 2u);  // the 30 s pause splits the series
  EXPECT_EQ(runs[2].size(), 1u);
  EXPECT_TRUE(graph_runs({}, 0, 1).empty());

  // 32 is 1 s away and 2 is 29 s away. In the check below, points near 5.0 exist but none lies in
  // the window from 100 to 200, so there is no result.
  auto near = nearest_point(points, 31.0, 0.5, 60);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->time, 32.0);
  EXPECT_FALSE(nearest_point(points, 5.0, 100, 200));
}

TEST(MetersPanels, CoreStripLayout) {
  auto narrow = core_strip(260, 100);
  EXPECT_FLOAT_EQ(narrow.gap, 0.0f);
  EXPECT_FLOAT_EQ(narrow.bar_width, 2.6f);
  // With a gap of 1 there are 99 gaps between 100 bars: (500 - 99) / 100 = 4.01. Bar and gap
  // together take 5.01, so 5.02 falls on core 1, and a position past the end is held at the last
  // core.
  auto wide = core_strip(500, 100);
  EXPECT_FLOAT_EQ(wide.gap, 1.0f);
  EXPECT_FLOAT_EQ(wide.bar_width, 4.01f);
  EXPECT_EQ(wide.core_at(0, 100), 0u);
  EXPECT_EQ(wide.core_at(5.02f, 100), 1u);
  EXPECT_EQ(wide.core_at(10000, 100), 99u);
  // 10 / 1000 would be 0.01, so the bar is raised to its minimum width of 0.5.
  EXPECT_FLOAT_EQ(core_strip(10, 1000).bar_width, 0.5f);
}

TEST(MetersPanels, HeaderMovesTheDetailToASecondLineWhenItDoesNotFit) {
  EXPECT_FALSE(header_needs_two_lines(260, 30, 40, 100, 8));
  // 30 + 40 + 100 is already 170, more than the 160 available. In the last case the detail has no
  // width, so there is nothing to move, however narrow the header is.
  EXPECT_TRUE(header_needs_two_lines(160, 30, 40, 100, 8));
  EXPECT_FALSE(header_needs_two_lines(10, 30, 40, 0, 8));
}

}  // namespace
}  // namespace tolvane::metrics
