// The dock drawn each frame: its column (header toggles, the meters, the
// activity stream or its empty state), the narrow rail with the meters
// strip, the fold grip on its left edge and an entry's card.
#include "app/dock/dock.hpp"

#include "app/kit/frame_panel.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/panels/meters.hpp"
#include "app/window/look.hpp"
#include "app/window/zoom.hpp"
#include "config/theme.hpp"
#include "input/keys.hpp"
#include "metrics/panel_model.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace tolvane::app {
namespace {

void ghost_text(std::string_view text, float size) {
  ImFont* font = mono_font();
  ImGui::PushFont(font);
  ImGui::SetWindowFontScale(size / std::max(font->FontSize, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(current_theme()->fg_ghost));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
}

std::string_view section_heading(bool meters, bool activity) {
  if (meters && activity) return "// METERS · ACTIVITY";
  return meters ? "// METERS" : "// ACTIVITY";
}

// The folded dock's three gauges, each with its detail card beside it
// while the pointer rests on it (placed by the pointer the window's own
// events report).
void meters_strip_ui(const metrics::MetricsSnapshot& snapshot, std::optional<std::array<float, 2>> pointer) {
  const auto gauges = metrics::strip_gauges(snapshot);
  for (std::size_t i = 0; i < gauges.size(); ++i) {
    const metrics::StripGauge& gauge = gauges[i];
    if (i > 0) ImGui::Dummy(ImVec2(0.0f, 4.0f));
    meter_bar_row(gauge.label, gauge.has_value, gauge.value, gauge.exists);
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    const bool resting = pointer ? (*pointer)[0] >= min.x && (*pointer)[0] < max.x && (*pointer)[1] >= min.y &&
                                       (*pointer)[1] < max.y
                                 : ImGui::IsItemHovered();
    if (!resting) continue;
    const float width = 260.0f * ui_zoom();
    ImGui::SetNextWindowPos(ImVec2(min.x - 8.0f, min.y), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, FLT_MAX));
    ImGui::BeginTooltip();
    if (i == 0) hud_cpu_panel(snapshot);
    else if (i == 1) hud_gpu_panel(snapshot);
    else hud_app_cost(snapshot);
    ImGui::EndTooltip();
  }
}

// The fold button: « opens a folded dock, » folds an open one.
void fold_button(bool collapsed, std::vector<DockAction>& actions) {
  if (panel_fold_button(true, collapsed, "dock")) actions.push_back(SetFold{!collapsed});
}

// The row of toggles: meters · activity, and at the right the pause and
// fold buttons.
void stream_header_toggles(const App& app, std::vector<DockAction>& actions) {
  const bool meters = app.settings.metrics_panel, activity = app.settings.activity_panel;
  if (toggle_label_button(meters, "meters", meters ? "hide the meters (⌘⇧U)" : "show the meters (⌘⇧U)"))
    actions.push_back(SetMeters{!meters});
  ImGui::SameLine(0.0f, 6.0f);
  ImGui::TextColored(toolkit_color(current_theme()->fg_ghost), "·");
  ImGui::SameLine(0.0f, 6.0f);
  if (toggle_label_button(activity, "activity",
                          activity ? "hide the activity stream (⌘⇧Y)" : "show the activity stream (⌘⇧Y)"))
    actions.push_back(SetActivity{!activity});
  const float right = ImGui::GetWindowContentRegionMax().x;
  const float fold_width = 22.0f * ui_zoom(), pause_width = 24.0f * ui_zoom();
  float x = right - fold_width - (activity ? pause_width + 4.0f : 0.0f);
  ImGui::SameLine(std::max(x, ImGui::GetCursorPosX()));
  if (activity) {
    const bool paused = app.activity.paused;
    if (hint_button(paused ? "▶" : "‖",
                    paused ? "resume the stream — what came in while it was paused is waiting"
                           : "pause the stream — it keeps collecting, it just holds still",
                    11.0f, std::pair{24.0f, 20.0f})
            .clicked)
      actions.push_back(SetPaused{!paused});
    ImGui::SameLine(0.0f, 4.0f);
  }
  fold_button(false, actions);
}

// A chip: its label in a colour, a hint on hover; true when clicked.
bool chip(std::string_view label, Color colour, std::string_view hint) {
  ImFont* font = mono_font();
  const float size = 10.0f * ui_zoom();
  const float w = text_width(font, size, label);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton(std::string(label).append("##chip").c_str(), ImVec2(w + 8.0f, size + 6.0f));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRect(at, ImVec2(at.x + w + 8.0f, at.y + size + 6.0f), paint(colour.scaled(0.6f)), 3.0f);
  painter->AddText(font, size, ImVec2(at.x + 4.0f, at.y + 3.0f), paint(colour), label.data(), label.data() + label.size());
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(hint).c_str());
  return clicked;
}

