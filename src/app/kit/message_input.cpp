// The message field. The toolkit keeps keys as up and down states, so an
// Enter press that sends is taken out by marking the key up for this
// frame: the editor then never sees it, and a key held down comes back as
// a new press with the window system's next repeat.
#include "app/kit/message_input.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"
#include "input/message_field.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace tolvane::app {
namespace {

constexpr float max_height = 170.0f;
constexpr float text_size = 14.0f;

int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

// Takes this frame's presses of Enter (and keypad Enter) that ask to send
// out of the toolkit's input; true when there was one.
bool take_send_presses() {
  ImGuiIO& io = ImGui::GetIO();
  bool taken = false;
  for (ImGuiKey named : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter}) {
    int key = io.KeyMap[named];
    if (key < 0 || key >= IM_ARRAYSIZE(io.KeysDown) || !ImGui::IsKeyPressed(key, true)) continue;
    KeyEvent press{Key::Enter, std::nullopt, true, false, Modifiers{.alt = io.KeyAlt, .ctrl = io.KeyCtrl, .shift = io.KeyShift}};
    if (!is_send_press(press)) continue;
    io.KeysDown[key] = false;
    io.KeysDownDuration[key] = -1.0f;
    taken = true;
  }
  return taken;
}

void sync_editor(ImGuiInputTextState& state, const std::string& text) {
  std::string shown(static_cast<std::size_t>(state.CurLenW) * 4 + 1, '\0');
  int length = state.TextW.Size > 0 ? ImTextStrToUtf8(shown.data(), static_cast<int>(shown.size()), state.TextW.Data,
                                                      state.TextW.Data + state.CurLenW)
                                    : 0;
  shown.resize(static_cast<std::size_t>(length));
  if (shown == text) return;
  state.TextW.resize(static_cast<int>(text.size()) + 1);
  const char* remaining = nullptr;
  state.CurLenW = ImTextStrFromUtf8(state.TextW.Data, state.TextW.Size, text.data(), text.data() + text.size(), &remaining);
  state.CurLenA = static_cast<int>(text.size());
  state.TextA.resize(static_cast<int>(text.size()) + 1);
  std::copy(text.begin(), text.end(), state.TextA.Data);
  state.TextA[static_cast<int>(text.size())] = '\0';
  state.TextAIsValid = true;
  state.Stb.cursor = state.CurLenW;
  state.ClearSelection();
  // Undo steps of the old text would point into text that is gone.
  state.Stb.undostate.undo_point = 0;
  state.Stb.undostate.undo_char_point = 0;
  state.Stb.undostate.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
  state.Stb.undostate.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
}

}  // namespace

MessageInputResult message_input(std::string_view widget_id, std::string& text, std::string_view hint, bool enabled,
                                 bool take_focus) {
  MessageInputResult result;
  const std::string id(widget_id);
  const std::string hint_text(hint);

  // 3. A frameless look for this field only.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(current_theme()->fg_bright));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4.0f, 2.0f));

  // 4. The scroll area shrinks to its content, up to 170 points.
  ImFont* font = mono_font();
  const float scale = text_size / font->FontSize;
  const float line_height = text_size;
  const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  const float editor_height = static_cast<float>(lines) * line_height + 2.0f * 2.0f;
  const float area_height = std::min(editor_height, max_height);
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::PushID(id.c_str());
  ImGui::BeginChild("##scroll", ImVec2(width, area_height), false, ImGuiWindowFlags_None);
  ImGui::PushFont(font);
  ImGui::SetWindowFontScale(scale);

  // 1–2. Whether the editor holds the focus, and the presses it must not see.
  const char* editor_label = "##message";
  const ImGuiID editor_id = ImGui::GetID(editor_label);
  const bool focused_before = ImGui::GetActiveID() == editor_id;
  const bool send_pressed = focused_before && take_send_presses();
  if (focused_before) {
    // While focused the editor edits its own copy of the text. When the
    // caller changed the text (cleared it after sending), the copy takes the
    // caller's text with the cursor at its end, keeping the focus so that
    // nothing typed next is lost.
    if (ImGuiInputTextState* state = ImGui::GetInputTextState(editor_id)) sync_editor(*state, text);
  }

  // 5. The editor, one row per line of text.
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_Multiline;
  flags |= ImGuiInputTextFlags_CallbackResize;
  if (!enabled) flags |= ImGuiInputTextFlags_ReadOnly;
  if (text.capacity() < text.size() + 1) text.reserve(text.size() + 1);
  if (take_focus) ImGui::SetKeyboardFocusHere();
  const float scroll_max_before = ImGui::GetScrollMaxY();
  const bool at_bottom = ImGui::GetScrollY() >= scroll_max_before - 0.5f;
  result.changed = ImGui::InputTextEx(editor_label, hint_text.c_str(), text.data(),
                                      static_cast<int>(text.capacity()) + 1, ImVec2(width, editor_height), flags,
                                      grow_string, &text);
  result.hovered = ImGui::IsItemHovered();
  // Stays at the bottom while the text grows.
  if (result.changed && at_bottom) ImGui::SetScrollHereY(1.0f);

  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
  ImGui::EndChild();
  ImGui::PopID();

  // 6. The look goes back for the widgets after this one.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(6);

  // 7–8.
  result.submitted = message_submitted(send_pressed, enabled, text);
  result.focused = ImGui::GetActiveID() == editor_id;
  return result;
}

}  // namespace tolvane::app
