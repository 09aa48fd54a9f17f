// The agents panel: its per-frame upkeep, its rows and their actions.
#include "app/panels/agents_panel.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "agents/agents_panel.hpp"
#include "agents/claude_sessions.hpp"
#include "app/commands/later_targets.hpp"
#include "app/deck/deck_actions.hpp"
#include "app/kit/frame_panel.hpp"
#include "app/panels/agents_rail.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "app/window/zoom.hpp"
#include "base/log.hpp"
#include "config/theme.hpp"
#include "shell/shell_session.hpp"

namespace tolvane::app {
namespace {

const log::Target logger{"tolvane::app::agents"};

constexpr float row_text = 12.0f;
constexpr float step_text = 11.0f;

enum class PanelActionKind : std::uint8_t { FocusTab, SetFolded, CopyText, HidePanel };
struct PanelAction {
  PanelActionKind kind;
  std::uint64_t tab_id = 0;
  std::string text;
  bool flag = false;
};

constexpr float rail_width = 50.0f;

// The rail's cells read the rows as the rail's own records.
agents::AgentsPanelState rail_state(const App& app, UtcTime now) {
  agents::AgentsPanelState state;
  for (const agents::SessionRow& row : app.agents_view.rows) {
    agents::AgentRow cell;
    cell.origin = agents::LocalAgent{row.name, row.session_id, row.pid, row.cwd, std::nullopt};
    cell.id = row.session_id;
    const agents::SessionState s = agents::session_state(row, now);
    cell.state = s == agents::SessionState::Working                                        ? "working"
                 : s == agents::SessionState::Waiting || s == agents::SessionState::Asking ? "waiting"
                                                                                           : "parked";
    cell.status = agents::session_state_text(row, now);
    cell.pid = row.pid;
    state.local.push_back(std::move(cell));
  }
  return state;
}

// One line of the rail's activity marks: a square mark and the count.
void rail_mark(const char* id, std::size_t count, Color color, const std::string& summary) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton(id, ImVec2(width, 16.0f));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", summary.c_str());
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const std::string text = std::to_string(count);
  ImFont* mono = mono_font();
  const float group = 18.0f + 3.0f + text_width(mono, 11.0f, text);
  const ImVec2 centre(min.x + (width - group) * 0.5f + 9.0f, min.y + 8.0f);
  painter->AddRectFilled(ImVec2(centre.x - 9.0f, centre.y - 9.0f), ImVec2(centre.x + 9.0f, centre.y + 9.0f),
                         paint(color.scaled(0.22f)), 4.0f);
  painter->AddRectFilled(ImVec2(centre.x - 4.5f, centre.y - 4.5f), ImVec2(centre.x + 4.5f, centre.y + 4.5f), paint(color), 2.0f);
  painter->AddText(mono, 11.0f, ImVec2(centre.x + 12.0f, centre.y - 6.0f), paint(color), text.c_str());
}

// Pulls what the feed published since the last frame into the rows' step
// lists: only the few newest per session are kept.
void take_new_steps(App& app) {
  AgentsPanelView& view = app.agents_view;
  if (app.activity_feed->latest() <= view.last_sequence) return;
  for (const agents::EntryHandle& entry : app.activity_feed->entries_after(view.last_sequence)) {
    view.last_sequence = std::max(view.last_sequence, entry->sequence);
    const auto* local = std::get_if<agents::LocalAgent>(&entry->origin);
    if (!local || local->session_id.empty()) continue;
    auto& lines = view.steps[local->session_id];
    lines.push_back(local->helper ? fmt::format("{}: {}", *local->helper, entry->title) : entry->title);
    while (lines.size() > agents_panel_steps_kept) lines.pop_front();
  }
}

Color state_color(agents::SessionState state) {
  const ThemeHandle theme = current_theme();
  switch (state) {
    case agents::SessionState::Working: return theme->neon;
    case agents::SessionState::Asking:
    case agents::SessionState::Waiting: return theme->magenta;
    case agents::SessionState::Parked:
    case agents::SessionState::Other: return theme->fg_ghost;
  }
  return theme->fg_ghost;
}

// The line under the name: the title, else the last prompt, else the
// working folder.
std::string row_detail(const agents::SessionRow& row) {
  if (row.title) return *row.title;
  if (row.last_prompt) return *row.last_prompt;
  return row.cwd;
}

std::string fit(std::string_view text, ImFont* font, float size, float width) {
  if (text_width(font, size, text) <= width) return std::string(text);
  std::string cut(text);
  while (!cut.empty()) {
    do cut.pop_back();
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80);
    if (text_width(font, size, cut + "…") <= width) return cut + "…";
  }
  return {};
}

