// The central panel's window, its margins and fill, and the active tile.
#include "app/central_panel.hpp"

#include "app/app.hpp"
#include "app/look.hpp"
#include "app/terminal_view.hpp"
#include "tab_tick.hpp"
#include "theme.hpp"

#include <imgui.h>

namespace tolvane::app {
namespace {

// The panel's inner margin, left/right and top/bottom, in points.
constexpr float margin_x = 14.0f;
constexpr float margin_y = 12.0f;

}  // namespace

void central_panel(App& app, Frame& frame) {
  ThemeHandle theme = current_theme();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin_x, margin_y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, toolkit_color(theme->bg_deep));
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav;
  ImGui::Begin("##central", nullptr, flags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);

  bool interactive = !app.command_bar_focused;
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImVec2 room = ImGui::GetContentRegionAvail();
  Rect area{at.x, at.y, std::max(room.x, 1.0f), std::max(room.y, 1.0f)};
  for (size_t i = 0; i < app.tabs.size(); ++i) {
    Tab& tab = app.tabs[i];
    if (i == app.active && tab.shell()) {
      bool focused = interactive && app.focused;
      tab.focused = focused;
      terminal_view(tab, frame, area, focused);
    } else {
      tab_tick(tab);
    }
  }
  ImGui::End();
}

}  // namespace tolvane::app
