// The agents panel: its per-frame upkeep, the tiles its sessions run in,
// its lists and the actions of their cells.
#include "app/panels/agents_panel.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "agents/agents_panel.hpp"
#include "agents/claude_sessions.hpp"
#include "app/commands/later_targets.hpp"
#include "app/deck/close_tabs.hpp"
#include "app/deck/deck_actions.hpp"
#include "app/deck/open_tabs.hpp"
#include "app/kit/frame_panel.hpp"
#include "app/panels/agent_cells.hpp"
#include "app/panels/agent_picker.hpp"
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

// Keeps the agents panel up to date and draws it at the left edge of the main window, as a list or
// as a narrow rail. Session rows come from a watcher through a shared, mutex-guarded state and are
// copied into app.agents_view when their generation changes. tile_placements links the sessions'
// processes to the tabs they run in, and agents_panel_step takes that map as an argument. Buttons
// and cells only record what was asked for; the actions run after the panel's window has ended.
const log::Target logger{"tolvane::app::agents"};

enum class PanelActionKind : std::uint8_t { SetFolded, HidePanel };
// A request from one of the panel's own buttons, kept until the drawing is done. The flag matters
// to SetFolded only: true folds the panel to the rail, false opens it.
struct PanelAction {
  PanelActionKind kind;
  bool flag = false;
};

// The rail ignores the width from the settings. Its open button takes this less 8 points, the 4 of
// padding on each side.
constexpr float rail_width = 50.0f;

// The rail reads this computer's sessions; the other computers and the
// agent platform come with their services.
agents::AgentsPanelState rail_state(const App& app) {
  agents::AgentsPanelState state;
  // A copy of all rows, made in each frame that draws the rail.
  state.local = app.agents_view.rows;
  return state;
}

// One line of the rail's activity marks: a square mark and the count.
void rail_mark(const char* id, std::size_t count, Color color, const std::string& summary) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // The button makes the line hoverable, and its answer to clicks is not used. Its id has to
  // differ between the marks of one window.
  ImGui::InvisibleButton(id, ImVec2(width, 16.0f));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", summary.c_str());
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const std::string text = std::to_string(count);
  ImFont* mono = mono_font();
  // Square (18), gap (3) and number are centred as one group. In a width of 42 with a number 7
  // wide the group is 28, so it starts 7 points in and the square's centre is at 16; the number
  // begins 12 after the centre, 3 past the square's edge.
  const float group = 18.0f + 3.0f + text_width(mono, 11.0f, text);
  const ImVec2 centre(min.x + (width - group) * 0.5f + 9.0f, min.y + 8.0f);
  painter->AddRectFilled(ImVec2(centre.x - 9.0f, centre.y - 9.0f), ImVec2(centre.x + 9.0f, centre.y + 9.0f),
                         paint(color.scaled(0.22f)), 4.0f);
  painter->AddRectFilled(ImVec2(centre.x - 4.5f, centre.y - 4.5f), ImVec2(centre.x + 4.5f, centre.y + 4.5f), paint(color), 2.0f);
  painter->AddText(mono, 11.0f, ImVec2(centre.x + 12.0f, centre.y - 6.0f), paint(color), text.c_str());
}

// Gives a process id only for a tab with a shell on a local terminal whose session exists. Other
// tabs give nothing and so take no part in the placements.
std::optional<std::uint32_t> shell_pid(const Tab& tab) {
  const ShellSession* shell = tab.shell();
  const auto* local = shell ? std::get_if<LocalPty>(&shell->link) : nullptr;
  if (!local || !local->session) return std::nullopt;
  return local->pid;
}

// The position is the tab's index in the deck's order, counted from 0. The tray is asked only for
// a tab that is not in that order, so a placement is never both. Without an active tab the
// comparison with the empty optional is false.
TilePlacement open_placement(const App& app, const Tab& tab, const std::vector<deck::TabId>& order,
                             std::optional<std::uint64_t> active) {
  TilePlacement place;
  place.tab_id = tab.id;
  if (auto at = std::find(order.begin(), order.end(), tab.id); at != order.end())
    place.position = static_cast<std::size_t>(at - order.begin());
  place.in_tray = !place.position && deck::deck_in_tray(app.deck.layout, tab.id);
  place.active = active == tab.id;
  return place;
}