void session_row(App& app, const agents::SessionRow& row, UtcTime now, std::vector<PanelAction>& actions) {
  const ThemeHandle theme = current_theme();
  const agents::SessionState state = agents::session_state(row, now);
  const auto steps_it = app.agents_view.steps.find(row.session_id);
  std::vector<std::string> lines;
  if (steps_it != app.agents_view.steps.end()) lines.assign(steps_it->second.rbegin(), steps_it->second.rend());
  else if (row.action_summary) lines.push_back(row.action_tool ? fmt::format("{}: {}", *row.action_tool, *row.action_summary) : *row.action_summary);
  if (lines.empty() && row.last_text) lines.push_back(*row.last_text);

  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float line = std::ceil(row_text * ui_zoom()) + 4.0f;
  const float small = std::ceil(step_text * ui_zoom()) + 3.0f;
  const float height = 6.0f + line * 2.0f + small * static_cast<float>(lines.size()) + 6.0f;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::PushID(row.session_id.c_str());
  const bool clicked = ImGui::InvisibleButton("row", ImVec2(width, height));
  const bool hovered = ImGui::IsItemHovered();
  if (ImGui::BeginPopupContextItem("row-menu")) {
    if (ImGui::MenuItem("copy its session id")) actions.push_back({PanelActionKind::CopyText, 0, row.session_id, false});
    ImGui::EndPopup();
  }
  ImGui::PopID();

  ImDrawList* painter = ImGui::GetWindowDrawList();
  const Color color = state_color(state);
  if (hovered) painter->AddRectFilled(min, ImVec2(min.x + width, min.y + height), paint(theme->neon.scaled(0.10f)), 3.0f);
  painter->AddRectFilled(min, ImVec2(min.x + 2.0f, min.y + height), paint(color.scaled(0.8f)));
  status_dot(painter, ImVec2(min.x + 10.0f, min.y + 6.0f + line * 0.5f), color, state == agents::SessionState::Working);

  ImFont* body = font_for(TextStyle::Body);
  ImFont* mono = mono_font();
  const float left = min.x + 20.0f;
  const float room = width - 24.0f;
  const std::string state_text = agents::session_state_text(row, now);
  const float state_w = text_width(body, row_text * ui_zoom(), state_text);
  painter->AddText(body, row_text * ui_zoom(), ImVec2(left, min.y + 6.0f), paint(theme->fg_bright),
                   fit(row.name, body, row_text * ui_zoom(), room - state_w - 8.0f).c_str());
  painter->AddText(body, row_text * ui_zoom(), ImVec2(min.x + width - 4.0f - state_w, min.y + 6.0f), paint(color),
                   state_text.c_str());
  painter->AddText(body, row_text * ui_zoom(), ImVec2(left, min.y + 6.0f + line), paint(theme->fg_muted),
                   fit(row_detail(row), body, row_text * ui_zoom(), room).c_str());
  float y = min.y + 6.0f + line * 2.0f;
  for (const std::string& step : lines) {
    painter->AddText(mono, step_text * ui_zoom(), ImVec2(left + 6.0f, y), paint(theme->fg_ghost),
                     fit("› " + step, mono, step_text * ui_zoom(), room - 6.0f).c_str());
    y += small;
  }
  if (hovered) {
    const auto tab = tab_for_session(app, row);
    ImGui::SetTooltip("%s", tab ? "click to go to its tile · right-click for more"
                                : "not running in a tab of this window · right-click for more");
  }
  if (clicked) {
    if (auto tab = tab_for_session(app, row)) actions.push_back({PanelActionKind::FocusTab, *tab, {}, false});
  }
}

}  // namespace

