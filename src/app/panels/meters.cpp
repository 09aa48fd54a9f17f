// The meters panels, graph and dialog on the toolkit.
#include "app/panels/meters.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "app/window/zoom.hpp"
#include "config/theme.hpp"
#include "input/keys.hpp"
#include "metrics/format.hpp"
#include "metrics/panel_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace tolvane::app {
namespace {

using metrics::HistoryPoint;
using metrics::MetricsSnapshot;

// Draws coloured runs on one line from `at`, cut with "…" at max_width.
void draw_runs(ImDrawList* painter, ImVec2 at, float size, const std::vector<TextRun>& runs, float max_width) {
  // x is the width used so far. Runs that fit are drawn whole; the first that does not is cut to
  // the room left and ends the line. With a limit of 100 and runs 40, 30 and 50 wide, the third
  // starts at 70 and has 30 to fit in.
  ImFont* font = mono_font();
  float x = 0.0f;
  for (const auto& [text, colour] : runs) {
    float w = text_width(font, size, text);
    if (x + w <= max_width) {
      painter->AddText(font, size, ImVec2(at.x + x, at.y), paint(colour), text.c_str());
      x += w;
      continue;
    }
    // When not even a cut form fits, nothing is drawn for this run. The runs after it are dropped
    // either way, so a short later run cannot appear after a gap in the text.
    auto cut = fit_hud_title(text, max_width - x, [&](std::string_view t) { return text_width(font, size, t); });
    if (cut) painter->AddText(font, size, ImVec2(at.x + x, at.y), paint(colour), cut->c_str());
    return;
  }
}

// Adds the widths run by run, the same way draw_runs advances, so the one-line or two-line choice
// in meter_header agrees with what is drawn.
float runs_width(float size, const std::vector<TextRun>& runs) {
  float w = 0.0f;
  for (const auto& run : runs) w += text_width(mono_font(), size, run.first);
  return w;
}

// A value without a level is drawn in the ghost colour; otherwise the level carried by the value
// picks the colour, with the same mapping as load_colour.
TextRun value_run(const metrics::HeaderValue& value) {
  const ThemeHandle theme = current_theme();
  if (!value.level) return {value.text, theme->fg_ghost};
  switch (*value.level) {
    case metrics::LoadLevel::Normal: return {value.text, theme->neon};
    case metrics::LoadLevel::High: return {value.text, theme->amber};
    case metrics::LoadLevel::Critical: return {value.text, theme->danger};
  }
  return {value.text, theme->neon};
}

// Empty text gives no runs at all, which is what lets meter_header skip the detail through its
// empty() test.
std::vector<TextRun> ghost(const std::string& text) {
  if (text.empty()) return {};
  return {{text, current_theme()->fg_ghost}};
}

// A graph of the full width, `height` × zoom high, after 2 points of space.
void full_width_graph(float height, const GraphSpec& spec) {
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
  float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImVec2 min = ImGui::GetCursorScreenPos();
  ImVec2 max(min.x + width, min.y + height * ui_zoom());
  // The Dummy reserves the graph's area in the layout. meter_graph then works in absolute screen
  // coordinates and places its own hover button over the same rectangle.
  ImGui::Dummy(ImVec2(width, max.y - min.y));
  meter_graph(min, max, spec);
}

// A percent history as a graph 22 × zoom high.
void percent_graph(const MetricsSnapshot& snapshot, const metrics::HistoryPoints& points, float current) {
  GraphSpec spec;
  spec.started = snapshot.started;
  spec.first = points;
  spec.format_value = [](float v) { return metrics::format_percent(v); };
  spec.latest_time = snapshot.latest_time;
  spec.colours = {load_colour(current), current_theme()->magenta};
  full_width_graph(22.0f, spec);
}

void rate_section(const MetricsSnapshot& snapshot, std::string_view title, const metrics::RateHistories& rates,
                  std::array<std::string, 2> labels) {
  const ThemeHandle theme = current_theme();
  // An empty history yields NaN for the formatter instead of calling back() on an empty container.
  auto last = [](const metrics::HistoryPoints& p) { return p.empty() ? NAN : static_cast<double>(p.back().value); };
  std::vector<TextRun> detail = {{labels[0] + " " + metrics::format_rate(last(rates.first)), theme->cyan},
                                 {" · ", theme->fg_ghost},
                                 {labels[1] + " " + metrics::format_rate(last(rates.second)), theme->magenta}};
  meter_header(title, std::nullopt, detail);
  GraphSpec spec;
  spec.scale = GraphSpec::Scale::Auto;
  // A floor for the automatic scale: with a peak of 200 in view, the top is still computed from
  // 1024, so slight traffic stays low in the graph.
  spec.min_full_scale = 1024.0f;
  spec.started = snapshot.started;
  spec.first = rates.first;
  spec.second = std::span<const HistoryPoint>(rates.second);
  // The labels are moved only now because the header's detail above still had to read them.
  spec.labels = std::move(labels);
  spec.format_value = [](float v) { return metrics::format_rate(v); };
  spec.latest_time = snapshot.latest_time;
  spec.colours = {theme->cyan, theme->magenta};
  full_width_graph(30.0f, spec);
}

}  // namespace

