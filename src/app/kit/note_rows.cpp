// The note, heading and bullet rows.
#include "app/kit/note_rows.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"
#include "vesk/host_verbs.hpp"

#include <imgui.h>

#include <algorithm>

namespace tolvane::app {
namespace {

void text(std::string_view line, float size, Color color) {
  ImFont* font = mono_font();
  ImGui::PushFont(font);
  ImGui::SetWindowFontScale(size / std::max(font->FontSize, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(color));
  ImGui::TextUnformatted(line.data(), line.data() + line.size());
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
}

}  // namespace

std::string note_message_text(std::string_view message) { return safe_label_text(message, note_message_limit); }

std::string section_heading_text(std::string_view title) { return "// " + std::string(title); }

bool note_with_button(std::string_view message, std::string_view button) {
  text(note_message_text(message), 12.0f, current_theme()->fg_muted);
  ImGui::SameLine();
  return hint_button(button, "", 12.0f, std::nullopt).clicked;
}

void section_heading(std::string_view title, std::optional<std::string_view> note) {
  const ThemeHandle theme = current_theme();
  text(section_heading_text(title), ImGui::GetFontSize(), theme->fg_ghost);
  if (!note) return;
  ImGui::SameLine();
  text(*note, 11.0f, theme->fg_ghost);
}

void bullet_line(std::string_view line, Color color) {
  ImGui::Dummy(ImVec2(8.0f, 0.0f));
  ImGui::SameLine();
  text("·", 12.0f, color);
  ImGui::SameLine();
  text(line, 12.0f, color);
}

}  // namespace tolvane::app