void start_agent_watchers(App& app) {
  app.activity_feed->agents_panel_wanted = app.settings.agents_panel;
  app.activity_feed->wanted = app.settings.activity_panel;
  auto started = agents::SessionWatcher::start({app.activity_feed, app.agents_shared, app.agent_switches,
                                                [repaint = app.repaint] {
                                                  if (repaint) repaint->request_repaint();
                                                },
                                                agents::claude_config_dir(), {}});
  if (!started) {
    logger.warn("agents :: could not start the Claude Code watcher: {}", started.error());
    return;
  }
  app.session_watcher = std::move(*started);
}

std::optional<std::uint64_t> tab_for_session(const App& app, const agents::SessionRow& row) {
  for (const auto& tab : app.tabs) {
    const ShellSession* shell = tab.shell();
    const auto* local = shell ? std::get_if<LocalPty>(&shell->link) : nullptr;
    if (!local || !local->pid) continue;
    const auto pid = static_cast<std::int32_t>(*local->pid);
    if (row.pid == pid || std::find(row.ancestors.begin(), row.ancestors.end(), pid) != row.ancestors.end())
      return tab.id;
  }
  return std::nullopt;
}

void agents_panel_step(App& app, Frame& frame) {
  // The watcher sleeps longer while the window is in the background; it
  // looks again at once when the window comes back.
  const bool focused = frame.viewport.focused.value_or(true);
  if (!app.agent_switches->window_focused.exchange(focused) && focused) app.activity_feed->first_watcher.send();
  {
    std::lock_guard lock(app.agents_shared->mutex);
    if (app.agents_shared->generation != app.agents_view.generation) {
      app.agents_view.rows = app.agents_shared->rows;
      app.agents_view.generation = app.agents_shared->generation;
      std::erase_if(app.agents_view.steps, [&](const auto& entry) {
        return std::none_of(app.agents_view.rows.begin(), app.agents_view.rows.end(),
                            [&](const agents::SessionRow& row) { return row.session_id == entry.first; });
      });
    }
    app.agents_shared->events.clear();  // no notices are shown from them yet
  }
  take_new_steps(app);
  if (!app.settings.agents_panel) return;

  const ThemeHandle theme = current_theme();
  auto* viewport = static_cast<ImGuiViewportP*>(ImGui::GetMainViewport());
  const bool rail = app.settings.agents_collapsed;
  const float width =
      rail ? rail_width : std::clamp(app.settings.agents_width, 160.0f, std::max(viewport->WorkSize.x * 0.5f, 160.0f));
  const ImVec2 pos = viewport->WorkPos;
  const ImVec2 size(width, viewport->WorkSize.y);
  // Everything laid out after this panel sees the work area without it.
  viewport->WorkOffsetMin.x += width;
  viewport->UpdateWorkRect();

  const UtcTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const agents::AgentCounts counts = agents::count_agents(app.agents_view.rows, now);
  std::vector<PanelAction> actions;
  const std::string summary = agents::agents_summary_text(counts);
  if (rail) {
    begin_frame_panel("##agents_panel", pos, size, ImVec2(4.0f, 14.0f), theme->bg_panel);
    if (hint_button("»", "open the agent panel · or drag its edge", 11.0f, std::pair{rail_width - 8.0f, 20.0f}).clicked)
      actions.push_back({PanelActionKind::SetFolded, 0, {}, false});
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
    if (counts.working == 0 && counts.waiting == 0) {
      ImGui::SetCursorPosX((rail_width - text_width(font_for(TextStyle::Body), ImGui::GetFontSize(), "—")) * 0.5f);
      ImGui::TextColored(toolkit_color(theme->fg_ghost), "—");
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", summary.c_str());
    }
    if (counts.working > 0) rail_mark("working", counts.working, theme->neon, summary);
    if (counts.waiting > 0) rail_mark("waiting", counts.waiting, theme->magenta, summary);
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
    ImGui::BeginChild("agents-rail", ImVec2(0.0f, 0.0f), false);
    AgentTabIndex index;
    for (const agents::SessionRow& row : app.agents_view.rows)
      if (auto tab = tab_for_session(app, row)) index[row.pid] = AgentTabPlace{.has_tile = true, .tab_id = *tab};
    std::vector<agents::AgentPanelAction> cell_actions;
    agents_rail_ui(rail_state(app, now), Clock::now(), index, cell_actions);
    for (const auto& action : cell_actions)
      if (const auto* focus = std::get_if<agents::FocusTabAction>(&action))
        actions.push_back({PanelActionKind::FocusTab, focus->tab_id, {}, false});
    ImGui::EndChild();
    ImGui::End();
  } else {
  begin_frame_panel("##agents_panel", pos, size, ImVec2(10.0f, 16.0f), theme->bg_panel);
  hud_box(ImGui::GetWindowDrawList(), ImVec2(pos.x + 2.0f, pos.y + 8.0f), ImVec2(pos.x + width - 2.0f, pos.y + size.y - 2.0f),
          HudStyle{theme->border_idle.scaled(0.55f), theme->neon.scaled(0.65f), theme->neon.scaled(0.85f), false},
          std::string_view("// AGENTS"));
  ImGui::Dummy(ImVec2(1.0f, 4.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(counts.waiting > 0 ? theme->magenta : theme->fg_muted));
  ImGui::TextUnformatted(summary.c_str());
  ImGui::PopStyleColor();
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - 72.0f * ui_zoom(), 0.0f));
  if (hint_button("hide", "hide the agent panel (⌘⇧A)", 11.0f, std::nullopt).clicked)
    actions.push_back({PanelActionKind::HidePanel, 0, {}, false});
  ImGui::SameLine();
  if (hint_button("«", "fold the agent panel down to a rail · or drag its edge", 11.0f, std::nullopt).clicked)
    actions.push_back({PanelActionKind::SetFolded, 0, {}, true});
  ImGui::Dummy(ImVec2(1.0f, 4.0f));

  ImGui::BeginChild("agents-list", ImVec2(0.0f, 0.0f), false);
  {
    std::lock_guard lock(app.agents_shared->mutex);
    if (app.agents_shared->folder_problem && app.agents_view.rows.empty()) {
      ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(theme->fg_ghost));
      ImGui::TextWrapped("%s", app.agents_shared->folder_problem->c_str());
      ImGui::PopStyleColor();
    }
  }
  for (const agents::SessionRow& row : app.agents_view.rows) {
    session_row(app, row, now, actions);
    ImGui::Dummy(ImVec2(1.0f, 3.0f));
  }
  ImGui::EndChild();
  ImGui::End();
  }

  for (const PanelAction& action : actions) {
    switch (action.kind) {
      case PanelActionKind::FocusTab:
        if (deck_find_tab(app, action.tab_id)) logger.info("agents :: went to the tile of tab {}", action.tab_id);
        break;
      case PanelActionKind::SetFolded:
        app.settings.agents_collapsed = action.flag;
        if (auto saved = save_app_settings(app.settings); !saved)
          logger.warn("agents :: could not save the panel {}: {}", "fold", saved.error().message);
        break;
      case PanelActionKind::CopyText: ImGui::SetClipboardText(action.text.c_str()); break;
      case PanelActionKind::HidePanel: save_agents_panel(app, false); break;
    }
  }
}

}  // namespace tolvane::app