// The level thresholds live in metrics::load_level; this only maps a level to a theme colour. The
// return after the switch covers a value outside the named levels.
Color load_colour(float value) {
  const ThemeHandle theme = current_theme();
  switch (metrics::load_level(value)) {
    case metrics::LoadLevel::Normal: return theme->neon;
    case metrics::LoadLevel::High: return theme->amber;
    case metrics::LoadLevel::Critical: return theme->danger;
  }
  return theme->neon;
}

// Draws in layers: background, shaded areas and lines, scale label, then the hover marker. The
// rectangle is in screen coordinates. The result tells whether the mouse is over the graph.
bool meter_graph(ImVec2 min, ImVec2 max, const GraphSpec& spec) {
  const ThemeHandle theme = current_theme();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float width = max.x - min.x, height = max.y - min.y;
  painter->AddRectFilled(min, max, paint(theme->bg_deep.scaled(0.6f)));
  painter->AddLine(ImVec2(min.x, max.y - 0.5f), ImVec2(max.x, max.y - 0.5f), paint(theme->border_idle.scaled(0.6f)), 1.0f);

  // A window of zero or less falls back to 180 seconds, which also keeps the division in x_of
  // valid. With a latest time of 500 the graph spans 320 to 500, and a point at 410 sits halfway
  // across.
  const double window = spec.window > 0.0 ? spec.window : 180.0;
  const double left_time = spec.latest_time - window;
  // The right edge is the snapshot's latest time, not the clock, so the plot stands still until a
  // newer snapshot arrives.
  const double right_time = spec.latest_time;
  std::vector<std::span<const HistoryPoint>> series = {spec.first};
  if (spec.second) series.push_back(*spec.second);

  float top = 100.0f;
  if (spec.scale == GraphSpec::Scale::Auto) {
    float largest = spec.min_full_scale;
    // Only finite points inside the window count, so an old peak stops stretching the scale once
    // it has left the view, and an infinite value cannot flatten the rest.
    for (auto points : series)
      for (const HistoryPoint& p : points)
        if (p.time >= left_time && p.time <= right_time && std::isfinite(p.value)) largest = std::max(largest, p.value);
    top = metrics::auto_scale_top(largest);
  }
  const float plot_top = min.y + 1.0f, plot_bottom = max.y - 1.0f;
  auto x_of = [&](double t) {
    return min.x + static_cast<float>(std::clamp((t - left_time) / window, 0.0, 1.0)) * width;
  };
  // Values are clamped to the scale and non-finite ones sit on the bottom. With a top of 100 and
  // 20 points of plot height, a value of 25 is drawn 5 above the bottom.
  auto y_of = [&](float v) {
    float share = std::isfinite(v) ? std::clamp(v / top, 0.0f, 1.0f) : 0.0f;
    return plot_bottom - share * (plot_bottom - plot_top);
  };

  for (std::size_t s = 0; s < series.size(); ++s) {
    const Color colour = spec.colours[s];
    // The shade is strongest along the line and falls to a quarter of that at the bottom, 0.22
    // against 0.055; the colours set per vertex are blended across the quad.
    const unsigned shade_top = paint(colour.scaled(0.22f));
    const unsigned shade_bottom = paint(colour.scaled(0.22f * 0.25f));
    // Runs are drawn separately, so no line bridges the gap between two of them. A run of a single
    // point has no segment and draws nothing.
    for (auto run : metrics::graph_runs(series[s], left_time, right_time)) {
      if (run.size() < 2) continue;
      std::vector<ImVec2> line;
      line.reserve(run.size());
      for (const HistoryPoint& p : run) line.emplace_back(x_of(p.time), y_of(p.value));
      for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        // One shaded quad per segment, from the line down to the bottom.
        ImVec2 a = line[i], b = line[i + 1];
        // The reserved counts must match the writes below exactly: four vertices, and six indices
        // for the triangles 0-1-2 and 0-2-3.
        painter->PrimReserve(6, 4);
        ImVec2 uv = ImGui::GetFontTexUvWhitePixel();
        // Read after PrimReserve, which may restart vertex numbering when indices are 16 bits
        // wide, and before the vertex writes, which advance the counter.
        auto base = static_cast<ImDrawIdx>(painter->_VtxCurrentIdx);
        painter->PrimWriteVtx(a, uv, shade_top);
        painter->PrimWriteVtx(b, uv, shade_top);
        painter->PrimWriteVtx(ImVec2(b.x, plot_bottom), uv, shade_bottom);
        painter->PrimWriteVtx(ImVec2(a.x, plot_bottom), uv, shade_bottom);
        painter->PrimWriteIdx(base);
        painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + 1));
        painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
        painter->PrimWriteIdx(base);
        painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
        painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + 3));
      }
      painter->AddPolyline(line.data(), static_cast<int>(line.size()), paint(colour), 0, 1.25f);
    }
  }

  // The top of an automatic scale changes with the data, so it is written in the corner; the fixed
  // scale ends at 100 and needs no label.
  if (spec.scale == GraphSpec::Scale::Auto && spec.format_value)
    painter->AddText(mono_font(), 8.5f * ui_zoom(), ImVec2(min.x + 3.0f, min.y), paint(theme->fg_ghost),
                     spec.format_value(top).c_str());

  // The layout cursor goes back to the graph's corner so that the hover button covers the drawing.
  // A caller that had already reserved the area ends up with the cursor below the graph again.
  ImGui::SetCursorScreenPos(min);
  // The id comes from the place, which stays put from frame to frame.
  ImGui::PushID(static_cast<int>(min.y) * 8192 + static_cast<int>(min.x));
  ImGui::InvisibleButton("##graph", ImVec2(std::max(width, 1.0f), std::max(height, 1.0f)));
  ImGui::PopID();
  const bool hovered = ImGui::IsItemHovered();
  if (hovered && width > 0.0f) {
    // Maps the mouse back to a time, the inverse of x_of: a quarter across a 180 second window is
    // 45 seconds after the left edge.
    double t = left_time + static_cast<double>((ImGui::GetIO().MousePos.x - min.x) / width) * window;
    // The first series leads: without a nearby point in it there is no marker or tooltip, even if
    // the second has one. The marker and the age belong to the first series' point; the second is
    // looked up separately and shows a dash when it has none.
    auto first = metrics::nearest_point(spec.first, t, left_time, right_time);
    if (first) {
      std::optional<HistoryPoint> second;
      if (spec.second) second = metrics::nearest_point(*spec.second, t, left_time, right_time);
      float x = x_of(first->time);
      painter->AddLine(ImVec2(x, min.y), ImVec2(x, max.y), paint(theme->fg_ghost), 1.0f);
      auto format = [&](float v) { return spec.format_value ? spec.format_value(v) : fmt::format("{}", v); };
      // Point times are seconds since spec.started, so the clock is converted to the same base
      // before subtracting. The age keeps growing between snapshots while the plot stands still.
      double now = std::chrono::duration<double>(metrics::SteadyClock::now() - spec.started).count();
      std::string age = metrics::format_age(now - first->time);
      std::string values = spec.second ? fmt::format("{} {} · {} {}", spec.labels[0], format(first->value), spec.labels[1],
                                                     second ? format(second->value) : std::string("—"))
                                       : format(first->value);
      ImGui::SetTooltip("%s · %s", values.c_str(), age.c_str());
    }
  }
  return hovered;
}