// Keeps the current font, unlike muted_small_label, and wraps at the region's right edge.
void muted_label(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(current_theme()->fg_muted));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// Carries out what the cells asked for, after the frame's panel.
void run_cell_action(App& app, const agents::CellAction& action) {
  // The lookup's answer tells whether the tab was there; nothing is logged when it has gone since
  // the cell was drawn.
  if (const auto* go = std::get_if<agents::GoToTile>(&action)) {
    if (deck_find_tab(app, go->tab_id)) logger.info("agents :: went to the tile of tab {}", go->tab_id);
  } else if (const auto* back = std::get_if<agents::BringTabBack>(&action)) {
    // The tab has to be reopened before it can be looked up in the deck; if reopening fails,
    // nothing more happens.
    if (reopen_closed_tab(app, back->tab_id)) deck_find_tab(app, back->tab_id);
  } else if (const auto* shell = std::get_if<agents::OpenShellIn>(&action)) {
    // The folder goes to the new shell as its working folder, never into
    // a command line.
    open_shell_tab(app, app.repaint, shell->folder, std::nullopt);
    logger.info("agents :: opened a shell in the folder of a session");
  } else if (const auto* copy = std::get_if<agents::CopyText>(&action)) {
    ImGui::SetClipboardText(copy->text.c_str());
  }
}

}  // namespace

// The two wanted flags are set before the watcher starts, so its first look already follows the
// settings. If it cannot start, the app goes on without it after a warning.
void start_agent_watchers(App& app) {
  app.activity_feed->agents_panel_wanted = app.settings.agents_panel;
  app.activity_feed->wanted = app.settings.activity_panel;
  auto started = agents::SessionWatcher::start({app.activity_feed, app.agents_shared, app.agent_switches,
                                                [repaint = app.repaint] {
                                                  // The callback holds its own copy of the repaint
                                                  // handle and not the app, and it tolerates an empty
                                                  // one.
                                                  if (repaint) repaint->request_repaint();
                                                },
                                                agents::claude_config_dir(), {}});
  if (!started) {
    logger.warn("agents :: could not start the Claude Code watcher: {}", started.error());
    return;
  }
  app.session_watcher = std::move(*started);
}

// Builds a map from process id to tile in three passes: the shells of open tabs, those of closed
// tabs that can still be reopened, then the sessions running under either. The order gives open
// tabs precedence. With shell 400 in tab 3 and an agent 512 whose ancestors include 400, both 400
// and 512 lead to tab 3.
TilePlacements tile_placements(const App& app, Instant now) {
  TilePlacements placements;
  const std::vector<deck::TabId> order = deck::deck_all_ids(app.deck.layout);
  const std::optional<std::uint64_t> active = active_tab_id(app);
  for (const Tab& tab : app.tabs)
    if (auto pid = shell_pid(tab)) placements[static_cast<std::int32_t>(*pid)] = open_placement(app, tab, order, active);

  // A closed tab still in its reopen window, by its entry id.
  auto closed_placement = [&](std::uint64_t id) -> std::optional<TilePlacement> {
    // No minutes means the tab can no longer be reopened, and it then gets no placement.
    const auto minutes = closed_tab_minutes_left(app, id, now);
    if (!minutes) return std::nullopt;
    return TilePlacement{.tab_id = id, .closed = true, .minutes_left = *minutes};
  };
  const auto closed = app.closed_tabs.entries();
  for (auto entry = closed.rbegin(); entry != closed.rend(); ++entry) {
    const auto pid = shell_pid(entry->tab);
    // A process id already placed keeps its entry, so a closed tab never replaces an open one, and
    // among closed tabs the entry nearer the end of the list wins.
    if (!pid || placements.contains(static_cast<std::int32_t>(*pid))) continue;
    if (auto place = closed_placement(entry->id)) placements[static_cast<std::int32_t>(*pid)] = *place;
  }

  // A coding agent runs under one of those shells.
  for (const agents::SessionRow& row : app.agents_view.rows) {
    // Without ancestors there is no shell to look for, and a session whose own process is a tab's
    // shell process was placed above.
    if (row.ancestors.empty() || placements.contains(row.pid)) continue;
    auto under = [&](const Tab& tab) {
      const auto pid = shell_pid(tab);
      return pid && std::find(row.ancestors.begin(), row.ancestors.end(), static_cast<std::int32_t>(*pid)) !=
                        row.ancestors.end();
    };
    // Open tabs are searched first; the closed ones count only when no open tab holds an ancestor.
    if (auto tab = std::find_if(app.tabs.begin(), app.tabs.end(), under); tab != app.tabs.end()) {
      placements[row.pid] = open_placement(app, *tab, order, active);
      continue;
    }
    for (auto entry = closed.rbegin(); entry != closed.rend(); ++entry) {
      if (!under(entry->tab)) continue;
      // The first closed tab found above the session decides. If it is past its reopen time the
      // search still stops, and the session stays without a placement.
      if (auto place = closed_placement(entry->id)) placements[row.pid] = *place;
      break;
    }
  }
  return placements;
}

