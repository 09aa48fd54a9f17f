// The side panels' width, fold grip and fold button.
#include "app/kit/side_panel.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "config/theme.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace tolvane::app {

// Turns pointer input into a panel width and a fold decision. While a drag lasts, follow_fold_grip
// keeps the live width, which side_panel_width prefers over both the setting and the folded width.
// On release, fold_release picks the outcome; draw_fold_grip only reads the drag state and reports
// a double click by itself. The setting and the collapsed flag are never written here: outcomes
// are returned to the caller.
float side_panel_width(bool collapsed, float setting, std::optional<float> live, float free_width) {
  float w = collapsed ? panel_folded_width : setting;
  if (live) w = *live;
  if (!std::isfinite(w)) w = panel_folded_width;
  const float room = std::isfinite(free_width) ? free_width - 260.0f : 0.0f;
  // The minimum of 50 wins over the free width: 700 free leaves room for 440, so a setting of 500
  // gives 440, but 280 free leaves 20 and still gives 50.
  return std::min(std::min(900.0f, std::max(50.0f, w)), std::max(room, 50.0f));
}

FoldOutcome fold_release(std::optional<float> live, bool collapsed, float setting) {
  if (!live || !std::isfinite(*live)) return {};
  // Tested on the raw width, before the clamp: a release at 100 would otherwise become 120 and
  // never fold. A release at 115 does not fold and gives 120.
  if (*live < panel_rail_below) return collapsed ? FoldOutcome{} : FoldOutcome{FoldOutcome::Kind::Fold, 0.0f};
  const float w = std::clamp(*live, 120.0f, 900.0f);
  if (collapsed) return {FoldOutcome::Kind::Unfold, w};
  if (std::abs(w - setting) >= 0.5f) return {FoldOutcome::Kind::Resize, w};
  return {};
}

FoldOutcome follow_fold_grip(const FrameInput& input, FoldGrip grip, const GripPlace& place, bool collapsed,
                             float setting) {
  auto distance = [&](float x) {
    // For a right-hand panel with its outer edge at 1200, a pointer at 900 gives 300. The lower
    // bound is 50, not 120, so that a drag can get below the fold threshold.
    return std::clamp(place.right_side ? place.outer_edge - x : x - place.outer_edge, 50.0f, 900.0f);
  };
  FoldOutcome outcome;
  for (const InputEvent& event : input.events) {
    if (const auto* moved = std::get_if<PointerMovedEvent>(&event)) {
      if (grip.dragging) grip.live_width = distance(moved->x);
    } else if (const auto* button = std::get_if<PointerButtonEvent>(&event)) {
      if (button->button != PointerButton::Primary) continue;
      if (button->pressed && !grip.dragging && button->x >= place.x0 && button->x < place.x1 &&
          button->y >= place.top && button->y < place.bottom) {
        grip.dragging = true;
        grip.live_width = distance(button->x);
      } else if (!button->pressed && grip.dragging) {
        grip.dragging = false;
        grip.live_width.reset();
        // Uses the release's own position, since the pointer may have moved after the last move
        // event. The release counts wherever it lands, inside the strip or not.
        outcome = fold_release(distance(button->x), collapsed, setting);
      }
    }
  }
  return outcome;
}

FoldOutcome draw_fold_grip(const char* id, bool dragging, std::optional<float> live, bool collapsed, float setting,
                           const ImVec2& min, const ImVec2& max, float edge_x, const ImVec2& panel_min,
                           const ImVec2& panel_max) {
  const ThemeHandle theme = current_theme();
  // Passing false replaces the current clip rectangle instead of intersecting with it, so the
  // whole strip can be hovered even where it reaches past that rectangle.
  ImGui::PushClipRect(min, max, false);
  ImGui::SetCursorScreenPos(min);
  ImGui::PushID(id);
  // The toolkit asserts on an invisible button with a zero side, hence the minimum of 1.
  ImGui::InvisibleButton("##grip", ImVec2(std::max(max.x - min.x, 1.0f), std::max(max.y - min.y, 1.0f)));
  ImGui::PopID();
  ImGui::PopClipRect();
  const bool hovered = ImGui::IsItemHovered();
  if (dragging || hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  ImDrawList* painter = ImGui::GetForegroundDrawList();
  const Color line = dragging ? theme->neon : hovered ? theme->neon.scaled(0.8f) : theme->border_idle;
  painter->AddLine(ImVec2(edge_x, min.y), ImVec2(edge_x, max.y), paint(line), dragging ? 2.0f : 1.0f);
  if (dragging && live && *live < panel_rail_below && !collapsed) {
    const std::string_view hint = "release to fold";
    ImFont* font = mono_font();
    const float w = text_width(font, 10.0f, hint);
    const ImVec2 centre((panel_min.x + panel_max.x) * 0.5f, (panel_min.y + panel_max.y) * 0.5f);
    painter->AddText(font, 10.0f, ImVec2(centre.x - w * 0.5f, centre.y - 5.0f), paint(theme->neon.lightened(0.35f)),
                     hint.data(), hint.data() + hint.size());
  }
  if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    if (collapsed) return {FoldOutcome::Kind::Unfold, std::clamp(setting, 120.0f, 900.0f)};
    return {FoldOutcome::Kind::Fold, 0.0f};
  }
  return {};
}

FoldButtonFace fold_button_face(bool right_side, bool folded, std::string_view panel_name) {
  const std::string name(panel_name);
  if (folded) return {right_side ? "«" : "»", "open the " + name + " · or drag its edge"};
  return {right_side ? "»" : "«", "fold the " + name + " down to a rail · or drag its edge narrow"};
}

bool panel_fold_button(bool right_side, bool folded, std::string_view panel_name) {
  const FoldButtonFace face = fold_button_face(right_side, folded, panel_name);
  return hint_button(face.glyph, face.hint, 12.0f, std::pair{22.0f, 20.0f}).clicked;
}

}  // namespace tolvane::app