// The value is placed first at the right edge, then the title gets the width left, and the detail
// goes between them or on a second line. Returns whether the header is hovered, so callers can
// show their own tooltip.
bool meter_header(std::string_view title, std::optional<TextRun> value, const std::vector<TextRun>& detail) {
  const ThemeHandle theme = current_theme();
  const float zoom = ui_zoom();
  const float title_size = 10.0f * zoom, value_size = 12.0f * zoom, detail_size = 10.0f * zoom, gap = 8.0f * zoom;
  ImFont* font = mono_font();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float title_w = text_width(font, title_size, title);
  const float value_w = value ? text_width(font, value_size, value->first) : 0.0f;
  const float detail_w = runs_width(detail_size, detail);
  const bool two_lines = metrics::header_needs_two_lines(width, title_w, value_w, detail_w, gap);
  const float height = (two_lines ? 29.0f : 16.0f) * zoom;

  ImVec2 min = ImGui::GetCursorScreenPos();
  // The id is built from the title, so headers with the same title in one id scope would clash;
  // callers with repeating titles must push an id of their own.
  ImGui::InvisibleButton(std::string(title).append("##header").c_str(), ImVec2(width, height));
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float mid = min.y + 8.0f * zoom;
  // Stays zero when there is no value or not even a cut one fits, and the title may then use the
  // full width.
  float shown_value_w = 0.0f;
  if (value) {
    auto fitted = fit_hud_title(value->first, width, [&](std::string_view t) { return text_width(font, value_size, t); });
    if (fitted) {
      shown_value_w = text_width(font, value_size, *fitted);
      painter->AddText(font, value_size, ImVec2(min.x + width - shown_value_w, mid - value_size / 2.0f),
                       paint(value->second), fitted->c_str());
    }
  }
  draw_runs(painter, ImVec2(min.x, mid - title_size / 2.0f), title_size, {{std::string(title), theme->fg_muted}},
            std::max(width - shown_value_w, 0.0f));
  if (!detail.empty()) {
    if (two_lines) {
      draw_runs(painter, ImVec2(min.x, min.y + 22.0f * zoom - detail_size / 2.0f), detail_size, detail, width);
    } else {
      // On one line the detail keeps a gap on both sides. With width 200, title 30, value 40 and
      // gap 8 it starts at 38 and has 114 of room. At 4 or less it is left out.
      float start = std::min(title_w, width) + gap;
      float room = width - shown_value_w - gap - start;
      if (room > 4.0f) draw_runs(painter, ImVec2(min.x + start, mid - detail_size / 2.0f), detail_size, detail, room);
    }
  }
  return hovered;
}