// Turns a placement into the form the cells read. An id of 0 or less, or one without an entry,
// gives the default place. A tab without a deck position, in the tray or closed, becomes Here; its
// position then reads 0 and means nothing, so the kind has to be checked first.
agents::AgentPlace agent_place(const TilePlacements& placements, std::int32_t pid) {
  using Kind = agents::AgentPlace::Kind;
  agents::AgentPlace place;
  const auto found = placements.find(pid);
  if (pid <= 0 || found == placements.end()) return place;  // another window
  const TilePlacement& tile = found->second;
  place.tab_id = tile.tab_id;
  place.closed = tile.closed;
  place.minutes_left = tile.minutes_left;
  place.minimized = tile.in_tray;
  place.focused = tile.active;
  place.kind = tile.position ? Kind::DeckTile : Kind::Here;
  place.position = tile.position.value_or(0);
  return place;
}

// The same placements in the form the rail takes. The tile number counts from 0 and is also 0 when
// there is none, so has_tile tells the first tile from no tile.
AgentTabIndex agent_tab_index(const TilePlacements& placements) {
  AgentTabIndex index;
  for (const auto& [pid, tile] : placements) {
    AgentTabPlace place;
    place.tab_id = tile.tab_id;
    place.closed = tile.closed;
    place.minutes_left = tile.minutes_left;
    place.minimized = tile.in_tray;
    place.has_tile = tile.position.has_value();
    place.tile_number = tile.position.value_or(0);
    place.focused = tile.active;
    index[pid] = place;
  }
  return index;
}

void agents_list_ui(const App& app, const TilePlacements& placements, UtcTime now,
                    std::vector<agents::CellAction>& actions) {
  const std::vector<agents::SessionRow>& rows = app.agents_view.rows;
  std::optional<std::string> problem;
  bool loaded = false;
  {
    // The lock covers only two copies and is released before drawing, so the watcher does not wait
    // for the panel. The rows need no lock here, as they are the view's own copy.
    std::lock_guard lock(app.agents_shared->mutex);
    problem = app.agents_shared->folder_problem;
    loaded = app.agents_shared->loaded;
  }
  section_header("CLAUDE CODE", rows.size());
  // A folder problem comes before everything else, then the first look still under way. Only after
  // that does an empty list mean that no session is running.
  if (problem) {
    muted_label(*problem);
  } else if (!loaded) {
    muted_label("looking…");
  } else if (rows.empty()) {
    muted_label("No Claude Code sessions are running.");
  } else {
    // The sorted list points into the view's rows, which must not change while the cells are
    // drawn; this is one reason the actions wait.
    for (const agents::SessionRow* row : agents::sorted_agent_refs(rows, now))
      claude_session_cell(*row, agent_place(placements, row->pid), now, actions);
  }
  ImGui::Dummy(ImVec2(1.0f, 10.0f));

  // The other computers come with the fleet; until it reports, the link is
  // off and there are none, so the section is left out.

  // The agent platform has no client here yet: its section says so as
  // the picker does.
  section_header("BRAMMOCK", 0);
  muted_label(picker_not_configured_text);
}