// The source chips and, while one agent is picked, its chip.
void source_filter_chips(StreamFilters& filters) {
  const ThemeHandle theme = current_theme();
  const std::array<std::string_view, 4> labels{"claude", "brammock", "tazuri", "others"};
  const std::array<std::string_view, 4> names{"claude code", "brammock", "tazuri", "other computers"};
  const std::array<Color, 4> colours{theme->neon, theme->cyan, theme->amber, theme->magenta};
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) ImGui::SameLine(0.0f, 6.0f);
    const bool shown = filters.shown[i];
    if (chip(labels[i], shown ? colours[i] : theme->fg_ghost,
             fmt::format("{} {}", shown ? "hide" : "show", names[i]))) {
      filters.shown[i] = !shown;
      filters.changed = true;
    }
  }
  if (filters.agent &&
      chip(fmt::format("only {} ×", collapse_ws_clip(filters.agent->name, 40)), theme->neon, "show every agent again"))
    filters.agent.reset();
}

// The card while the pointer rests on a row.
void row_hover_card(const agents::ActivityEntry& entry, const AgentTabIndex& index, bool over_name,
                    std::chrono::system_clock::time_point now) {
  const ThemeHandle theme = current_theme();
  const float width = 420.0f * ui_zoom();
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, FLT_MAX));
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(entry_line(entry).c_str());
  ImGui::TextColored(toolkit_color(theme->fg_muted), "%s", row_hover_line(entry, entry_tile(entry, index), now).c_str());
  ImGui::TextColored(toolkit_color(theme->fg_ghost), "%s", std::string(row_hover_hint(over_name)).c_str());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// The colour of an agent's name in the rows: its source's colour.
Color source_colour(const agents::AgentOrigin& origin, const Theme& theme) {
  const std::array<Color, 4> colours{theme.neon, theme.cyan, theme.amber, theme.magenta};
  return colours[entry_source(origin)];
}

// A step's line colour by its kind.
Color kind_colour(agents::ActivityKind kind, const Theme& theme) {
  using K = agents::ActivityKind;
  switch (kind) {
    case K::Prompt: return theme.fg_bright;
    case K::Said: return theme.fg_muted;
    case K::Commit:
    case K::RunFinished: return theme.palette[2];
    case K::TurnFinished: return theme.magenta;
    case K::Working:
    case K::Note: return theme.fg_muted;
    case K::RunFailed: return theme.danger;
    case K::ToolCall:
    case K::RunStarted:
    case K::RunStopped: break;
  }
  return theme.fg_bright.scaled(0.88f);
}

// A row's menu: the whole entry, only its agent, its line copied, or the
// whole of it as a page in a viewer tile.
void row_menu(App& app, const agents::EntryHandle& entry, ImVec2 spacing, std::vector<DockAction>& actions) {
  if (!ImGui::BeginPopupContextItem("row-menu")) return;
  // The rows sit flush; the menu keeps the usual spacing of its entries.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, spacing);
  const std::string name(agents::agent_name(entry->origin));
  if (ImGui::MenuItem("show the whole of it")) app.activity.peeked = entry;
  if (ImGui::MenuItem(fmt::format("show only {}", collapse_ws_clip(name, 30)).c_str()))
    app.stream_filters.agent = StreamFilters::Agent{agents::agent_key(entry->origin), name};
  if (ImGui::MenuItem("copy what it did")) actions.push_back(EntryAction{CopyText{entry_line(*entry)}});
  if (ImGui::MenuItem("open as a tab"))
    actions.push_back(EntryAction{OpenMarkdown{agents::entry_title(*entry), entry_page_text(*entry)}});
  ImGui::PopStyleVar();
  ImGui::EndPopup();
}

