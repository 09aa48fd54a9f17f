// The agent picker's refresh and its window.
#include "app/panels/agent_picker.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/commands/later_targets.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"

namespace tolvane::app {

void brammock_agents_refresh(App& app) {
  AgentPickerState& picker = app.agent_picker;
  picker.open = true;
  picker.query.clear();
  picker.selected = 0;
  picker.error.reset();
  picker.loading = true;
  picker.agents.clear();
  ++picker.epoch;
  // One answer at most; capacity 1 so the fetch never waits on the frame.
  picker.reply = std::make_shared<base::Channel<PickerReply>>(1);
  // The agent platform's client is not part of this build yet: no client
  // is configured, so the answer is the not-configured text at once.
  (void)picker.reply->try_send(PickerReply{std::string(picker_not_configured_text)});
}

namespace {

struct PickerKeys {
  bool escape = false, enter = false, down = false, up = false;
};

// The picker's keys of this frame, taken out so no terminal sees them.
PickerKeys take_picker_keys(FrameInput& input) {
  PickerKeys keys;
  bool arrow_down = false, arrow_up = false, ctrl_n = false, ctrl_p = false;
  std::erase_if(input.events, [&](const InputEvent& event) {
    const auto* key = std::get_if<KeyEvent>(&event);
    if (!key || !key->pressed) return false;
    switch (key->key) {
      case Key::Escape: keys.escape = true; return true;
      case Key::Enter: keys.enter = true; return true;
      case Key::ArrowDown: arrow_down = true; return true;
      case Key::ArrowUp: arrow_up = true; return true;
      case Key::N: ctrl_n |= key->modifiers.ctrl; return key->modifiers.ctrl;
      case Key::P: ctrl_p |= key->modifiers.ctrl; return key->modifiers.ctrl;
      default: return false;
    }
  });
  keys.down = arrow_down || ctrl_n;
  keys.up = arrow_up || ctrl_p;
  return keys;
}

}  // namespace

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
  const PickerKeys keys = take_picker_keys(frame.input);
  if (keys.escape) {
    picker.open = false;
    picker.focus = false;
    return;
  }
  const auto ranked = agents::rank_picker_agents(picker.query, picker.agents);
  const ImGuiIO& io = ImGui::GetIO();
  picker.selected = agents::picker_selection(picker.selected, ranked.size(), keys.down && !keys.up, keys.up && !keys.down);

  const ThemeHandle theme = current_theme();
  const ImVec2 screen = io.DisplaySize;
  // The dimmed screen: a layer of its own above the deck and below the picker.
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(screen);
  ImGui::SetNextWindowBgAlpha(0.0f);
  ImGui::Begin("##agent_picker_backdrop", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoInputs);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), screen, IM_COL32(0, 0, 0, 140));
  ImGui::End();
  const ImVec2 size(std::max(std::min(560.0f, screen.x - 24.0f), 240.0f), std::max(std::min(420.0f, screen.y - 100.0f), 160.0f));
  ImGui::SetNextWindowPos(ImVec2(screen.x * 0.5f, 80.0f), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  ImGui::SetNextWindowFocus();
  ImGui::PushStyleColor(ImGuiCol_WindowBg, toolkit_color(theme->bg_modal));
  ImGui::PushStyleColor(ImGuiCol_Border, toolkit_color(theme->cyan));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.5f);
  std::optional<agents::PickerAgent> chosen;
  const bool shown = ImGui::Begin("brammock agents", nullptr,
                                  ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  if (shown) {
    ImGui::Dummy(ImVec2(1.0f, 2.0f));
    ImGui::TextColored(toolkit_color(theme->neon), "// brammock :: jack into an agent");
    ImGui::Dummy(ImVec2(1.0f, 2.0f));
    char buffer[256];
    const std::size_t n = std::min(picker.query.size(), sizeof buffer - 1);
    std::copy_n(picker.query.data(), n, buffer);
    buffer[n] = '\0';
    ImGui::PushID("brammock_picker_query");
    ImGui::PushID(static_cast<int>(picker.epoch));
    ImGui::SetNextItemWidth(-1.0f);
    if (!picker.focus) ImGui::SetKeyboardFocusHere();
    if (ImGui::InputTextWithHint("##query", ">>> filter by name", buffer, sizeof buffer)) picker.query = buffer;
    picker.focus = ImGui::IsItemActive();
    ImGui::PopID();
    ImGui::PopID();
    ImGui::Separator();
    if (picker.loading) {
      ImGui::TextColored(toolkit_color(theme->fg_muted), "· fetching agents…");
    } else if (picker.error) {
      ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(theme->danger));
      ImGui::TextWrapped("✗ %s", picker.error->c_str());
      ImGui::PopStyleColor();
    } else if (!ranked.empty()) {
      ImGui::BeginChild("rows", ImVec2(0.0f, std::max(size.y - 100.0f, 80.0f)));
      for (std::size_t i = 0; i < ranked.size(); ++i) {
        const agents::PickerAgent& agent = picker.agents[ranked[i].first];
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
  }
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  if (keys.enter && !ranked.empty() && !picker.loading)
    chosen = picker.agents[ranked[picker.selected].first];
  if (chosen) {
    picker.open = false;
    picker.focus = false;
    focus_or_open_agent_tab(app, agents::uuid_text(chosen->id), chosen->name);
  }
}

}  // namespace tolvane::app