// The upkeep runs even when the panel is hidden, because the dock reads the session list it fills.
// After that the step takes its strip from the work area, draws the rail or the list, and carries
// out what was asked for.
void agents_panel_step(App& app, Frame& frame, const TilePlacements& placements) {
  // The watcher sleeps longer while the window is in the background; it
  // looks again at once when the window comes back.
  const bool focused = frame.viewport.focused.value_or(true);
  // exchange stores the new value and returns the old one, so the signal goes out only on the
  // change from unfocused to focused, not in every focused frame.
  if (!app.agent_switches->window_focused.exchange(focused) && focused) app.activity_feed->first_watcher.send();
  {
    std::lock_guard lock(app.agents_shared->mutex);
    // The rows are copied only when the watcher has published a new generation; in other frames
    // the lock is held for little more than a comparison.
    if (app.agents_shared->generation != app.agents_view.generation) {
      app.agents_view.rows = app.agents_shared->rows;
      app.agents_view.generation = app.agents_shared->generation;
      // The dock's cards tell where each live session runs.
      app.local_agent_sessions.clear();
      for (const agents::SessionRow& row : app.agents_view.rows)
        app.local_agent_sessions.push_back({row.session_id, row.pid});
    }
    // The floating face turns these into its bubbles; until it exists no
    // one shows them.
    app.agents_shared->events.clear();
  }
  if (!app.settings.agents_panel) return;

  const ThemeHandle theme = current_theme();
  auto* viewport = static_cast<ImGuiViewportP*>(ImGui::GetMainViewport());
  const bool rail = app.settings.agents_collapsed;
  // The panel takes at most half the work area and at least 160 points: in a window of 1200 a
  // setting of 800 becomes 600. In one of 300 the half would be 150, so the upper limit is raised
  // to 160, since std::clamp needs it no lower than the lower one.
  const float width =
      rail ? rail_width : std::clamp(app.settings.agents_width, 160.0f, std::max(viewport->WorkSize.x * 0.5f, 160.0f));
  // Position and size are read before the offset below changes the work area, or the panel would
  // be placed beside its own strip.
  const ImVec2 pos = viewport->WorkPos;
  const ImVec2 size(width, viewport->WorkSize.y);
  // Everything laid out after this panel sees the work area without it.
  viewport->WorkOffsetMin.x += width;
  viewport->UpdateWorkRect();

  // One time for the whole frame, so the counts, the order of the list and the status texts agree.
  const UtcTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const agents::AgentCounts counts = agents::count_agents(app.agents_view.rows, now);
  std::vector<PanelAction> actions;
  std::vector<agents::CellAction> cell_actions;
  const std::string summary = agents::agents_summary_text(counts);
  if (rail) {
    begin_frame_panel("##agents_panel", pos, size, ImVec2(4.0f, 14.0f), theme->bg_panel);
    if (hint_button("»", "open the agent panel · or drag its edge", 11.0f, std::pair{rail_width - 8.0f, 20.0f}).clicked)
      actions.push_back({PanelActionKind::SetFolded, false});
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
    if (counts.working == 0 && counts.waiting == 0) {
      // Centres the dash across the rail: a dash 10 wide starts at 20 of 50.
      ImGui::SetCursorPosX((rail_width - text_width(font_for(TextStyle::Body), ImGui::GetFontSize(), "—")) * 0.5f);
      ImGui::TextColored(toolkit_color(theme->fg_ghost), "—");
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", summary.c_str());
    }
    if (counts.working > 0) rail_mark("working", counts.working, theme->neon, summary);
    if (counts.waiting > 0) rail_mark("waiting", counts.waiting, theme->magenta, summary);
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
    panel_separator();
    // A child of size 0 by 0 takes the space that is left, so the sessions scroll while the button
    // and marks above stay in place.
    ImGui::BeginChild("agents-rail", ImVec2(0.0f, 0.0f), false);
    std::vector<agents::AgentPanelAction> rail_actions;
    agents_rail_ui(rail_state(app), now, agent_tab_index(placements), rail_actions);
    for (auto& action : rail_actions)
      if (auto* cell = std::get_if<agents::CellAction>(&action)) cell_actions.push_back(std::move(*cell));
    ImGui::EndChild();
    ImGui::End();
  } else {
    begin_frame_panel("##agents_panel", pos, size, ImVec2(10.0f, 16.0f), theme->bg_panel);
    hud_box(ImGui::GetWindowDrawList(), ImVec2(pos.x + 2.0f, pos.y + 8.0f), ImVec2(pos.x + width - 2.0f, pos.y + size.y - 2.0f),
            HudStyle{theme->border_idle.scaled(0.55f), theme->neon.scaled(0.65f), theme->neon.scaled(0.85f), false},
            std::string_view("// AGENTS"));
    ImGui::Dummy(ImVec2(1.0f, 4.0f));
    // The summary turns magenta as soon as one session is waiting, the colour of the rail's
    // waiting mark.
    ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(counts.waiting > 0 ? theme->magenta : theme->fg_muted));
    ImGui::TextUnformatted(summary.c_str());
    ImGui::PopStyleColor();
    // Starts the two buttons 72 points, times the zoom, before the right edge. In a very narrow
    // panel the offset becomes 0, which SameLine takes as directly after the summary.
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - 72.0f * ui_zoom(), 0.0f));
    if (hint_button("hide", "hide the agent panel (⌘⇧A)", 11.0f, std::nullopt).clicked)
      actions.push_back({PanelActionKind::HidePanel, false});
    ImGui::SameLine();
    if (hint_button("«", "fold the agent panel down to a rail · or drag its edge", 11.0f, std::nullopt).clicked)
      actions.push_back({PanelActionKind::SetFolded, true});
    ImGui::Dummy(ImVec2(1.0f, 4.0f));

    ImGui::BeginChild("agents-list", ImVec2(0.0f, 0.0f), false);
    agents_list_ui(app, placements, now, cell_actions);
    ImGui::EndChild();
    ImGui::End();
  }

  // Run after the window has ended: opening or reopening a tab changes the tabs the placements
  // were made from, and by now nothing more is drawn from them.
  for (const agents::CellAction& action : cell_actions) run_cell_action(app, action);
  for (const PanelAction& action : actions) {
    switch (action.kind) {
      case PanelActionKind::SetFolded:
        // The setting changes in memory first, so the panel folds from the next frame even if
        // saving fails; the failure is only logged.
        app.settings.agents_collapsed = action.flag;
        if (auto saved = save_app_settings(app.settings); !saved)
          logger.warn("agents :: could not save the panel {}: {}", "fold", saved.error().message);
        break;
      case PanelActionKind::HidePanel: save_agents_panel(app, false); break;
    }
  }
}

}  // namespace tolvane::app
