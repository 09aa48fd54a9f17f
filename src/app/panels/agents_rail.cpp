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

constexpr float cell_height = 22.0f;

// A compact cell as wide as the region: a status dot 7 units in and the
// name's initials; answers its response through the last item.
bool agent_cell_row(const std::string& id, Color status, bool halo, const std::vector<std::string>& words) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(width, cell_height));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const ThemeHandle theme = current_theme();
  if (ImGui::IsItemHovered())
    painter->AddRectFilled(min, ImVec2(min.x + width, min.y + cell_height), paint(theme->neon.scaled(0.14f)), 3.0f);
  status_dot(painter, ImVec2(min.x + 7.0f, min.y + cell_height * 0.5f), status, halo);
  std::string initials;
  for (const std::string& word : words) {
    if (initials.size() >= 2) break;
    initials.push_back(word.front());
  }
  ImFont* font = mono_font();
  painter->AddText(font, 10.0f, ImVec2(min.x + 14.0f, min.y + 6.0f), paint(theme->fg_bright), initials.c_str());
  return clicked;
}

void session_cell(const agents::AgentRow& row, const AgentTabPlace* place, const std::string& key,
                  std::vector<agents::AgentPanelAction>& actions) {
  const ThemeHandle theme = current_theme();
  const Color status = row.state == "waiting" ? theme->amber : row.state == "working" ? theme->neon : theme->fg_ghost;
  if (agent_cell_row(key, status, row.state == "working", agents::name_words(agents::agent_name(row.origin))) && place)
    actions.emplace_back(std::in_place_type<agents::FocusTabAction>, place->tab_id);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(agents::agent_name(row.origin)).c_str());
}

}  // namespace

Color computer_header_color(bool stale) { return stale ? current_theme()->fg_ghost : current_theme()->fg_muted; }

RunStatus run_status(std::string_view run_state) {
  const ThemeHandle theme = current_theme();
  if (run_state == "running") return {theme->neon, true};
  if (run_state == "finished") return {theme->fg_muted, false};
  if (run_state == "failed") return {theme->danger, false};
  if (run_state == "canceled") return {theme->amber, false};
  return {theme->fg_ghost, false};
}

void agents_rail_ui(const agents::AgentsPanelState& state, Instant /*now*/, const AgentTabIndex& index,
                    std::vector<agents::AgentPanelAction>& actions) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3.0f));
  int n = 0;
  for (const agents::AgentRow* row : agents::sorted_agent_refs(state.local)) {
    auto place = index.find(row->pid);
    session_cell(*row, place == index.end() ? nullptr : &place->second, "local-cell-" + std::to_string(n++), actions);
  }
  for (const agents::OtherComputer& computer : state.computers) {
    panel_separator();
    ImGui::PushID(computer.name.c_str());
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("computer-header", ImVec2(width, 12.0f));
    ImFont* font = mono_font();
    const std::string text = fit_ellipsis(font, 9.0f, computer.name, width);
    const float text_w = text_width(font, 9.0f, text);
    ImGui::GetWindowDrawList()->AddText(font, 9.0f, ImVec2(min.x + (width - text_w) * 0.5f, min.y + 1.5f),
                                        paint(computer_header_color(computer.stale)), text.c_str());
    if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup("computer-card");
    if (ImGui::BeginPopup("computer-card")) {
      ImGui::TextUnformatted(computer.name.c_str());
      ImGui::TextColored(toolkit_color(computer_header_color(computer.stale)), "%s · %zu session(s)",
                         computer.stale ? "not heard from lately" : "online", computer.rows.size());
      ImGui::EndPopup();
    }
    int m = 0;
    for (const agents::AgentRow* row : agents::sorted_agent_refs(computer.rows))
      session_cell(*row, nullptr, "remote-cell-" + std::to_string(m++), actions);
    ImGui::PopID();
  }
  if (const auto* loaded = std::get_if<agents::PlatformLoaded>(&state.platform); loaded && !loaded->agents.empty()) {
    panel_separator();
    for (const agents::PlatformAgentRecord& agent : loaded->agents) {
      const RunStatus status = run_status(agent.run_state);
      const std::string id = "brammock-cell" + agents::uuid_text(agent.cell_id);
      if (agent_cell_row(id, status.color, status.halo, agents::name_words(agent.name)))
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
}

}  // namespace tolvane::app