void meter_bar_row(std::string_view label, bool has_value, float value, bool unavailable_is_dash) {
  const ThemeHandle theme = current_theme();
  const float zoom = ui_zoom();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float height = 30.0f * zoom;
  ImVec2 min = ImGui::GetCursorScreenPos();
  ImVec2 max(min.x + width, min.y + height);
  ImGui::InvisibleButton(std::string(label).append("##bar").c_str(), ImVec2(width, height));
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* painter = ImGui::GetWindowDrawList();

  // The track is 4 wide at every zoom; only its height follows the row, 26 of the row's 30 at zoom
  // 1.
  ImVec2 track_min(min.x + 1.0f, min.y + 2.0f), track_max(min.x + 5.0f, max.y - 2.0f);
  painter->AddRectFilled(track_min, track_max, paint(theme->bg_deep));
  if (has_value) {
    // The bar grows up from the track's bottom: 75 fills 19.5 of a 26 high track. A non-finite
    // value gives an empty bar, and values beyond 0 to 100 are clamped for the height only, not
    // for the colour.
    float share = std::isfinite(value) ? std::clamp(value, 0.0f, 100.0f) / 100.0f : 0.0f;
    painter->AddRectFilled(ImVec2(track_min.x, track_max.y - share * (track_max.y - track_min.y)), track_max,
                           paint(load_colour(value)));
  }
  const float text_left = track_max.x + 2.0f;
  const float text_room = std::max(max.x - text_left, 1.0f);
  ImFont* font = mono_font();
  const float label_size = 8.0f * zoom, figure_size = 10.5f * zoom;
  float lw = text_width(font, label_size, label);
  // The label is a string_view and need not end in a null character, so the end pointer is passed
  // explicitly.
  painter->AddText(font, label_size, ImVec2(text_left + (text_room - lw) / 2.0f, min.y), paint(theme->fg_ghost),
                   label.data(), label.data() + label.size());
  TextRun figure = value_run(metrics::bar_row_value(has_value, value, unavailable_is_dash));
  float fw = text_width(font, figure_size, figure.first);
  painter->AddText(font, figure_size, ImVec2(text_left + (text_room - fw) / 2.0f, max.y - 1.0f - figure_size),
                   paint(figure.second), figure.first.c_str());
  if (hovered) painter->AddRect(min, max, paint(theme->border_idle), 0.0f, 0, 1.0f);
}