// One row: the time, the status dot, the agent's name in its source's
// colour and the step's line in its kind's; the columns give way from the
// right as the row narrows. A click on the name shows only that agent's
// steps, a click elsewhere opens the entry, a right click offers the menu.
void stream_row(App& app, const agents::EntryHandle& entry, const AgentTabIndex& index, float row_height,
                ImVec2 spacing, std::chrono::system_clock::time_point now, std::vector<DockAction>& actions) {
  const ThemeHandle theme = current_theme();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##row", ImVec2(width, row_height));
  const bool hovered = ImGui::IsItemHovered();
  const float left = min.x, right = min.x + width, cy = min.y + row_height * 0.5f;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if (hovered) {
    painter->AddRectFilled(min, ImVec2(right, min.y + row_height), paint(theme->neon.scaled(0.07f)), 2.0f);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  ImFont* mono = mono_font();
  ImFont* body = font_for(TextStyle::Body);
  const float mono_size = 11.0f * ui_zoom();
  const float line_size = 12.5f * ui_zoom();
  auto text_at = [&](ImFont* font, float size, float x, Color color, const std::string& text) {
    painter->AddText(font, size, ImVec2(x, cy - size * 0.5f), paint(color), text.data(), text.data() + text.size());
  };

  const std::string time = fit_ellipsis(mono, mono_size, row_time(entry_start(*entry), now),
                                        std::max((right - 2.0f) - (left + 2.0f), 0.0f));
  text_at(mono, mono_size, left + 2.0f, theme->fg_ghost, time);
  const float x = left + 2.0f + text_width(mono, mono_size, time) + 6.0f;
  if (x + 10.0f <= right - 2.0f) {
    const StatusLook look = agent_status_color(*entry, *theme);
    status_dot(painter, ImVec2(x + 4.0f, cy), look.colour, look.halo);
  }
  const float name_x = x + 13.0f;
  const float name_room = std::min(130.0f, std::max(0.32f * (right - 2.0f - name_x), 0.0f));
  const std::string name =
      fit_ellipsis(mono, mono_size, std::string(agents::agent_name(entry->origin)), std::max(name_room, 1.0f));
  text_at(mono, mono_size, name_x, source_colour(entry->origin, *theme).scaled(0.9f), name);
  const float name_w = std::min(text_width(mono, mono_size, name), name_room);
  const float line_x = name_x + name_w + 6.0f;
  const float room = std::max((right - 2.0f) - line_x, 0.0f);
  if (room > 4.0f) {
    const auto* local = std::get_if<agents::LocalAgent>(&entry->origin);
    std::string line = entry_line(*entry);
    line = line.substr(0, line.find('\n'));
    if (local && (local->helper || entry->helper)) line = "↪ " + line;
    ImFont* font = entry->kind == agents::ActivityKind::Said ? face_font(Face::Italic) : body;
    text_at(font, line_size, line_x, kind_colour(entry->kind, *theme), fit_ellipsis(font, line_size, line, room));
  }

  const float pointer = ImGui::GetIO().MousePos.x;
  const bool over_name = pointer >= name_x && pointer <= name_x + name_w;
  if (clicked) {
    if (over_name)
      app.stream_filters.agent =
          StreamFilters::Agent{agents::agent_key(entry->origin), std::string(agents::agent_name(entry->origin))};
    else app.activity.peeked = entry;
  }
  if (hovered) row_hover_card(*entry, index, over_name, now);
  row_menu(app, entry, spacing, actions);
}

// Brings the indices of the entries the filters let through up to date,
// when the entries or the filters changed since they were taken.
void refresh_visible(App& app) {
  const StreamFilters& filters = app.stream_filters;
  const bool same_filters = app.stream_visible_for && app.stream_visible_for->shown == filters.shown &&
                            app.stream_visible_for->agent == filters.agent && app.stream_visible_for->text == filters.text;
  if (!app.activity.dirty && same_filters) return;
  app.stream_visible.clear();
  for (std::size_t i = 0; i < app.activity.entries.size(); ++i)
    if (stream_shows(filters, *app.activity.entries[i])) app.stream_visible.push_back(i);
  app.activity.dirty = false;
  app.stream_visible_for = filters;
}

// The filter field, the row's width. While it holds the keyboard its
// frame is marked, so that the keys typed into it stay out of the
// terminal in front.
void stream_filter_field(App& app) {
  std::string edited = app.stream_filters.text;
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputTextWithHint("##stream-filter", "filter", &edited);
  if (edited != app.stream_filters.text) {
    app.stream_filters.text = std::move(edited);
    app.stream_filters.changed = true;
  }
  if (ImGui::IsItemActive()) app.stream_filter_focus_frame = static_cast<std::uint64_t>(ImGui::GetFrameCount());
  else app.stream_filter_focus_frame.reset();
}

// The strip over the rows while the stream is paused: how much is held,
// and a click resumes.
void paused_banner(const App& app, std::vector<DockAction>& actions) {
  const ThemeHandle theme = current_theme();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f), height = 20.0f;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##paused-banner", ImVec2(width, height));
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(min, ImVec2(min.x + width, min.y + height), paint(theme->amber.scaled(hovered ? 0.22f : 0.12f)),
                         2.0f);
  ImFont* font = mono_font();
  const float size = 11.0f * ui_zoom();
  const std::string text =
      fit_ellipsis(font, size, paused_banner_text(app.activity.pending.size()), std::max(width - 8.0f, 1.0f));
  painter->AddText(font, size, ImVec2(min.x + 4.0f, min.y + (height - size) * 0.5f), paint(theme->amber), text.data(),
                   text.data() + text.size());
  if (hovered) ImGui::SetTooltip("%s", "resume the stream — what came in while it was paused takes its place");
  if (clicked) actions.push_back(SetPaused{false});
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
}

