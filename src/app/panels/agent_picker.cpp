// The agent picker's refresh and its window.
#include "app/panels/agent_picker.hpp"

#include <imgui.h>

#include <algorithm>

#include "app/commands/later_targets.hpp"
#include "app/finders/modal.hpp"
#include "app/finders/picker_score.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"

namespace tolvane::app {

// Opens the agent picker with empty state and then, frame by frame, takes the reply, reads the
// keys and draws the modal until an agent is chosen or escape closes it. All state lives in
// app.agent_picker, and the answer arrives through a channel that is polled without waiting. Each
// opening makes a new channel, so an answer to an earlier opening is not read. The step does
// nothing until the refresh has set the picker open.
void brammock_agents_refresh(App& app) {
  AgentPickerState& picker = app.agent_picker;
  picker.open = true;
  picker.query.clear();
  picker.selected = 0;
  picker.error.reset();
  picker.loading = true;
  picker.agents.clear();
  // Goes to query_field along with the field's id, so every opening hands it a value it has not
  // had before.
  ++picker.epoch;
  // One answer at most; capacity 1 so the fetch never waits on the frame.
  picker.reply = std::make_shared<base::Channel<PickerReply>>(1);
  // The agent platform's client is not part of this build yet: no client
  // is configured, so the answer is the not-configured text at once.
  (void)picker.reply->try_send(PickerReply{std::string(picker_not_configured_text)});
}

// The reply is taken before the list is ranked, so an answer shows in the frame it arrives. The
// choice is acted on only after the modal has ended.
void agent_picker_step(App& app, Frame& frame) {
  AgentPickerState& picker = app.agent_picker;
  if (!picker.open) return;
  if (picker.reply)
    if (auto answer = picker.reply->try_receive()) {
      picker.loading = false;
      if (auto* list = std::get_if<std::vector<agents::PickerAgent>>(&*answer)) {
        picker.agents = std::move(*list);
        picker.error.reset();
      } else {
        picker.error = std::get<std::string>(*answer);
      }
    }
  const ListKeys keys = list_keys(frame.input);
  if (keys.escape) {
    picker.open = false;
    take_answer_keys(frame.input);
    return;
  }
  // Each entry's first member is an index into picker.agents, so that list must not change until
  // the choice is made. The ranking uses the query as it stood before this frame's typing.
  const auto ranked = agents::rank_picker_agents(picker.query, picker.agents);
  picker.selected = moved_selection(picker.selected, ranked.size(), keys.down, keys.up);

  const ThemeHandle theme = current_theme();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ModalSize size = modal_size(viewport->Size.x, viewport->Size.y, 560.0f, 420.0f);
  std::optional<agents::PickerAgent> chosen;
  begin_modal_window({"brammock agents", size, theme->cyan, true});
  ImGui::Dummy(ImVec2(1.0f, 2.0f));
  ImGui::TextColored(toolkit_color(theme->neon), "// brammock :: jack into an agent");
  ImGui::Dummy(ImVec2(1.0f, 2.0f));
  query_field("brammock_picker_query", picker.epoch, picker.query, ">>> filter by name", theme->neon);
  ImGui::Separator();
  if (picker.loading) {
    ImGui::TextColored(toolkit_color(theme->fg_muted), "· fetching agents…");
  } else if (picker.error) {
    ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(theme->danger));
    ImGui::TextWrapped("✗ %s", picker.error->c_str());
    ImGui::PopStyleColor();
  } else if (!ranked.empty()) {
    // Leaves 100 points for the lines around the list but never goes below 80: a modal of 420
    // gives 320.
    ImGui::BeginChild("rows", ImVec2(0.0f, std::max(size.height - 100.0f, 80.0f)));
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      const agents::PickerAgent& agent = picker.agents[ranked[i].first];
      // Agents may share a name, so the row number keeps their ImGui ids apart.
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(agent.name.c_str(), i == picker.selected)) chosen = agent;
      if (!agent.description.empty()) {
        ImGui::SameLine();
        ImGui::TextColored(toolkit_color(theme->fg_muted), "%s", agent.description.c_str());
      }
      ImGui::PopID();
    }
    ImGui::EndChild();
  } else {
    ImGui::TextColored(toolkit_color(theme->fg_ghost), "%s", picker.agents.empty() ? "(no agents available)" : "(no match)");
  }
  ImGui::Separator();
  ImGui::TextColored(toolkit_color(theme->fg_muted), "↑↓ nav · ⏎ jack in · esc bail");
  end_modal_window();
  if (keys.enter) take_answer_keys(frame.input);
  // Enter replaces a click made in the same frame; an empty ranking has no entry to take.
  if (keys.enter && !ranked.empty() && !picker.loading) chosen = picker.agents[ranked[picker.selected].first];
  if (chosen) {
    picker.open = false;
    focus_or_open_agent_tab(app, agents::uuid_text(chosen->id), chosen->name);
  }
}

}  // namespace tolvane::app