void hud_cpu_panel(const MetricsSnapshot& snapshot) {
  const ThemeHandle theme = current_theme();
  metrics::PanelHeader h = metrics::cpu_header(snapshot);
  // The header is drawn as the left side of the condition; swapping the two tests would make it
  // vanish whenever the tooltip is empty.
  if (meter_header("CPU", value_run(h.value), ghost(h.detail)) && !h.tooltip.empty())
    ImGui::SetTooltip("%s", h.tooltip.c_str());
  // This flag is the only guard before cpu_history is dereferenced, so cpu_header must set it only
  // when a history is present.
  if (!h.graph) return;
  percent_graph(snapshot, *snapshot.cpu_history, h.current);
  const auto& cores = snapshot.cpu_per_core;
  // Leaving here keeps a core count of zero away from the strip layout and the hover lookup.
  if (cores.empty()) return;
  ImGui::Dummy(ImVec2(0.0f, 3.0f));
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float height = 12.0f * ui_zoom();
  ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##cores", ImVec2(width, height));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  metrics::CoreStrip strip = metrics::core_strip(width, cores.size());
  for (std::size_t i = 0; i < cores.size(); ++i) {
    // Bars are laid out by width plus gap: with bars 10 wide and a gap of 2, the core at index 3
    // starts at 36.
    float x = min.x + static_cast<float>(i) * (strip.bar_width + strip.gap);
    ImVec2 bar_min(x, min.y), bar_max(x + strip.bar_width, min.y + height);
    painter->AddRectFilled(bar_min, bar_max, paint(theme->bg_deep));
    float share = std::isfinite(cores[i]) ? std::clamp(cores[i], 0.0f, 100.0f) / 100.0f : 0.0f;
    painter->AddRectFilled(ImVec2(x, bar_max.y - share * height), bar_max, paint(load_colour(cores[i])));
  }
  // The bars are draw-list shapes, not items, so the hover test still refers to the invisible
  // button over the strip.
  if (ImGui::IsItemHovered()) {
    std::size_t core = strip.core_at(ImGui::GetIO().MousePos.x - min.x, cores.size());
    // Cores are numbered from 1 on screen but from 0 in the list, so index 0 reads "core 1".
    ImGui::SetTooltip("core %zu · %s", core + 1, metrics::format_percent(cores[core]).c_str());
  }
}

void hud_gpu_panel(const MetricsSnapshot& snapshot) {
  metrics::PanelHeader h = metrics::gpu_header(snapshot);
  meter_header("GPU", value_run(h.value), ghost(h.detail));
  // std::get throws if the snapshot holds another alternative, so gpu_header may set this flag
  // only for GpuShown.
  if (!h.graph) return;
  percent_graph(snapshot, std::get<metrics::GpuShown>(snapshot.gpu).busy_history, h.current);
}

