// The central panel's window, its margins and fill, and the active tile.
#include "app/central_panel.hpp"

#include "app/app.hpp"
#include "app/look.hpp"
#include "app/tab_body.hpp"
#include "tab_tick.hpp"
#include "theme.hpp"

#include <imgui.h>

#include <cmath>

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
  // The fill is painted around the tile only, not under it: with a software
  // renderer every pixel painted twice costs time in every frame.
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav |
                                     ImGuiWindowFlags_NoBackground;
  ImGui::Begin("##central", nullptr, flags);
  ImGui::PopStyleVar(3);

  bool interactive = !app.command_bar_focused;
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImVec2 room = ImGui::GetContentRegionAvail();
  Rect area{at.x, at.y, std::max(room.x, 1.0f), std::max(room.y, 1.0f)};
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImU32 fill = ImGui::GetColorU32(toolkit_color(theme->bg_deep));
  ImVec2 panel_min = viewport->WorkPos;
  ImVec2 panel_max(panel_min.x + viewport->WorkSize.x, panel_min.y + viewport->WorkSize.y);
  bool tile_drawn = app.active < app.tabs.size() && app.tabs[app.active].shell();
  painter->PushClipRect(panel_min, panel_max, false);  // the margins lie outside the content's clip
  if (tile_drawn) {
    ImVec2 tile_min(std::round(area.x), std::round(area.y));
    ImVec2 tile_max(tile_min.x + area.width, tile_min.y + area.height);
    painter->AddRectFilled(panel_min, ImVec2(panel_max.x, tile_min.y), fill);
    painter->AddRectFilled(ImVec2(panel_min.x, tile_max.y), panel_max, fill);
    painter->AddRectFilled(ImVec2(panel_min.x, tile_min.y), ImVec2(tile_min.x, tile_max.y), fill);
    painter->AddRectFilled(ImVec2(tile_max.x, tile_min.y), ImVec2(panel_max.x, tile_max.y), fill);
  } else {
    painter->AddRectFilled(panel_min, panel_max, fill);
  }
  painter->PopClipRect();
  for (size_t i = 0; i < app.tabs.size(); ++i) {
    Tab& tab = app.tabs[i];
    if (i == app.active) {
      bool focused = interactive && app.focused;
      tab.focused = focused;
      tab_body_ui(tab, frame, area, focused);
    } else {
      tab_tick(tab);
    }
  }
  ImGui::End();
}

}  // namespace tolvane::app
