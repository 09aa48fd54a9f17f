// The shared drawing helpers.
#include "app/kit/ui_kit.hpp"

#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"

#include <base/utf8.hpp>

#include <imgui.h>

#include <algorithm>
#include <cfloat>

namespace tolvane::app {

unsigned paint(Color color) { return ImGui::ColorConvertFloat4ToU32(toolkit_color(color)); }

ImFont* mono_font() {
  ImFont* font = font_for(TextStyle::Monospace);
  return font ? font : ImGui::GetFont();
}

// The window scale is the wanted size over the font's own, so 12 points from an 18-point font
// gives about 0.67; the floor of 1 keeps a zero font size from dividing. The window's scale is 1
// afterwards, whatever the caller had set.
void mono_label(std::string_view text, float size, Color ink) {
  ImFont* font = mono_font();
  ImGui::PushFont(font);
  ImGui::SetWindowFontScale(size / std::max(font->FontSize, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(ink));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
}

void status_dot(ImDrawList* painter, ImVec2 c, Color color, bool halo) {
  // The halo goes first because later shapes cover earlier ones; it reaches 9 units from the
  // centre, the dot 4.5.
  if (halo)
    painter->AddRectFilled(ImVec2(c.x - 9.0f, c.y - 9.0f), ImVec2(c.x + 9.0f, c.y + 9.0f), paint(color.scaled(0.22f)), 4.0f);
  painter->AddRectFilled(ImVec2(c.x - 4.5f, c.y - 4.5f), ImVec2(c.x + 4.5f, c.y + 4.5f), paint(color), 2.0f);
}

HudGeometry hud_geometry(float width, float height, bool active) {
  HudGeometry g;
  float s = std::min(width, height);
  // Cut and arm follow the shorter side within limits: a 300 × 160 tile gets a cut of 12.8 and an
  // arm of 19.2.
  g.cut = std::clamp(s * 0.08f, 8.0f, 22.0f);
  g.arm = std::clamp(s * 0.12f, 10.0f, 26.0f);
  g.thin = active ? 1.4f : 1.0f;
  g.thick = active ? 2.0f : 1.4f;
  g.grips = active && height >= 80.0f;
  // Grows with the height up to a cap of 14, reached from about 133 units on.
  g.grip_gap = std::min(height * 0.18f, 24.0f) / 3.0f + 6.0f;
  return g;
}

std::optional<std::string> fit_hud_title(std::string_view title, float free_width,
                                         const std::function<float(std::string_view)>& measure) {
  if (measure(title) <= free_width) return std::string(title);
  constexpr std::string_view ellipsis = "…";
  if (measure(ellipsis) > free_width) return std::nullopt;
  // Bisection keeps `lo` as a count known to fit with the ellipsis; 0 qualifies through the check
  // above. If 4 of 10 characters fit, it tries 5, 2, 3, 4 and stops with `lo` at 4. Counting
  // characters rather than bytes keeps a cut from splitting a UTF-8 sequence.
  std::size_t lo = 0, hi = ::base::utf8_length(title);
  while (lo + 1 < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    std::string candidate(::base::utf8_prefix(title, mid));
    candidate += ellipsis;
    if (measure(candidate) <= free_width) lo = mid;
    else hi = mid;
  }
  std::string out(::base::utf8_prefix(title, lo));
  out += ellipsis;
  return out;
}

void hud_box(ImDrawList* painter, ImVec2 min, ImVec2 max, const HudStyle& style,
             std::optional<std::string_view> title) {
  const float x0 = min.x, y0 = min.y, x1 = max.x, y1 = max.y;
  const float w = x1 - x0, h = y1 - y0;
  const HudGeometry g = hud_geometry(w, h, style.active);
  const float cut = g.cut, arm = g.arm;

  const unsigned line = paint(style.line);
  // Clockwise from the left edge; only the top-left and bottom-right corners are cut, and the
  // modulo below closes the loop.
  const ImVec2 outline[] = {{x0, y0 + cut}, {x0 + cut, y0}, {x1, y0}, {x1, y1 - cut}, {x1 - cut, y1}, {x0, y1}};
  for (int i = 0; i < 6; ++i) painter->AddLine(outline[i], outline[(i + 1) % 6], line, g.thin);

  const unsigned accent = paint(style.accent);
  auto segment = [&](ImVec2 a, ImVec2 b) { painter->AddLine(a, b, accent, g.thick); };
  // Two arms per corner; at a cut corner they start where the slanted line ends.
  segment({x0 + cut, y0}, {x0 + cut + arm, y0});
  segment({x0, y0 + cut}, {x0, y0 + cut + arm});
  segment({x1 - arm, y0}, {x1, y0});
  segment({x1, y0}, {x1, y0 + arm});
  segment({x0, y1 - arm}, {x0, y1});
  segment({x0, y1}, {x0 + arm, y1});
  segment({x1 - cut, y1}, {x1 - cut - arm, y1});
  segment({x1, y1 - cut}, {x1, y1 - cut - arm});

  if (g.grips) {
    const unsigned tick = paint(style.accent.scaled(0.55f));
    const float mid = (y0 + y1) * 0.5f;
    for (int i = -1; i <= 1; ++i) {
      float y = mid + static_cast<float>(i) * g.grip_gap;
      painter->AddLine({x1 - 1.0f, y}, {x1 - 1.0f - arm / 2.0f, y}, tick, 1.0f);
    }
  }

  // Room for an arm and 6 units is kept at both ends: 300 wide with an arm of 19.2 leaves 249.6.
  const float free_width = w - 2.0f * (arm + 6.0f);
  if (!title || free_width <= 0.0f) return;
  ImFont* font = mono_font();
  constexpr float title_size = 10.0f;
  auto shown = fit_hud_title(*title, free_width, [&](std::string_view t) { return text_width(font, title_size, t); });
  if (!shown) return;
  ImVec2 size = font->CalcTextSizeA(title_size, FLT_MAX, 0.0f, shown->c_str());
  // Painted after the lines, so the strip blanks the outline and the part of the accent arm behind
  // the title, which sits centred on the top edge.
  painter->AddRectFilled({x0 + arm - 4.0f, y0 - size.y / 2.0f}, {x0 + arm + size.x + 4.0f, y0 + size.y / 2.0f},
                         paint(current_theme()->bg_deep), 0.0f);
  painter->AddText(font, title_size, {x0 + arm, y0 - size.y / 2.0f}, paint(style.title), shown->c_str());
}

}  // namespace tolvane::app
