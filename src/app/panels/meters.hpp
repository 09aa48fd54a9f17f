// The meters on screen: the history graph, the panel header, the compact
// meter row, the CPU, GPU and memory panels, and the dock's meters with their
// disk, network and program-cost sections. They draw what the sampler
// published, in the current theme's colours; fonts, heights and widths
// follow the UI zoom. UI thread only, inside a frame.
#pragma once

#include "app/frame.hpp"
#include "app/window/waker.hpp"
#include "base/color.hpp"
#include "metrics/sampler.hpp"

#include <imgui.h>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::app {

struct GraphSpec {
  enum class Scale { Percent, Auto };
  Scale scale = Scale::Percent;
  float min_full_scale = 0.0f;  // Auto only: the smallest top of the axis
  metrics::SteadyClock::time_point started;
  std::span<const metrics::HistoryPoint> first;
  std::optional<std::span<const metrics::HistoryPoint>> second;
  std::array<std::string, 2> labels;  // hover text names, with two series
  std::function<std::string(float)> format_value;
  double latest_time = 0.0;  // the right edge
  double window = 180.0;     // seconds across
  std::array<Color, 2> colours;
};

// Draws into a rectangle the caller allocated; true while hovered.
bool meter_graph(ImVec2 min, ImVec2 max, const GraphSpec& spec);

using TextRun = std::pair<std::string, Color>;

// A header row: title left, value right, detail beside them or on a second
// line when it does not fit; true while the pointer is over it.
bool meter_header(std::string_view title, std::optional<TextRun> value, const std::vector<TextRun>& detail);

// One compact meter: a thin vertical bar and the label over the figure.
void meter_bar_row(std::string_view label, bool has_value, float value, bool unavailable_is_dash);

void hud_cpu_panel(const metrics::MetricsSnapshot& snapshot);
void hud_gpu_panel(const metrics::MetricsSnapshot& snapshot);
void hud_memory_panel(const metrics::MetricsSnapshot& snapshot);
// What the program itself costs: its share of one CPU core (figure and
// graph) and the memory it holds. The folded dock's MEM card and the last
// section of the dock's meters.
void hud_app_cost(const metrics::MetricsSnapshot& snapshot);

// The dock's meters: the three panels, then disks, disk and network
// traffic and what the program itself costs.
void meters_body(const metrics::MetricsSnapshot& snapshot);

// The load colour of a percentage: neon below 75, amber below 90, danger.
Color load_colour(float value);

}  // namespace tolvane::app