void hud_app_cost(const MetricsSnapshot& snapshot) {
  const ThemeHandle theme = current_theme();
  const metrics::PanelHeader h = metrics::app_cost_header(snapshot);
  if (meter_header("TOLVANE", value_run(h.value), ghost(" · " + h.detail))) ImGui::SetTooltip("%s", h.tooltip.c_str());
  if (!h.graph) return;
  GraphSpec spec;
  // Percent of one core: a busy program may pass 100.
  spec.scale = GraphSpec::Scale::Auto;
  // Keeps a nearly idle program low in the graph: at 1 percent, the top is still worked out from
  // 5.
  spec.min_full_scale = 5.0f;
  spec.started = snapshot.started;
  spec.first = *snapshot.app_cpu;
  spec.format_value = metrics::app_cpu_text;
  spec.latest_time = snapshot.latest_time;
  spec.colours = {theme->neon, theme->neon};
  full_width_graph(22.0f, spec);
}

void hud_memory_panel(const MetricsSnapshot& snapshot) {
  metrics::PanelHeader h = metrics::memory_header(snapshot);
  meter_header("MEMORY", value_run(h.value), ghost(h.detail));
  if (!h.graph) return;
  percent_graph(snapshot, snapshot.memory->history, h.current);
}

void meters_body(const MetricsSnapshot& snapshot) {
  const ThemeHandle theme = current_theme();
  const float section_gap = 8.0f * ui_zoom();
  hud_cpu_panel(snapshot);
  ImGui::Dummy(ImVec2(0.0f, section_gap));
  hud_gpu_panel(snapshot);
  if (const auto* gpu = std::get_if<metrics::GpuShown>(&snapshot.gpu)) {
    const std::pair<std::string_view, std::optional<float>> engines[] = {{"drawing", gpu->drawing},
                                                                         {"tiling", gpu->tiling}};
    auto labels = metrics::gpu_engine_labels(engines);
    if (!labels.empty()) {
      std::string joined;
      // The separator goes before a label only when something is already joined, so none leads or
      // trails.
      for (const auto& label : labels) joined += (joined.empty() ? "" : " · ") + label;
      // The empty title leaves just the detail, which meter_header indents by its gap when it fits
      // on one line.
      meter_header("", std::nullopt, ghost(joined));
    }
  }
  ImGui::Dummy(ImVec2(0.0f, section_gap));
  hud_memory_panel(snapshot);

  ImGui::Dummy(ImVec2(0.0f, section_gap));
  if (snapshot.disks.empty()) meter_header("DISKS", TextRun{"—", theme->fg_ghost}, {});
  for (const metrics::DiskEntry& disk : snapshot.disks) {
    // A disk with a total of zero gives NaN instead of a division by zero; 250 used of 1000 gives
    // 25.
    double percent = disk.total ? static_cast<double>(disk.used) / static_cast<double>(disk.total) * 100.0 : NAN;
    TextRun value = value_run(metrics::percent_value(static_cast<float>(percent)));
    std::vector<TextRun> detail = ghost(metrics::format_used_of_total(disk.used, disk.total, true));
    if (disk.removable) detail.push_back({" · removable", theme->fg_ghost});
    // Two disks may carry the same label, from which the header makes its id; the mount point
    // keeps them apart.
    ImGui::PushID(disk.mount_point.c_str());
    meter_header(disk.label, value, detail);
    ImGui::PopID();
  }
  // The gap is added inside the condition, so a section without data leaves no blank space behind.
  if (snapshot.disk_io) {
    ImGui::Dummy(ImVec2(0.0f, section_gap));
    rate_section(snapshot, "DISK I/O", *snapshot.disk_io, {"read", "write"});
  }
  if (snapshot.network) {
    ImGui::Dummy(ImVec2(0.0f, section_gap));
    rate_section(snapshot, "NETWORK", *snapshot.network, {"in", "out"});
  }
  if (snapshot.app_cpu) {
    ImGui::Dummy(ImVec2(0.0f, section_gap));
    hud_app_cost(snapshot);
  }
}

}  // namespace tolvane::app
