// The command bar's strip, its header line and its terminal.
#include "app/terminal/command_bar.hpp"

#include "app/kit/frame_panel.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/terminal/terminal_view.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"

#include <imgui.h>

#include <algorithm>

namespace tolvane::app {

// Docks one shell along the bottom of the main viewport and runs its terminal view there. Height
// depends on text size alone: 14 gives 8 × 14 + 36 = 148. The reservation test gates the panel, so
// a hidden bar neither draws nor pumps its shell's output through terminal_view.
float command_bar_height(float row_height) { return 8.0f * row_height + 36.0f; }

bool command_bar_reserved(const App& app) { return app.command_bar_shown && app.command_bar_tab.has_value(); }

float command_bar_panel(App& app, Frame& frame, bool keys_allowed, float right_reserved, float left_reserved) {
  if (!command_bar_reserved(app)) return 0.0f;
  ThemeHandle theme = current_theme();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float height = command_bar_height(app.font_size);
  const float width = std::max(viewport->WorkSize.x - right_reserved - left_reserved, 1.0f);
  const ImVec2 at(viewport->WorkPos.x + left_reserved, viewport->WorkPos.y + viewport->WorkSize.y - height);
  begin_frame_panel("##command_bar", at, ImVec2(width, height), ImVec2(14.0f, 10.0f), theme->bg_bar,
                    ImGuiWindowFlags_NoScrollWithMouse);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // The separator line along the strip's top edge.
  painter->AddLine(at, ImVec2(at.x + width, at.y), paint(theme->border_idle), 1.0f);

  // While keys_allowed is false, command_bar_focused stays set, so the label below keeps its
  // focused colour and typing resumes afterwards.
  const bool keys = keys_allowed && app.command_bar_focused;
  ImVec2 origin = ImGui::GetCursorScreenPos();
  ImVec2 room = ImGui::GetContentRegionAvail();
  painter->AddText(mono_font(), 10.0f, origin, paint(app.command_bar_focused ? theme->neon : theme->fg_ghost),
                   "// command bar");
  // The label takes the top 14 points; the floor of 1 keeps the area positive.
  Rect area{origin.x, origin.y + 14.0f, std::max(room.x, 1.0f), std::max(room.y - 14.0f, 1.0f)};
  // The early return above ensures a tab exists here.
  Tab& tab = *app.command_bar_tab;
  tab.focused = keys;
  TerminalViewResponse response = terminal_view(tab, frame, area, keys);
  // Keys were settled before this click, so typing reaches the shell from the next frame.
  if (response.clicked) app.command_bar_focused = true;
  ImGui::End();
  return height;
}

}  // namespace tolvane::app
