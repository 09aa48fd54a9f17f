// The note, heading and bullet rows.
#include "app/kit/note_rows.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"
#include "vesk/host_verbs.hpp"

#include <imgui.h>

namespace tolvane::app {

// Builds each row from mono_label and hint_button calls, with SameLine before every later piece so
// that the toolkit does not move to a new line. Only the note's message passes through
// note_message_text; a heading, its note and a bullet's text go to mono_label as they come.
std::string note_message_text(std::string_view message) { return safe_label_text(message, note_message_limit); }

std::string section_heading_text(std::string_view title) { return "// " + std::string(title); }

bool note_with_button(std::string_view message, std::string_view button) {
  mono_label(note_message_text(message), 12.0f, current_theme()->fg_muted);
  ImGui::SameLine();
  return hint_button(button, "", 12.0f, std::nullopt).clicked;
}

void section_heading(std::string_view title, std::optional<std::string_view> note) {
  const ThemeHandle theme = current_theme();
  mono_label(section_heading_text(title), ImGui::GetFontSize(), theme->fg_ghost);
  if (!note) return;
  ImGui::SameLine();
  mono_label(*note, 11.0f, theme->fg_ghost);
}

void bullet_line(std::string_view line, Color color) {
  // The spacer has no height; it only moves the bullet right.
  ImGui::Dummy(ImVec2(8.0f, 0.0f));
  ImGui::SameLine();
  mono_label("·", 12.0f, color);
  ImGui::SameLine();
  mono_label(line, 12.0f, color);
}

}  // namespace tolvane::app