// The narrow rail's half of the stream: the paused badge and a status dot
// for each of the newest visible steps; a click on a dot opens its card.
void stream_rail(App& app, std::vector<DockAction>& actions) {
  const ThemeHandle theme = current_theme();
  app.stream_filter_focus_frame.reset();  // the rail has no filter field
  const float cell = std::max(std::min(ImGui::GetContentRegionAvail().x, 40.0f), 1.0f);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  if (app.activity.paused) {
    const std::size_t held = app.activity.pending.size();
    const ImVec2 min = ImGui::GetCursorScreenPos();
    if (ImGui::InvisibleButton("##paused-badge", ImVec2(cell, 18.0f))) actions.push_back(SetPaused{false});
    ImFont* font = mono_font();
    const float size = 9.0f * ui_zoom();
    const std::string badge = paused_badge_text(held);
    const float w = text_width(font, size, badge);
    painter->AddText(font, size, ImVec2(min.x + (cell - w) * 0.5f, min.y + (18.0f - size) * 0.5f), paint(theme->amber),
                     badge.data(), badge.data() + badge.size());
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", fmt::format("the stream is paused · {} new · click to resume", held).c_str());
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
  }
  refresh_visible(app);
  const std::size_t n = rail_dot_count(ImGui::GetContentRegionAvail().y, app.stream_visible.size());
  for (std::size_t i = app.stream_visible.size() - n; i < app.stream_visible.size(); ++i) {
    const agents::EntryHandle& entry = app.activity.entries[app.stream_visible[i]];
    ImGui::PushID(entry.get());
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("##rail-dot", ImVec2(cell, 16.0f));
    if (ImGui::IsItemHovered()) {
      painter->AddRectFilled(ImVec2(min.x + 1.0f, min.y + 1.0f), ImVec2(min.x + cell - 1.0f, min.y + 15.0f),
                             paint(theme->neon.scaled(0.07f)), 2.0f);
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      ImGui::SetTooltip("%s", fmt::format("{} · {}", agents::agent_name(entry->origin), entry_line(*entry)).c_str());
    }
    const StatusLook look = agent_status_color(*entry, *theme);
    status_dot(painter, ImVec2(min.x + cell * 0.5f, min.y + 8.0f), look.colour, look.halo);
    if (clicked) app.activity.peeked = entry;
    ImGui::PopID();
  }
}

