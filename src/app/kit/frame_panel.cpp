// The shared set-up of the frame's fixed panels.
#include "app/kit/frame_panel.hpp"

#include "app/window/look.hpp"

namespace tolvane::app {

// Opens a fixed panel by forcing position and size on every call and lending ImGui the padding,
// square corners and background just for Begin; the window stays open for the caller to fill and
// end.
void begin_frame_panel(const char* id, ImVec2 pos, ImVec2 size, ImVec2 padding, Color background,
                       ImGuiWindowFlags extra) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, toolkit_color(background));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                 ImGuiWindowFlags_NoNav | extra;
  ImGui::Begin(id, nullptr, flags);
  // Begin has already taken these values for this window. Popping them now, not after End, keeps
  // popups and child windows opened inside the panel from inheriting them; the 3 must match the
  // style variables pushed above.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
}

}  // namespace tolvane::app
