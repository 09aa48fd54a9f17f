// What the meters panels show, as plain data: the header texts of the CPU,
// GPU and memory panels, the graph's axis, runs and hover point, and the
// per-core strip's layout. The drawing code turns these into pixels.
#pragma once

#include <array>

#include "metrics/format.hpp"
#include "metrics/snapshot.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvane::metrics {

// A figure for a header: its text and the load level that colours it; no
// level means the ghost colour of a missing value.
struct HeaderValue {
  std::string text;
  std::optional<LoadLevel> level;

  friend bool operator==(const HeaderValue&, const HeaderValue&) = default;
};

struct PanelHeader {
  HeaderValue value;
  std::string detail;   // empty: none
  std::string tooltip;  // empty: none
  bool graph = false;   // the panel draws its history graph
  float current = 0.0f;  // the value that colours the graph

  friend bool operator==(const PanelHeader&, const PanelHeader&) = default;
};

// The value text of a percentage that may be missing.
HeaderValue percent_value(std::optional<float> value);

PanelHeader cpu_header(const MetricsSnapshot& snapshot);
PanelHeader gpu_header(const MetricsSnapshot& snapshot);
PanelHeader memory_header(const MetricsSnapshot& snapshot);

// What the program itself costs: its share of one CPU core (no decimal from
// 10 %, one below; neon whatever the load, a dash when not finite, a ghost
// dash before the first sample) and the memory it holds.
PanelHeader app_cost_header(const MetricsSnapshot& snapshot);

// The program's CPU figure alone, as its graph labels its points.
std::string app_cpu_text(float value);

// One gauge of the folded dock's meters strip.
struct StripGauge {
  std::string_view label;  // "CPU", "GPU", "MEM"
  bool has_value = false;
  float value = 0.0f;  // percent
  bool exists = true;  // false: this computer has no such meter ("n/a")

  friend bool operator==(const StripGauge&, const StripGauge&) = default;
};

// The strip's three gauges, top to bottom: the last CPU, GPU and memory
// samples; the GPU gauge has no value until a card is read and does not
// exist once none can be.
std::array<StripGauge, 3> strip_gauges(const MetricsSnapshot& snapshot);

// The figure of a compact meter row: "{:.0}%", "—" or "n/a".
HeaderValue bar_row_value(bool has_value, float value, bool unavailable_is_dash);

// The top of an automatically scaled axis: the first of d, 2d, 5d, 10d
// (d a power of ten) that holds the largest value; 1 when there is none.
float auto_scale_top(float largest);

// The visible points of a series split into runs wherever two neighbours
// are more than 20 s apart; runs of fewer than two points are kept (they
// draw nothing but still answer hovering).
std::vector<std::span<const HistoryPoint>> graph_runs(std::span<const HistoryPoint> points, double left_time,
                                                      double right_time);

// The visible finite point nearest in time, if any.
std::optional<HistoryPoint> nearest_point(std::span<const HistoryPoint> points, double time, double left_time,
                                          double right_time);

// One bar per core across a strip: 1 point between bars unless they would
// be narrower than 4.
struct CoreStrip {
  float gap = 0.0f;
  float bar_width = 0.0f;

  // The core under a horizontal offset into the strip.
  std::size_t core_at(float offset, std::size_t cores) const;
};
CoreStrip core_strip(float width, std::size_t cores);

// Whether a header needs a second line for its detail.
bool header_needs_two_lines(float available, float title_width, float value_width, float detail_width, float gap);

}  // namespace tolvane::metrics