// The rows the filters let through, laid out only where they show.
void stream_rows(App& app, const AgentTabIndex& index, std::vector<DockAction>& actions) {
  const bool paused = app.activity.paused;
  const auto now = std::chrono::system_clock::now();
  refresh_visible(app);
  if (app.stream_visible.empty()) {
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextColored(toolkit_color(current_theme()->fg_muted), "%s",
                       std::string(app.activity.entries.empty() ? stream_empty_text : stream_no_match_text).c_str());
    ImGui::PopTextWrapPos();
    if (!app.activity.entries.empty() && hint_button("show everything", "clear the filters", 11.0f, std::nullopt).clicked)
      clear_stream_filters(app.stream_filters);
    app.activity.changed = false;
    return;
  }
  ImGui::BeginChild("dock-stream", ImVec2(0.0f, 0.0f), false);
  const float row_height = std::ceil(12.5f * ui_zoom()) + 6.0f;
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(app.stream_visible.size()), row_height);
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      // Keyed by the entry, so that an open menu stays with its entry as
      // new ones arrive.
      const agents::EntryHandle& entry = app.activity.entries[app.stream_visible[static_cast<std::size_t>(row)]];
      ImGui::PushID(entry.get());
      stream_row(app, entry, index, row_height, spacing, now, actions);
      ImGui::PopID();
    }
  }
  clipper.End();
  ImGui::PopStyleVar();
  // New rows pull the stream to its newest end unless it is held still.
  if (!paused && app.activity.changed) ImGui::SetScrollHereY(1.0f);
  app.activity.changed = false;
  ImGui::EndChild();
}

// The dock's column, wide or narrow.
void activity_stream_ui(App& app, bool narrow, float height, const AgentTabIndex& index,
                        std::vector<DockAction>& actions) {
  const metrics::MetricsSnapshot* snapshot = app.meters_snapshot.get();
  if (narrow) {
    fold_button(true, actions);
    if (app.settings.metrics_panel && snapshot) {
      ImGui::Dummy(ImVec2(0.0f, 6.0f));
      meters_strip_ui(*snapshot, app.dock_pointer);
      ImGui::Dummy(ImVec2(0.0f, 6.0f));
    }
    if (app.settings.activity_panel) stream_rail(app, actions);
    return;
  }
  const ThemeHandle theme = current_theme();
  ImGui::PushFont(mono_font());
  ImGui::TextColored(toolkit_color(theme->neon), "%s",
                     std::string(section_heading(app.settings.metrics_panel, app.settings.activity_panel)).c_str());
  ImGui::PopFont();
  stream_header_toggles(app, actions);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  if (app.settings.metrics_panel) {
    const float room = ImGui::GetContentRegionAvail().y;
    const float max_height = app.settings.activity_panel ? std::max(height * 0.42f, 120.0f) : room;
    ImGui::BeginChild("dock-meters", ImVec2(0.0f, std::min(max_height, room)), false);
    if (!snapshot || snapshot->samples == 0) ghost_text("Reading this computer…", 10.5f * ui_zoom());
    else meters_body(*snapshot);
    ImGui::EndChild();
  }
  if (app.settings.activity_panel) {
    source_filter_chips(app.stream_filters);
    stream_filter_field(app);
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    if (app.activity.paused) paused_banner(app, actions);
    stream_rows(app, index, actions);
  }
}

