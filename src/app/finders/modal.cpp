// The modal window frame, the list keys and the query field.
#include "app/finders/modal.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace tolvane::app {
namespace {

// Draws the frame that pop-ups share and reads the keys that drive them. A caller puts its content
// between begin_modal_window and end_modal_window, and the second undoes the style pushes that the
// first leaves in place. list_keys only looks at the input while take_answer_keys removes events
// from it, so the reading has to come first.
constexpr ImGuiWindowFlags still_window = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav;

}  // namespace

ModalSize modal_size(float screen_width, float screen_height, float width, float height_cap) {
  float w = std::min(width, screen_width - 24.0f);
  float h = std::min({screen_height - 100.0f, height_cap, screen_height - 24.0f});
  // The floor is applied last and wins over the screen: a 200 × 200 screen gives 176 × 100 before
  // it and 240 × 160 after it.
  return {std::max(w, 240.0f), std::max(h, 160.0f)};
}

void begin_modal_window(const ModalLook& look) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  if (look.backdrop) {
    // A layer of its own above the panels and below the window; raised
    // without taking the focus, which would drop a press under way.
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::SetNextWindowBgAlpha(0.0f);
    // Built from the window's id, so each modal has a veil window of its own.
    const std::string veil = std::string("##veil-") + look.id;
    ImGui::Begin(veil.c_str(), nullptr, still_window | ImGuiWindowFlags_NoInputs);
    // The veil is raised first and the modal after it, which leaves the modal on top; the other
    // order would dim the modal too.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImGui::GetWindowDrawList()->AddRectFilled(
        viewport->Pos, ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y),
        IM_COL32(0, 0, 0, 140));
    ImGui::End();
  }
  ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + look.top_offset),
                          ImGuiCond_Always, ImVec2(0.5f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(look.size.width, look.size.height));
  // These two colours and the one variable stay pushed until end_modal_window, whose pop counts
  // must match.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, toolkit_color(current_theme()->bg_modal));
  ImGui::PushStyleColor(ImGuiCol_Border, toolkit_color(look.stroke));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.5f);
  ImGui::Begin(look.id, nullptr, still_window);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  // Child windows count as focused, so the focus is not pulled out of a child back to the parent
  // on the next frame.
  if (!ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) ImGui::SetWindowFocus();
}

void end_modal_window() {
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
}

ListKeys list_keys(const FrameInput& input) {
  ListKeys keys;
  for (const InputEvent& event : input.events) {
    const auto* key = std::get_if<KeyEvent>(&event);
    if (!key || !key->pressed) continue;
    const bool ctrl = key->modifiers.ctrl || key->modifiers.command;
    // Results gather over all events, so a press followed by its release in the same frame still
    // counts. Command serves as Ctrl here.
    keys.down |= key->key == Key::ArrowDown || (ctrl && key->key == Key::N);
    keys.up |= key->key == Key::ArrowUp || (ctrl && key->key == Key::P);
    keys.enter |= key->key == Key::Enter;
    keys.escape |= key->key == Key::Escape;
  }
  return keys;
}

void take_answer_keys(FrameInput& input) {
  // Whether the key is pressed is not tested, so releases go along with presses.
  std::erase_if(input.events, [](const InputEvent& event) {
    const auto* key = std::get_if<KeyEvent>(&event);
    return key && (key->key == Key::Enter || key->key == Key::Escape);
  });
}

void query_field(std::string_view salt, std::uint64_t generation, std::string& query, std::string_view hint, Color ink) {
  ImGui::PushID(std::string(salt).c_str());
  // A new generation changes the field's ImGui identity, so cursor, selection and undo state from
  // the last opening are not carried over.
  ImGui::PushID(static_cast<int>(generation));
  ImGui::PushFont(mono_font());
  // Scales whatever size the font was loaded at to 16 points: a 20-point font gets 0.8. The lower
  // bound of 1 avoids a division by zero.
  ImGui::SetWindowFontScale(16.0f / std::max(mono_font()->FontSize, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(ink));
  ImGui::SetNextItemWidth(-1.0f);
  // Acts on the next item, so it must stay ahead of the input field. It waits while any item is
  // active, so a press held elsewhere is not cut off.
  if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  ImGui::InputTextWithHint("##query", std::string(hint).c_str(), &query);
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
  ImGui::PopID();
  ImGui::PopID();
}

}  // namespace tolvane::app
