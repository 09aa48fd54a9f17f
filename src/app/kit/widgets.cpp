// The shared small widgets, drawn with the toolkit in the current theme.
#include "app/kit/widgets.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/window/look.hpp"
#include "app/window/zoom.hpp"
#include "config/theme.hpp"
#include "input/keys.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <cfloat>

namespace tolvane::app {
namespace {

// The menu is never narrower than this, so its entries do not jump with
// the longest label.
constexpr float menu_min_width = 140.0f;

// Pushes the body font scaled to `size` points for the next widget; the
// returned scale is restored by `pop_sized_font`.
float push_sized_font(float size) {
  ImFont* font = font_for(TextStyle::Button);
  float old_scale = font->Scale;
  if (font->FontSize > 0.0f && size > 0.0f) font->Scale = size / font->FontSize;
  ImGui::PushFont(font);
  return old_scale;
}

// The scale goes back first: popping recomputes the current text size from
// the font below, which is often this same font.
void pop_sized_font(float old_scale) {
  ImGui::GetFont()->Scale = old_scale;
  ImGui::PopFont();
}

void hover_hint(std::string_view hint) {
  if (hint.empty() || !ImGui::IsItemHovered()) return;
  std::string text = chord_label(hint);
  ImGui::SetTooltip("%s", text.c_str());
}

}  // namespace

void terminal_context_menu(bool has_selection, TerminalMenuRequests& requests) {
  ImGui::Dummy(ImVec2(menu_min_width, 0.0f));
  bool chosen = false;
  if (ImGui::MenuItem("Copy", nullptr, false, has_selection)) {
    requests.copy = true;
    chosen = true;
  }
  if (ImGui::MenuItem("Paste") && !chosen) {
    requests.paste = true;
    chosen = true;
  }
  ImGui::Separator();
  if (ImGui::MenuItem("Select all") && !chosen) requests.select_all = true;
}

ButtonResponse hint_button(std::string_view label, std::string_view hint, float text_size,
                           std::optional<std::pair<float, float>> min_size, bool enabled) {
  float zoom = ui_zoom();
  std::string text = chord_label(label);
  float old_scale = push_sized_font(text_size * zoom);
  ImFont* font = ImGui::GetFont();
  float font_size = ImGui::GetFontSize();
  ImVec2 natural = ImGui::CalcTextSize(text.c_str(), nullptr, true);
  // The margin of 16 × 8 stays as written; only the minimum follows the zoom.
  ImVec2 size(natural.x + 16.0f, natural.y + 8.0f);
  if (min_size) {
    size.x = std::max(size.x, min_size->first * zoom);
    size.y = std::max(size.y, min_size->second * zoom);
  }

  ImVec2 min = ImGui::GetCursorScreenPos();
  ImVec2 max(min.x + size.x, min.y + size.y);
  ImGui::PushID(text.c_str());
  if (!enabled) ImGui::BeginDisabled();
  ButtonResponse response;
  response.clicked = ImGui::InvisibleButton("##hint", size) && enabled;
  bool held = enabled && ImGui::IsItemActive();
  if (!enabled) ImGui::EndDisabled();
  response.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  ImGui::PopID();

  // Colours straight from the theme's accent, not the toolkit's button
  // colours: a hint button is text until the pointer is on it.
  Color neon = current_theme()->neon;
  Color label_color = neon;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->PushClipRect(min, max, true);
  if (enabled && (response.hovered || held)) {
    Color straight = neon.to_unmultiplied();
    painter->AddRectFilled(min, max, IM_COL32(straight.red, straight.green, straight.blue, held ? 90 : 50), 5.0f);
    painter->AddRect(min, max, ImGui::ColorConvertFloat4ToU32(toolkit_color(neon.scaled(0.75f))), 5.0f, 0, 1.0f);
    label_color = neon.lightened(0.35f);
  } else if (!enabled) {
    label_color = neon.scaled(0.35f);
  }
  ImVec2 at(min.x + (size.x - natural.x) * 0.5f, min.y + (size.y - natural.y) * 0.5f);
  painter->AddText(font, font_size, at, ImGui::ColorConvertFloat4ToU32(toolkit_color(label_color)), text.c_str());
  painter->PopClipRect();
  pop_sized_font(old_scale);

  response.x = min.x;
  response.y = min.y;
  response.width = size.x;
  response.height = size.y;
  if (!hint.empty() && response.hovered) {
    std::string tip = chord_label(hint);
    ImGui::SetTooltip("%s", tip.c_str());
  }
  return response;
}

bool hint_button_clicked(std::string_view label, std::string_view hint) {
  // The toolkit reports keyboard and gamepad activation as a click too.
  return hint_button(label, hint, 12.0f, std::pair{64.0f, 22.0f}).clicked;
}

bool toggle_label_button(bool on, std::string_view label, std::string_view hint) {
  ThemeHandle theme = current_theme();
  std::string text(label);
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(on ? theme->neon : theme->fg_muted));
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  bool clicked = ImGui::Button(text.c_str());
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  hover_hint(hint);
  return clicked;
}

float text_width(ImFont* font, float size, std::string_view text) {
  if (!font || text.empty()) return 0.0f;
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

std::string fit_ellipsis(ImFont* font, float size, std::string_view text, float width) {
  if (width <= 0.0f) return {};
  return fit_hud_title(text, width, [&](std::string_view t) { return text_width(font, size, t); }).value_or("");
}

std::string spend_summary_label(const BudgetReading& reading) {
  std::string rate = reading.hourly_budget != 0
                         ? fmt::format("{}/{}·hr", reading.calls_last_hour, reading.hourly_budget)
                         : fmt::format("{}·hr", reading.calls_last_hour);
  std::string money = reading.daily_budget > 0.0
                          ? fmt::format("${:.2f}/${:.2f}", reading.spent_today, reading.daily_budget)
                          : fmt::format("${:.2f}", reading.spent_today);
  return fmt::format("{} · {}", rate, money);
}

}  // namespace tolvane::app