// Follows the grip along the dock's left edge through the window's own
// pointer events, in order (the toolkit sees only the state at frame time,
// and a press, moves and a release may all fall in one frame): a press on
// the strip starts a drag, moves set the live width, the release decides.
FoldOutcome grip_events(App& app, const FrameInput& input, const Rect& free) {
  const float right = free.x + free.width;
  const float left =
      right - dock_width(app.settings.dock_collapsed, app.settings.dock_width, app.dock_live_width, free.width);
  for (const InputEvent& event : input.events) {
    if (const auto* moved = std::get_if<PointerMovedEvent>(&event)) app.dock_pointer = std::array{moved->x, moved->y};
    else if (const auto* button = std::get_if<PointerButtonEvent>(&event)) app.dock_pointer = std::array{button->x, button->y};
    else if (std::holds_alternative<PointerGoneEvent>(event)) app.dock_pointer.reset();
  }
  // The strip along the edge, inside the panel: the deck's panel owns the
  // pointer left of it.
  const GripPlace place{right, true, left, left + 6.0f, free.y, free.y + free.height};
  return follow_fold_grip(input, {app.dock_live_width, app.dock_grip_dragging}, place, app.settings.dock_collapsed,
                          app.settings.dock_width);
}

// Draws the grip: its line, the resize cursor, "release to fold" while a
// drag would fold; a double click folds or unfolds.
FoldOutcome fold_grip(App& app, const ImVec2& min, const ImVec2& max) {
  return draw_fold_grip("fold-grip", app.dock_grip_dragging, app.dock_live_width, app.settings.dock_collapsed,
                        app.settings.dock_width, min, ImVec2(min.x + 6.0f, max.y), min.x, min, max);
}

// Takes a plain Escape press out of the frame's input; true when there was one.
bool take_plain_escape(FrameInput& input) {
  auto& events = input.events;
  for (auto it = events.begin(); it != events.end(); ++it) {
    const auto* key = std::get_if<KeyEvent>(&*it);
    if (key && key->key == Key::Escape && key->pressed && key->modifiers == Modifiers{}) {
      events.erase(it);
      return true;
    }
  }
  return false;
}

// A part's text, whole and wrapping.
void entry_text_label(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(current_theme()->fg_bright));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
}

// A part taller than 260 points scrolls in an area of its own (its id under
// the part's, so each keeps its own place); a shorter one is drawn as is.
void entry_part(std::string_view text) {
  const float most = 260.0f * ui_zoom();
  const float wrap = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float tall = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrap).y;
  if (tall <= most) {
    entry_text_label(text);
    return;
  }
  ImGui::BeginChild("entry-part-scroll", ImVec2(0.0f, most), false);
  entry_text_label(text);
  ImGui::EndChild();
}

void entry_card(App& app, Frame& frame, const AgentTabIndex& index, std::vector<EntryAction>& card_actions) {
  const agents::EntryHandle entry = app.activity.peeked;
  if (!entry) return;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + viewport->Size.y * 0.5f),
                          ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(520.0f * ui_zoom(), 360.0f * ui_zoom()), ImGuiCond_Appearing);
  bool open = true;
  const std::string title = fmt::format("{} — {}###dock-entry", agents::agent_name(entry->origin),
                                        agents::activity_kind_word(entry->kind));
  bool dismiss = false;
  if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    const ThemeHandle theme = current_theme();
    ImFont* heading = font_for(TextStyle::Body);
    ImGui::PushFont(heading);
    ImGui::SetWindowFontScale(14.5f * ui_zoom() / std::max(heading->FontSize, 1.0f));
    ImGui::TextColored(toolkit_color(theme->fg_bright), "%s", entry->title.c_str());
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    // The header line behind its status dot.
    const ImVec2 dot = ImGui::GetCursorScreenPos();
    const StatusLook look = agent_status_color(*entry, *theme);
    status_dot(ImGui::GetWindowDrawList(), ImVec2(dot.x + 5.0f, dot.y + 7.0f), look.colour, look.halo);
    ImGui::SetCursorScreenPos(ImVec2(dot.x + 10.0f, dot.y));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextColored(toolkit_color(theme->fg_muted), "%s",
                       entry_header_text(*entry, entry_where_line(*entry, app.local_agent_sessions, index),
                                         std::chrono::system_clock::now())
                           .c_str());
    if (!entry->facts.empty()) {
      std::string facts;
      for (const auto& [key, value] : entry->facts) facts += (facts.empty() ? "" : " · ") + key + ": " + value;
      ImGui::TextColored(toolkit_color(theme->fg_muted), "%s", facts.c_str());
    }
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
    const float room = ImGui::GetContentRegionAvail().y - 34.0f;
    ImGui::BeginChild("entry-parts", ImVec2(0.0f, std::max(room, 80.0f)), false);
    if (!entry->text.empty()) entry_text_label(entry->text);
    for (std::size_t i = 0; i < entry->parts.size(); ++i) {
      const agents::ActivityPart& part = entry->parts[i];
      ImGui::PushID(static_cast<int>(i));
      if (i > 0 || !entry->text.empty()) ImGui::Dummy(ImVec2(0.0f, 6.0f));
      if (!part.title.empty()) ImGui::TextColored(toolkit_color(theme->fg_muted), "%s", part.title.c_str());
      entry_part(part.text);
      ImGui::PopID();
    }
    // The tool's output, once it came; it may arrive while the card is open.
    if (const auto result = entry->result.get()) {
      ImGui::PushID("result");
      if (!entry->parts.empty() || !entry->text.empty()) ImGui::Dummy(ImVec2(0.0f, 6.0f));
      ImGui::TextColored(toolkit_color(result->is_error ? theme->danger : theme->fg_muted), "%s",
                         result->is_error ? "error" : "result");
      entry_part(result->text);
      ImGui::PopID();
    }
    ImGui::EndChild();
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
    if (!entry->text.empty() && hint_button_clicked("copy", "put the whole text on the clipboard"))
      card_actions.push_back(CopyText{entry->text});
    if (ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows) && take_plain_escape(frame.input))
      dismiss = true;
  }
  ImGui::End();
  if (!open || dismiss) app.activity.peeked.reset();
}

}  // namespace

