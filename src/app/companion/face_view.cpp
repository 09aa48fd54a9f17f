// Drawing the companion's face, its status rows and the explanation box.
#include "app/companion/face_view.hpp"

#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"
#include "daemon/actions.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvane::app {
namespace {

// Paints the companion's face square, its status rows and the frame around a proposal's
// explanation, using immediate-mode ImGui calls at the current cursor. Nothing is kept here
// between frames: colours come from the current theme on every call, so a theme switch shows the
// next time a piece is drawn. The face panel and the status rows read a status snapshot and the
// companion's handle, and pass the delays they get back to the frame as repaint requests.
Color tone_color(const Theme& theme, daemon::StatusTone tone) {
  switch (tone) {
    case daemon::StatusTone::Amber: return theme.amber;
    case daemon::StatusTone::Cyan: return theme.cyan;
    case daemon::StatusTone::Bright: return theme.fg_bright;
    case daemon::StatusTone::Muted: return theme.fg_muted;
  }
  // Reached only by a tone not listed above, which is then drawn muted.
  return theme.fg_muted;
}

// Measures the text unwrapped and steps back half its extent: text 40 wide centred on x = 100
// starts at x = 80. Begin and end pointers are passed because a string_view need not end in a
// null.
void centred_text(ImDrawList* painter, ImVec2 centre, float size, Color color, std::string_view text) {
  ImFont* font = mono_font();
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  painter->AddText(font, size, ImVec2(centre.x - extent.x / 2, centre.y - extent.y / 2), paint(color), text.data(),
                   text.data() + text.size());
}

}  // namespace

// Cells are laid out from a position and a size, while ImGui takes corners: (10, 20) to (160, 170)
// goes in as {10, 20, 150, 150}, and each cell's rectangle is turned back into corners.
void draw_glyph_face(ImDrawList* painter, ImVec2 min, ImVec2 max, const daemon::GlyphFrame& frame) {
  for (const daemon::GlyphCell& cell : daemon::glyph_frame_cells(frame, {min.x, min.y, max.x - min.x, max.y - min.y}))
    painter->AddRectFilled(ImVec2(cell.rect.x, cell.rect.y),
                           ImVec2(cell.rect.x + cell.rect.width, cell.rect.y + cell.rect.height), paint(cell.color));
}

void face_panel_ui(DaemonState& view, const daemon::StatusSnapshot& snapshot, daemon::DaemonHandle& handle,
                   std::string_view avatar_mode, float side, Frame& frame) {
  const Theme& theme = *current_theme();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + side, min.y + side);
  // Reserves the square in the layout, since draw-list painting does not move the cursor. ImGui
  // rejects a zero-sized button, hence the minimum of 1.
  ImGui::InvisibleButton("##face", ImVec2(std::max(side, 1.0f), std::max(side, 1.0f)));
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->PushClipRect(min, max, true);
  painter->AddRectFilled(min, max, paint(theme.bg_deep));
  if (avatar_mode == "pixel") {
    // One time serves both calls, so the face and its frame are chosen for the same instant.
    const auto now = std::chrono::steady_clock::now();
    const daemon::GlyphFace& face = daemon::face_view_glyph(handle, now);
    const daemon::GlyphFramePick pick = daemon::face_view_step(view, face, now);
    // The index belongs to this face's own frames. With no frame picked, only the background fill
    // shows.
    if (pick.frame) draw_glyph_face(painter, min, max, face.frames[*pick.frame]);
    if (pick.repaint_after) frame.request_repaint_after(*pick.repaint_after);
  } else if (avatar_mode != "kroml") {
    // Without a face of its own: the name, and how to get a face.
    centred_text(painter, ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2), 28.0f, theme.neon.lightened(0.35f),
                 daemon::upper_name(snapshot.persona_name));
    centred_text(painter, ImVec2((min.x + max.x) / 2, max.y - 18.0f), 10.0f, theme.fg_muted,
                 "no face yet — press \"face\"");
  }
  // Mode "kroml" paints the avatar once one is loaded; until then the
  // square stays empty under its frame.
  painter->PopClipRect();
  const Color title = theme.neon.lightened(0.35f);
  // Drawn after the clip is popped, because the title rises above the square's top edge and would
  // be cut.
  hud_box(painter, min, max, HudStyle{theme.cyan, title, title, true},
          daemon::face_title(snapshot.persona_name, snapshot.face_state));
}

void daemon_face_ui(const daemon::StatusSnapshot& snapshot, daemon::DaemonHandle& handle, std::string_view mood,
                    Frame& frame) {
  const Theme& theme = *current_theme();
  const daemon::StatusLine line = daemon::daemon_status_line(snapshot, std::chrono::system_clock::now());
  const std::string row = fmt::format("{} {}", line.glyph, line.text);
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(tone_color(theme, line.tone)));
  // Unformatted, so a percent sign in the text is shown as it stands.
  ImGui::TextUnformatted(row.c_str());
  ImGui::PopStyleColor();
  if (line.repaint_after) frame.request_repaint_after(*line.repaint_after);
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(theme.fg_muted));
  ImGui::TextUnformatted(mood.data(), mood.data() + mood.size());
  ImGui::PopStyleColor();
  // Without a budget the whole row is left out, the ambient part included.
  if (handle.budget) {
    const daemon::BudgetRow budget =
        daemon::budget_row(handle.config.ambient_enabled, handle.budget->snapshot(), handle.config.daily_cost_budget_usd);
    ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(theme.fg_muted));
    ImGui::TextUnformatted(budget.ambient.data(), budget.ambient.data() + budget.ambient.size());
    // Hovering refers to the last item, so this must come before the figures are drawn. The
    // explicit length lets the hint go unterminated.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", static_cast<int>(budget.ambient_hint.size()), budget.ambient_hint.data());
    ImGui::SameLine();
    ImGui::TextUnformatted(fmt::format("· {}", budget.figures).c_str());
    ImGui::PopStyleColor();
  }
}

ExplanationBoxResponse explanation_box(std::string_view explanation) {
  const Theme& theme = *current_theme();
  constexpr float left = 8.0f, right = 8.0f, top = 6.0f, bottom = 6.0f;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // The frame is drawn behind content whose size is known only after it.
  painter->ChannelsSplit(2);
  // Content goes to the upper channel and the frame later to channel 0, which the merge puts
  // underneath. ImGui does not support nested splits on one draw list, so nothing between here and
  // the merge may split it again.
  painter->ChannelsSetCurrent(1);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(0.0f, top));
  ImGui::Indent(left);
  mono_label(explanation_heading, mono_font()->FontSize, theme.amber);
  mono_label(explanation, 12.0f, theme.fg_bright);
  ImGui::Unindent(left);
  ImGui::Dummy(ImVec2(0.0f, bottom));
  ImGui::EndGroup();
  // Must directly follow EndGroup, while the group is still the last item.
  const ImVec2 content_max = ImGui::GetItemRectMax();
  // Only the right padding is added, as the bottom spacer is already inside the group: a content
  // corner of (400, 260) gives (408, 260).
  const ImVec2 max(content_max.x + right, content_max.y);
  painter->ChannelsSetCurrent(0);
  painter->AddRectFilled(min, max, paint(theme.bg_panel), 3.0f);
  painter->AddRect(min, max, paint(theme.amber), 3.0f, 0, 1.0f);
  painter->ChannelsMerge();
  // Tests the rectangle itself, so the padding counts as hovered too.
  return {min, max, ImGui::IsMouseHoveringRect(min, max)};
}

}  // namespace tolvane::app
