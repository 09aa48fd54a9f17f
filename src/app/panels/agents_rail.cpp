// The agents rail.
#include "app/panels/agents_rail.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/panels/agent_cells.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"

#include <imgui.h>

#include <algorithm>

namespace tolvane::app {
namespace {

// Where the rail's cell says a session of this computer lives.
agents::AgentPlace local_place(const AgentTabIndex& index, std::int32_t pid) {
  using Kind = agents::AgentPlace::Kind;
  agents::AgentPlace place;
  const auto found = index.find(pid);
  // A pid of zero or less, or one the index does not hold, gets the default place with no field
  // filled in.
  if (pid <= 0 || found == index.end()) return place;
  const AgentTabPlace& tab = found->second;
  place.kind = tab.has_tile ? Kind::DeckTile : Kind::Here;
  place.position = tab.tile_number;
  place.closed = tab.closed;
  place.minutes_left = tab.minutes_left;
  place.minimized = tab.minimized;
  place.tab_id = tab.tab_id;
  place.focused = tab.focused;
  return place;
}

}  // namespace

Color computer_header_color(bool stale) { return stale ? current_theme()->fg_ghost : current_theme()->fg_muted; }

// The word's index in the list becomes the status code, so "failed" gives 3; the order must match
// the codes run_status_label reads. An unknown or empty word leaves the record's default status.
// Only the label's tone and active flag are kept.
RunStatus run_status(std::string_view run_state) {
  agents::RunRecord run;
  const std::string_view words[] = {"queued", "running", "finished", "failed", "canceled"};
  for (std::uint8_t code = 0; code < std::size(words); ++code)
    if (run_state == words[code]) run.status = code;
  const agents::StatusLabel label = agents::run_status_label(run, UtcTime{});
  return {status_tone_color(label.tone), label.active};
}

void agents_rail_ui(const agents::AgentsPanelState& state, UtcTime now, const AgentTabIndex& index,
                    std::vector<agents::AgentPanelAction>& actions) {
  // The tighter row spacing lasts until PopStyleVar at the end, so a return added in between would
  // leave the style stack unbalanced.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3.0f));
  // claude_cell reports a narrower action type than the caller's list takes. Its actions gather
  // here and are moved over at the end, after those of the platform's agents.
  std::vector<agents::CellAction> cell_actions;
  for (const agents::SessionRow* row : agents::sorted_agent_refs(state.local, now))
    claude_cell(*row, local_place(index, row->pid), now, cell_actions);
  for (const agents::OtherComputer& computer : state.computers) {
    panel_separator();
    // The button and popup below have the same names for every computer; the pushed name keeps
    // their ids apart. The popup must be opened and begun inside this scope.
    ImGui::PushID(computer.name.c_str());
    // ImGui asserts on an invisible button of zero width, so a squeezed window still gives 1.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("computer-header", ImVec2(width, 12.0f));
    ImFont* font = mono_font();
    const std::string text = fit_ellipsis(font, 9.0f, computer.name, width);
    const float text_w = text_width(font, 9.0f, text);
    // The name is centred: 40 wide in a width of 100, it starts 30 from the left.
    ImGui::GetWindowDrawList()->AddText(font, 9.0f, ImVec2(min.x + (width - text_w) * 0.5f, min.y + 1.5f),
                                        paint(computer_header_color(computer.stale)), text.c_str());
    // Draw-list text is not an item, so this click test still refers to the invisible button.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup("computer-card");
    if (ImGui::BeginPopup("computer-card")) {
      ImGui::TextUnformatted(computer.name.c_str());
      ImGui::TextColored(toolkit_color(computer_header_color(computer.stale)), "%s · %zu session(s)",
                         computer.stale ? "not heard from lately" : "online", computer.rows.size());
      ImGui::EndPopup();
    }
    // One place serves all rows of this computer, since nothing in it depends on the session.
    agents::AgentPlace place;
    place.kind = agents::AgentPlace::Kind::OtherComputer;
    place.computer = computer.name;
    place.instance_id = computer.instance_id;
    place.quiet = computer.stale;
    for (const agents::SessionRow* row : agents::sorted_agent_refs(computer.rows, now))
      claude_cell(*row, place, now, cell_actions);
    ImGui::PopID();
  }
  // An empty or unloaded platform list draws nothing, not even the separator.
  if (const auto* loaded = std::get_if<agents::PlatformLoaded>(&state.platform); loaded && !loaded->agents.empty()) {
    panel_separator();
    for (const agents::PlatformAgentRecord& agent : loaded->agents) {
      const RunStatus status = run_status(agent.run_state);
      // The id comes from cell_id, not the name, so agents with equal names keep separate cells
      // and popups.
      const std::string id = "brammock-cell" + agents::uuid_text(agent.cell_id);
      if (agent_cell_row(id, status.color, status.halo, agents::short_tag(agent.name), false))
        actions.emplace_back(std::in_place_type<agents::OpenConversationAction>, agent.name, agent.id);
      if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup((id + "-card").c_str());
      if (ImGui::BeginPopup((id + "-card").c_str())) {
        ImGui::TextUnformatted(agent.name.c_str());
        if (!agent.run_state.empty()) ImGui::TextColored(toolkit_color(status.color), "%s", agent.run_state.c_str());
        ImGui::TextColored(toolkit_color(current_theme()->fg_ghost), "click to open this agent's conversation");
        ImGui::EndPopup();
      }
    }
  }
  ImGui::PopStyleVar();
  for (agents::CellAction& action : cell_actions) actions.emplace_back(std::move(action));
}

}  // namespace tolvane::app