bool dock_filter_takes_keys(const App& app) {
  return ImGui::GetCurrentContext() &&
         filter_holds_keys(app.stream_filter_focus_frame, static_cast<std::uint64_t>(ImGui::GetFrameCount()));
}

float dock_panel_ui(App& app, Frame& frame, const Rect& free, const AgentTabIndex& index) {
  // 1. The sampler knows whether the window has the focus.
  if (!app.meters) {
    app.meters = metrics::start_metrics_sampler([repaint = app.repaint] {
      if (repaint) repaint->request_repaint();
    });
    app.meters_snapshot = app.meters->latest();
    sync_producers(app);
  }
  app.meters->set_focused(frame.viewport.focused.value_or(true));
  // 2. Nothing shown: no panel and no drain.
  if (!app.settings.activity_panel && !app.settings.metrics_panel) {
    app.dock_grip_dragging = false;
    app.dock_live_width.reset();
    return 0.0f;
  }
  FoldOutcome fold = grip_events(app, frame.input, free);
  // 3–4. The newest snapshot and activity.
  if (auto newer = app.meters->slot().newer_than(app.meters_version)) app.meters_snapshot = std::move(newer);
  agents::activity_drain(*app.activity_feed, app.activity);

  // 5–6. Width and frame.
  const float width = dock_width(app.settings.dock_collapsed, app.settings.dock_width, app.dock_live_width, free.width);
  const bool narrow = width < dock_rail_below;
  const ImVec2 padding = narrow ? ImVec2(4.0f, 14.0f) : ImVec2(10.0f, 16.0f);
  const ImVec2 min(free.x + free.width - width, free.y);
  const ImVec2 max(free.x + free.width, free.y + free.height);

  // 7. The panel and its column.
  std::vector<DockAction> actions;
  begin_frame_panel("##dock", min, ImVec2(width, free.height), padding, current_theme()->bg_panel);
  activity_stream_ui(app, narrow, free.height, index, actions);
  if (FoldOutcome clicked = fold_grip(app, min, max); fold.kind == FoldOutcome::Kind::None) fold = clicked;
  ImGui::End();

  // 8. An entry's card.
  std::vector<EntryAction> card_actions;
  entry_card(app, frame, index, card_actions);

  // 9–11. What the user asked for.
  apply_dock_outputs(app, frame, fold, actions, index);
  for (const EntryAction& action : card_actions) run_entry_action(app, frame, action, index);
  return width;
}

}  // namespace tolvane::app
