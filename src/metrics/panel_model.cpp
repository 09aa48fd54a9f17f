// The meters panels' texts and graph arithmetic.
#include "metrics/panel_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>

namespace tolvane::metrics {
namespace {

// Turns a published snapshot into the texts, gauges and graph geometry that the panels draw. Each
// header starts from empty defaults and fills in what the snapshot holds, so missing data leaves a
// dash and no graph. Percentages go through one helper that picks text and colour level together.
// The graph and strip functions are plain arithmetic on their arguments, and nothing here keeps
// state between calls.
constexpr std::string_view dash = "—";

std::optional<float> last_value(const HistoryPoints& points) {
  if (points.empty()) return std::nullopt;
  return points.back().value;
}

}  // namespace

// Missing and non-finite values end alike, as a dash without a level, so the colour can't suggest
// a load that was not measured.
HeaderValue percent_value(std::optional<float> value) {
  if (!value || !std::isfinite(*value)) return {std::string(dash), std::nullopt};
  return {format_percent(*value), load_level(*value)};
}

PanelHeader cpu_header(const MetricsSnapshot& s) {
  PanelHeader h;
  std::optional<float> current = s.cpu_history ? last_value(*s.cpu_history) : std::nullopt;
  h.value = percent_value(current);
  std::size_t cores = s.cpu_history ? s.cpu_per_core.size() : 0;
  if (s.load) {
    const auto& l = *s.load;
    h.detail = fmt::format("load {:.2f} {:.2f} {:.2f}", std::max(l[0], 0.0f), std::max(l[1], 0.0f), std::max(l[2], 0.0f));
    h.tooltip = fmt::format(
        "{} cores. Load is how many tasks were running or waiting for a core, on average over the last 1, 5 and 15 "
        "minutes.",
        cores);
  } else if (s.cpu_history && !s.cpu_per_core.empty()) {
    // Without load averages the core count takes their place in the detail, and the tooltip stays
    // empty.
    h.detail = fmt::format("{} cores", s.cpu_per_core.size());
  }
  h.graph = s.cpu_history.has_value();
  h.current = current.value_or(0.0f);
  return h;
}

PanelHeader gpu_header(const MetricsSnapshot& s) {
  PanelHeader h;
  // The variant has three outcomes: an unavailable card shows its message, a state that is neither
  // unavailable nor shown gives a bare dash, and a shown card goes on to the full header.
  if (const auto* unavailable = std::get_if<GpuUnavailable>(&s.gpu)) {
    h.value = percent_value(std::nullopt);
    h.detail = unavailable->message;
    return h;
  }
  const auto* shown = std::get_if<GpuShown>(&s.gpu);
  if (!shown) {
    h.value = percent_value(std::nullopt);
    return h;
  }
  // The newest history sample wins, so the figure agrees with the end of the graph; the separate
  // percentage serves until there is one.
  float current = shown->busy_history.empty() ? shown->busy_percent : shown->busy_history.back().value;
  h.value = percent_value(current);
  std::string detail = shown->name.value_or("");
  // Gives "NAME +2 more", or just "+2 more" when the card has no name.
  if (shown->other_gpus != 0) detail += fmt::format("{}+{} more", detail.empty() ? "" : " ", shown->other_gpus);
  if (shown->vram_used) {
    if (!detail.empty()) detail += " · ";
    // The total is optional: with it the text reads like "3.2 of 8.0 GB memory", without it "3.2
    // GB in use".
    detail += shown->vram_total ? fmt::format("{} memory", format_used_of_total(*shown->vram_used, *shown->vram_total, true))
                                : fmt::format("{} in use", format_size(static_cast<double>(*shown->vram_used), 1024.0));
  }
  h.detail = std::move(detail);
  h.graph = true;
  h.current = current;
  return h;
}

PanelHeader memory_header(const MetricsSnapshot& s) {
  PanelHeader h;
  if (!s.memory) {
    h.value = percent_value(std::nullopt);
    return h;
  }
  const MemoryFigures& m = *s.memory;
  float current = last_value(m.history).value_or(0.0f);
  h.value = percent_value(current);
  h.detail = format_used_of_total(m.used, m.total, true);
  if (m.swap_used != 0) h.detail += fmt::format(" · swap {}", format_size(static_cast<double>(m.swap_used), 1024.0));
  h.graph = true;
  h.current = current;
  return h;
}

std::string app_cpu_text(float value) {
  if (!std::isfinite(value)) return std::string(dash);
  value = std::max(value, 0.0f);
  // No upper clamp, since a program on several cores can exceed 100: 250 gives "250%" and 3.27
  // gives "3.3%".
  return value >= 10.0f ? fmt::format("{:.0f}%", value) : fmt::format("{:.1f}%", value);
}

PanelHeader app_cost_header(const MetricsSnapshot& s) {
  PanelHeader h;
  const std::optional<float> last = s.app_cpu ? last_value(*s.app_cpu) : std::nullopt;
  // A busy program may pass 100 % of one core: no load colours here.
  h.value = last ? HeaderValue{app_cpu_text(*last), LoadLevel::Normal} : HeaderValue{std::string(dash), std::nullopt};
  h.detail = format_size(static_cast<double>(s.app_memory), 1024.0);
  h.tooltip = "What this app costs: its share of one CPU core, and the memory it holds.";
  h.graph = last.has_value();
  h.current = last.value_or(0.0f);
  return h;
}

HeaderValue bar_row_value(bool has_value, float value, bool unavailable_is_dash) {
  if (has_value) return percent_value(value);
  return {std::string(unavailable_is_dash ? dash : "n/a"), std::nullopt};
}

float auto_scale_top(float largest) {
  // Zero, negative, subnormal, infinite and NaN input all stop here, so the logarithm below sees a
  // positive finite number.
  if (!std::isnormal(largest) || largest <= 0.0f) return 1.0f;
  double exponent = std::floor(std::log10(static_cast<double>(largest)));
  exponent = std::clamp(exponent, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
  double d = std::pow(10.0, exponent);
  // The slight reduction absorbs rounding noise: 5.000001 still gets a top of 5 and not 10.
  double wanted = static_cast<double>(largest) * 0.999999;
  // For 3.2, d is 1 and the steps 1, 2 and 5 are tried, giving 5. For 70, d is 10 and even 50 is
  // too small, so the top becomes 100.
  for (double step : {d, 2 * d, 5 * d}) {
    if (step >= wanted) return static_cast<float>(step);
  }
  return static_cast<float>(10 * d);
}

// Makes one pass over points in time order. The runs are views into the caller's array, which must
// outlive them. Times 0, 1, 30 and 31 give two runs, as the step of 29 s exceeds the permitted
// gap.
std::vector<std::span<const HistoryPoint>> graph_runs(std::span<const HistoryPoint> points, double left_time,
                                                      double right_time) {
  std::vector<std::span<const HistoryPoint>> runs;
  std::size_t start = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const HistoryPoint& p = points[i];
    bool visible = p.time >= left_time && p.time <= right_time;
    // A nonzero count means the previous point exists and belongs to the open run, which makes the
    // i - 1 access valid.
    bool continues = count > 0 && visible && p.time - points[i - 1].time <= max_rate_gap;
    if (!continues && count > 0) {
      runs.push_back(points.subspan(start, count));
      count = 0;
    }
    if (!visible) continue;
    // A point after a gap closes the old run above and opens the next one here, so it isn't lost.
    if (count == 0) start = i;
    ++count;
  }
  if (count > 0) runs.push_back(points.subspan(start, count));
  return runs;
}

std::optional<HistoryPoint> nearest_point(std::span<const HistoryPoint> points, double time, double left_time,
                                          double right_time) {
  std::optional<HistoryPoint> best;
  for (const HistoryPoint& p : points) {
    if (p.time < left_time || p.time > right_time || !std::isfinite(p.value)) continue;
    // The strict comparison keeps the earlier point in the series on a tie.
    if (!best || std::abs(p.time - time) < std::abs(best->time - time)) best = p;
  }
  return best;
}

// Expects the core count the strip was laid out for. A gap belongs to the bar on its left, and
// offsets beyond either end go to the first or last core. With no cores the result is 0, which is
// not a usable index.
std::size_t CoreStrip::core_at(float offset, std::size_t cores) const {
  if (cores == 0) return 0;
  float step = bar_width + gap;
  float index = step > 0.0f ? std::floor(std::max(offset, 0.0f) / step) : 0.0f;
  return std::min(static_cast<std::size_t>(index), cores - 1);
}

CoreStrip core_strip(float width, std::size_t cores) {
  CoreStrip strip;
  if (cores == 0) return strip;
  float n = static_cast<float>(cores);
  strip.gap = width / n < 4.0f ? 0.0f : 1.0f;
  // A width of 300 for 8 cores gives gaps of 1 and bars of 36.625. The floor of 0.5 keeps bars
  // visible, but with very many cores the strip then grows wider than asked.
  strip.bar_width = std::max((width - (n - 1.0f) * strip.gap) / n, 0.5f);
  return strip;
}

bool header_needs_two_lines(float available, float title_width, float value_width, float detail_width, float gap) {
  if (detail_width <= 0.0f) return false;
  // Three items on one line have two gaps between them.
  return title_width + value_width + detail_width + 2.0f * gap > available;
}

std::array<StripGauge, 3> strip_gauges(const MetricsSnapshot& snapshot) {
  auto last = [](const HistoryPoints* points) -> std::optional<float> {
    if (!points || points->empty()) return std::nullopt;
    return points->back().value;
  };
  std::optional<float> cpu = last(snapshot.cpu_history ? &*snapshot.cpu_history : nullptr);
  std::optional<float> gpu;
  // Reads the history alone, so unlike in the header a card without samples has no value here.
  if (const auto* shown = std::get_if<GpuShown>(&snapshot.gpu)) gpu = last(&shown->busy_history);
  std::optional<float> memory = last(snapshot.memory ? &snapshot.memory->history : nullptr);
  return {StripGauge{"CPU", cpu.has_value(), cpu.value_or(0.0f), true},
          StripGauge{"GPU", gpu.has_value(), gpu.value_or(0.0f), !std::holds_alternative<GpuUnavailable>(snapshot.gpu)},
          StripGauge{"MEM", memory.has_value(), memory.value_or(0.0f), true}};
}

}  // namespace tolvane::metrics
