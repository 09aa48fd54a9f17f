// The tabs sidebar's rows, rail, menus, rename field and panel.
#include "app/panels/tabs_sidebar.hpp"

#include "app/deck/deck_actions.hpp"
#include "app/deck/deck_view.hpp"
#include "app/deck/open_tabs.hpp"
#include "app/deck/tab_strip.hpp"
#include "app/finders/finder_windows.hpp"
#include "app/kit/frame_panel.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/kit/widgets.hpp"
#include "app/window/look.hpp"
#include "base/ui_text.hpp"
#include "config/theme.hpp"
#include "input/keys.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace tolvane::app {
namespace {

using Kind = SidebarAction::Kind;

// How long a row shows its bell after ringing; sidebar_rows_build also uses it to time the repaint
// that ends the flash.
constexpr auto bell_flash = std::chrono::milliseconds(450);

float ui_size(float base) { return base * ui_zoom(); }

// The longest start of the text, ending in "…", that fits the width; the
// text whole when it fits; empty when not even "…" fits.
std::string fit_text(std::string_view text, float max_width, float size) {
  // Callers pass differences such as limit - x, which can reach zero or less in a narrow sidebar;
  // those give an empty text without measuring.
  if (max_width <= 0.0f) return {};
  ImFont* font = mono_font();
  return fit_hud_title(text, max_width, [&](std::string_view t) { return text_width(font, size, t); }).value_or("");
}

// Places text by its left edge and vertical middle: size 12 at y 30 starts at y 24. Both ends of
// the view are handed to the draw list because a string_view need not end in a null character.
void text_at(ImDrawList* painter, float size, ImVec2 left_centre, Color ink, std::string_view text) {
  if (text.empty()) return;
  painter->AddText(mono_font(), size, ImVec2(left_centre.x, left_centre.y - size * 0.5f), paint(ink), text.data(),
                   text.data() + text.size());
}

// The folder and state lines appear only when there is something to say, so a plain tab shows just
// its title and the gesture hint.
void tab_row_tooltip(const SidebarRow& row) {
  const ThemeHandle theme = current_theme();
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360.0f);
  mono_label(row.title, 13.0f, theme->fg_bright);
  if (row.folder) mono_label(tilde_path(*row.folder), 12.0f, theme->cyan);
  if (auto state = tab_row_state_line(row)) mono_label(*state, 10.5f, theme->fg_muted);
  mono_label("click to go there · double-click to rename · right-click for more", 10.5f, theme->fg_muted);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// Must be called inside an open popup, since a pressed button closes the current one. Buttons only
// queue actions; apply_sidebar_outputs carries them out after the panel is drawn. The false in
// each action is the flag, which is read for SetFolded alone.
void tab_context_menu(std::uint64_t id, bool minimized, std::vector<SidebarAction>& actions) {
  auto button = [&](const char* label, Kind kind) {
    if (ImGui::Button(label)) {
      actions.push_back({kind, false, id});
      ImGui::CloseCurrentPopup();
    }
  };
  button("rename", Kind::BeginRename);
  // Bringing a tab back has no action of its own: it is queued as Focus, the same as a click on
  // the row.
  if (minimized) button("bring it back", Kind::Focus);
  else button("minimize", Kind::Minimize);
  button("close", Kind::Close);
}

void closed_tab_tooltip(const ClosedTabRow& row) {
  const ThemeHandle theme = current_theme();
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360.0f);
  mono_label(row.title, 13.0f, theme->fg_bright);
  if (row.cwd) mono_label(tilde_path(*row.cwd), 12.0f, theme->cyan);
  mono_label("closed · " + closed_time_text(row.minutes_left), 10.5f, theme->amber);
  mono_label(chord_label("click to reopen it where it was · ⌘⇧T reopens the newest"), 10.5f, theme->fg_muted);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// Clicks, menu and tooltip of a row or rail cell just submitted.
void row_gestures(const SidebarRow& row, std::vector<SidebarAction>& actions) {
  // Works on the last submitted item, so nothing else may be submitted between the row's button
  // and this call. The double-click test comes first because its second press also counts as a
  // click: the first press queues Focus, the second BeginRename alone.
  if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
    actions.push_back({Kind::BeginRename, false, row.id});
  else if (ImGui::IsItemClicked(ImGuiMouseButton_Left))
    actions.push_back({Kind::Focus, false, row.id});
  // The popup's name is the same for each row; the caller's PushID with the tab id keeps the menus
  // apart. The tooltip is in the else branch so that it does not cover an open menu.
  if (ImGui::BeginPopupContextItem("##row-menu")) {
    tab_context_menu(row.id, row.minimized, actions);
    ImGui::EndPopup();
  } else if (ImGui::IsItemHovered()) {
    tab_row_tooltip(row);
  }
}

// Submits one invisible button for the whole row and paints the rest over it, so the number,
// title, folder and × are not items of their own. The caller's list receives what the user asked
// for; the tab itself is not touched here.
void sidebar_row_ui(const SidebarRow& row, std::vector<SidebarAction>& actions) {
  const ThemeHandle theme = current_theme();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // A row with a folder has two lines of 20, centred at 10 and 30 below its top; without one it
  // has just the first.
  const float height = row.folder ? 40.0f : 20.0f;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + width, min.y + height);
  // The close box is 16 by 16, set 2 in from the top and right edges.
  const ImVec2 c_min(max.x - 18.0f, min.y + 2.0f), c_max(c_min.x + 16.0f, c_min.y + 16.0f);
  ImGui::PushID(static_cast<int>(row.id));
  ImGui::InvisibleButton("##row", ImVec2(width, height));
  // Hover still counts while a popup is open, so a row keeps its highlight under its own context
  // menu. The gestures use the plain hover test, which a popup blocks.
  const bool row_hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup);
  const bool close_hovered = row_hovered && ImGui::IsMouseHoveringRect(c_min, c_max);
  const bool hovered = row_hovered;
  // One fill is chosen, in this order: hover tint, solid neon for the current row, faint neon for
  // an active row that is not current. A current row stays solid under the pointer.
  if (hovered && !row.current) painter->AddRectFilled(min, max, paint(theme->neon.scaled(0.14f)), 3.0f);
  else if (row.current) painter->AddRectFilled(min, max, paint(theme->neon), 3.0f);
  else if (row.active) painter->AddRectFilled(min, max, paint(theme->neon.scaled(0.08f)), 3.0f);
  if (row.bell) painter->AddRectFilled(min, ImVec2(min.x + 3.0f, max.y), paint(theme->amber), 1.0f);
  Color title_ink = theme->fg_bright, label_ink = theme->cyan;
  // The current row is filled with neon, so its number and title both switch to the dark ink.
  // Otherwise a bell outranks quiet and minimized, and the number stays cyan.
  if (row.current) title_ink = label_ink = theme->bg_deep;
  else if (row.bell) title_ink = theme->amber;
  else if (row.quiet || row.minimized) title_ink = theme->fg_ghost;
  const float small = ui_size(10.5f), title_size = ui_size(12.5f);
  const std::string label = tab_number_label(row);
  text_at(painter, small, ImVec2(min.x + 7.0f, min.y + 10.0f), label_ink, label);
  ImFont* font = mono_font();
  // The number column is at least as wide as "⌘9", so titles line up even beside narrow labels
  // such as "·"; a wider label pushes its own title to the right.
  const float x = min.x + 7.0f + std::max(text_width(font, small, label), text_width(font, small, "⌘9")) + 7.0f;
  const bool show_close = hovered || row.current;
  // Keeps the title clear of the × when that is shown: in a row 200 wide the title must end by 178
  // with it and by 194 without, so hovering can shorten the text.
  const float limit = show_close ? c_min.x - 4.0f : max.x - 6.0f;
  // The bell mark replaces the quiet star instead of joining it. The prefix is fitted together
  // with the title and so uses up part of the same width.
  const std::string prefix = row.bell ? std::string(bell_mark) : row.quiet ? std::string("★ ") : std::string();
  text_at(painter, title_size, ImVec2(x, min.y + 10.0f), title_ink, fit_text(prefix + row.title, limit - x, title_size));
  if (row.folder)
    text_at(painter, small, ImVec2(x, min.y + 30.0f),
            row.current ? theme->bg_deep.scaled(0.85f) : theme->cyan.scaled(0.85f),
            fit_text(short_path(*row.folder), max.x - 6.0f - x, small));
  if (show_close) {
    Color glyph = row.current ? theme->bg_deep : theme->neon;
    if (close_hovered) {
      painter->AddRectFilled(c_min, c_max, paint(theme->danger.scaled(0.25f)), 3.0f);
      glyph = theme->danger;
    }
    const ImVec2 g = font->CalcTextSizeA(14.0f, FLT_MAX, 0.0f, "×");
    painter->AddText(font, 14.0f, ImVec2((c_min.x + c_max.x - g.x) * 0.5f, (c_min.y + c_max.y - g.y) * 0.5f),
                     paint(glyph), "×");
  }
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // A press on the × is also a press on the row's button. Choosing one branch or the other means
  // it queues Close without a Focus or rename beside it.
  if (close_hovered) {
    ImGui::SetTooltip("%s", chord_label("close this tab (⌘W)").c_str());
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) actions.push_back({Kind::Close, false, row.id});
  } else {
    row_gestures(row, actions);
  }
  ImGui::PopID();
}

// The folded form of a row: a cell 24 high with just the number label. Returns the cell's top
// right corner, where rail_body places the floating rename field.
ImVec2 rail_cell_ui(const SidebarRow& row, std::vector<SidebarAction>& actions) {
  const ThemeHandle theme = current_theme();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + width, min.y + 24.0f);
  ImGui::PushID(static_cast<int>(row.id));
  ImGui::InvisibleButton("##cell", ImVec2(width, 24.0f));
  const bool hovered = ImGui::IsItemHovered();
  Color ink = theme->fg_bright;
  if (row.current) {
    painter->AddRectFilled(min, max, paint(theme->neon), 3.0f);
    ink = theme->bg_deep;
  } else if (row.bell) {
    painter->AddRectFilled(min, max, paint(theme->amber.scaled(0.18f)), 3.0f);
    ink = theme->amber;
  } else if (row.quiet || row.minimized) {
    ink = theme->fg_ghost;
  }
  if (hovered && !row.current) painter->AddRectFilled(min, max, paint(theme->neon.scaled(0.14f)), 3.0f);
  // Outlines add what the fill cannot show. A current tab that rings keeps its neon fill and gets
  // the amber outline; an active tab that is not current gets the neon one even while it rings.
  if (!row.current && row.active) painter->AddRect(min, max, paint(theme->neon), 3.0f, 0, 1.0f);
  else if (row.bell) painter->AddRect(min, max, paint(theme->amber), 3.0f, 0, 1.0f);
  const float size = ui_size(11.0f);
  const std::string label = fit_text(tab_number_label(row), width - 4.0f, size);
  const float w = text_width(mono_font(), size, label);
  text_at(painter, size, ImVec2((min.x + max.x - w) * 0.5f, (min.y + max.y) * 0.5f), ink, label);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  row_gestures(row, actions);
  ImGui::PopID();
  return ImVec2(max.x, min.y);
}

// The rename field: one identity wherever it is drawn, so folding the
// sidebar mid-rename keeps the edit.
void tab_rename_field(Frame& frame, std::uint64_t id, std::string& text, std::vector<SidebarAction>& actions,
                      float width) {
  const ThemeHandle theme = current_theme();
  // Replaces the inherited id stack with a seed made from the tab id alone. Under the usual stack
  // the full list and the rail would give the field different ids, and the toolkit would take it
  // for a new field after a fold.
  ImGui::PushOverrideID(ImHashStr("rename_s") ^ static_cast<ImGuiID>(id * 2654435761u));
  ImFont* font = mono_font();
  ImGui::PushFont(font);
  // Scales the font to a size of 13: a font of 26 gets a factor of 0.5. The lower bound of 1 keeps
  // the division defined. The scale belongs to the window and not to a stack, hence the reset to 1
  // below.
  ImGui::SetWindowFontScale(13.0f / std::max(font->FontSize, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, toolkit_color(theme->neon));
  ImGui::SetNextItemWidth(width);
  // Must come before the input, because it focuses the next item. Asking only while no item is
  // active gives the field the focus when it appears without pulling it from something the user is
  // holding.
  if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  ImGui::InputTextWithHint("##rename", "(empty = use shell title)", &text);
  // Has to be read straight after the input, as it reports on the last item. It is true on the
  // frame the field stops being active, for instance after a click elsewhere, and that commits the
  // text.
  const bool lost = ImGui::IsItemDeactivated();
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
  ImGui::PopID();
  // Enter and Escape are read from the frame's own events. Escape is checked first below, so a
  // frame that holds both keys, or where the field loses focus as well, cancels and queues a
  // single action.
  bool enter = false, escape = false;
  for (const InputEvent& event : frame.input.events) {
    const auto* key = std::get_if<KeyEvent>(&event);
    if (!key || !key->pressed) continue;
    enter |= key->key == Key::Enter;
    escape |= key->key == Key::Escape;
  }
  if (escape) actions.push_back({Kind::CancelRename, false, id});
  else if (enter || lost) actions.push_back({Kind::CommitRename, false, id});
  // The key that answered the field never reaches a terminal.
  if (enter || escape)
    std::erase_if(frame.input.events, [](const InputEvent& event) {
      // No test for pressed here: once a press has answered the field, releases of both keys in
      // the same frame are dropped too.
      const auto* key = std::get_if<KeyEvent>(&event);
      return key && (key->key == Key::Enter || key->key == Key::Escape);
    });
}

// The unfolded panel: a fixed head and a scrolling list of open and recently closed tabs. Requests
// go into the action list; the one thing edited in place is the rename buffer, which the input
// field writes to directly.
void full_body(App& app, Frame& frame, const std::vector<SidebarRow>& rows, const std::vector<ClosedTabRow>& closed,
               std::vector<SidebarAction>& actions) {
  const ThemeHandle theme = current_theme();
  // The head: "+" and "⌘P" from the left, the fold button at the right.
  const float head_y = ImGui::GetCursorPosY();
  const float right = ImGui::GetWindowContentRegionMax().x;
  const float fold_width = 22.0f * ui_zoom();
  if (hint_button("+", "new tab (⌘T)", 13.0f, std::pair{26.0f, 22.0f}).clicked) actions.push_back({Kind::AddTab});
  const std::string switch_label = chord_label("⌘P");
  ImGui::SameLine();
  // The room between "+" and the fold button. With the right edge at 200, zoom 1 and the cursor at
  // 42, 200 - 22 - 42 leaves 136. The switcher button is left out when its label plus 16 does not
  // fit.
  const float free = right - fold_width - ImGui::GetCursorPosX();
  if (free >= text_width(mono_font(), 13.0f * ui_zoom(), switch_label) + 16.0f) {
    if (hint_button("⌘P", "switch tab", 13.0f, std::nullopt).clicked) actions.push_back({Kind::OpenSwitcher});
    ImGui::SameLine();
  }
  // Pins the fold button to the right edge, but never left of the cursor, so in a very narrow
  // panel it follows the other buttons instead of covering them.
  ImGui::SetCursorPos(ImVec2(std::max(right - fold_width, ImGui::GetCursorPosX()), head_y));
  if (panel_fold_button(false, false, "tab list")) actions.push_back({Kind::SetFolded, true});
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
  mono_label(tab_count_label(app.tabs.size()), 11.0f, theme->fg_muted);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  // The rows scroll in a child of their own while the outer panel is opened without scrolling, so
  // the head stays in place.
  ImGui::BeginChild("##sidebar_rows", ImVec2(0.0f, 0.0f), false);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2.0f, 2.0f));
  for (const SidebarRow& row : rows) {
    // The field takes the row's place, so the tab being renamed has no click target, menu or × in
    // this list.
    if (app.rename && app.rename->tab_id == row.id) {
      tab_rename_field(frame, row.id, app.rename->buffer, actions, std::max(ImGui::GetContentRegionAvail().x, 1.0f));
      ImGui::Dummy(ImVec2(0.0f, 4.0f));
    } else {
      sidebar_row_ui(row, actions);
    }
  }
  if (!closed.empty()) {
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    mono_label("// recently closed", 11.0f, theme->fg_muted);
    ImGui::Dummy(ImVec2(0.0f, 2.0f));
    ImDrawList* painter = ImGui::GetWindowDrawList();
    ImFont* font = mono_font();
    for (const ClosedTabRow& entry : closed) {
      const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
      const ImVec2 min = ImGui::GetCursorScreenPos();
      const ImVec2 max(min.x + width, min.y + 20.0f);
      ImGui::PushID(static_cast<int>(entry.id));
      // The click is remembered here and queued at the end of the entry, after the hover fill,
      // texts and tooltip are done.
      const bool clicked = ImGui::InvisibleButton("##closed", ImVec2(width, 20.0f));
      const bool hovered = ImGui::IsItemHovered();
      ImGui::PopID();
      if (hovered) {
        painter->AddRectFilled(min, max, paint(theme->neon.scaled(0.12f)), 3.0f);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      }
      const float small = ui_size(10.5f), size = ui_size(12.0f);
      const std::string minutes = fmt::format("{} min", entry.minutes_left);
      const float minutes_width = text_width(font, small, minutes);
      // The minutes are set against the right edge and the title gets what is left. In a row 200
      // wide with minutes 40 wide, they start at 154 and the title has 154 - 8 - 7 = 139.
      const float minutes_x = max.x - 6.0f - minutes_width;
      text_at(painter, small, ImVec2(minutes_x, min.y + 10.0f), theme->fg_muted, minutes);
      text_at(painter, size, ImVec2(min.x + 7.0f, min.y + 10.0f), theme->fg_bright.scaled(0.75f),
              fit_text("↺ " + entry.title, minutes_x - 8.0f - (min.x + 7.0f), size));
      if (hovered) closed_tab_tooltip(entry);
      if (clicked) actions.push_back({Kind::Reopen, false, entry.id});
    }
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

// The narrow form of the panel: the same actions as the full body except the switcher, with the
// closed tabs moved into a popup behind one counter button.
void rail_body(App& app, Frame& frame, const std::vector<SidebarRow>& rows, const std::vector<ClosedTabRow>& closed,
               std::vector<SidebarAction>& actions) {
  const ThemeHandle theme = current_theme();
  const float width = ImGui::GetContentRegionAvail().x;
  // Takes the item's unzoomed width and applies the zoom itself. At zoom 1, an item of 22 in a
  // width of 52 is moved 15 to the right; one wider than the rail is not moved.
  auto centre = [&](float item) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((width - item * ui_zoom()) * 0.5f, 0.0f));
  };
  centre(22.0f);
  if (panel_fold_button(false, true, "tab list")) actions.push_back({Kind::SetFolded, false});
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
  centre(26.0f);
  if (hint_button("+", "new tab (⌘T)", 13.0f, std::pair{26.0f, 22.0f}).clicked) actions.push_back({Kind::AddTab});
  if (!closed.empty()) {
    ImGui::Dummy(ImVec2(0.0f, 2.0f));
    centre(38.0f);
    if (hint_button(fmt::format("↺{}", closed.size()), closed_rail_hint(closed.size()), 11.0f, std::pair{38.0f, 20.0f})
            .clicked)
      ImGui::OpenPopup("##rail-closed");
    // Opened and begun at the same id level, which the popup needs to be found. Both sit inside
    // the test for closed tabs, so the menu is not drawn once the list is empty.
    if (ImGui::BeginPopup("##rail-closed")) {
      if (auto id = closed_tabs_menu(closed)) actions.push_back({Kind::Reopen, false, *id});
      ImGui::EndPopup();
    }
  }
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + width, at.y), paint(theme->border_idle), 1.0f);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  ImGui::BeginChild("##rail_cells", ImVec2(0.0f, 0.0f), false);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(3.0f, 3.0f));
  for (const SidebarRow& row : rows) {
    // The cell is drawn even while its tab is being renamed, because its returned corner anchors
    // the field.
    const ImVec2 cell = rail_cell_ui(row, actions);
    if (!app.rename || app.rename->tab_id != row.id) continue;
    // The rename field floats beside its cell.
    ImGui::SetNextWindowPos(ImVec2(cell.x + 8.0f, cell.y - 3.0f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, toolkit_color(theme->bg_modal));
    ImGui::PushStyleColor(ImGuiCol_Border, toolkit_color(theme->neon));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    const std::string box = fmt::format("rail-rename-{}", row.id);
    // A separate window begun from inside the child, so the field, 220 wide, is not clipped to the
    // rail. Its name carries the tab id, and it is raised each frame to stay above the panel.
    ImGui::Begin(box.c_str(), nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoMove);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    tab_rename_field(frame, row.id, app.rename->buffer, actions, 220.0f);
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

}  // namespace

// Lists the deck's tabs first, then the tray's, then the remaining open ones, appending an id only
// if it is not there yet. A deck of 3, 1, a tray of 1, 5 and open tabs 1, 3, 5, 7 give 3, 1, 5, 7.
std::vector<std::uint64_t> sidebar_order(const App& app) {
  std::vector<std::uint64_t> ids = deck::deck_all_ids(app.deck.layout);
  auto listed = [&](std::uint64_t id) { return std::ranges::find(ids, id) != ids.end(); };
  for (std::uint64_t id : deck::deck_tray_ids(app.deck.layout))
    if (!listed(id)) ids.push_back(id);
  for (const Tab& tab : app.tabs)
    if (!listed(tab.id)) ids.push_back(tab.id);
  return ids;
}

// Turns the ids into plain row data for one frame, keeping their order. The drawing code works
// from these copies and does not look tabs up again.
std::vector<SidebarRow> sidebar_rows_build(std::span<const std::uint64_t> ids, const App& app, Frame& frame) {
  const std::vector<deck::TabId> on_deck = deck::deck_all_ids(app.deck.layout);
  const std::vector<deck::TabId> tray = deck::deck_tray_ids(app.deck.layout);
  const std::optional<std::uint64_t> active = active_tab_id(app);
  std::vector<SidebarRow> rows;
  for (std::uint64_t id : ids) {
    auto tab = std::ranges::find_if(app.tabs, [id](const Tab& t) { return t.id == id; });
    // An id that the layout names but no open tab carries gives no row.
    if (tab == app.tabs.end()) continue;
    SidebarRow row;
    if (tab->bell_at) {
      // A bell time later than the frame's instant counts as ringing now, which avoids a negative
      // elapsed time.
      const bool ahead = *tab->bell_at > frame.now;
      const auto elapsed = ahead ? Clock::duration::zero() : frame.now - *tab->bell_at;
      // Asks for a frame at the moment the flash ends, since without input nothing else need
      // redraw the row. A bell 100 ms old asks for one in 350 ms; at exactly 450 ms the mark is
      // already off.
      if (ahead || elapsed <= bell_flash) frame.request_repaint_after(ahead ? Clock::duration(bell_flash) : bell_flash - elapsed);
      row.bell = ahead || elapsed < bell_flash;
    }
    row.title = tab_title(*tab);
    row.folder = tab->cwd;
    // The number is the position in the deck's order, counted from zero; the labels add one. An id
    // not found there keeps no number.
    if (auto at = std::ranges::find(on_deck, id); at != on_deck.end())
      row.number = static_cast<std::uint64_t>(at - on_deck.begin());
    row.minimized = std::ranges::find(tray, id) != tray.end();
    row.active = active == id;
    // While the command bar has the focus, the active tab is not current: its row drops from the
    // solid fill to the faint one.
    row.current = row.active && !app.command_bar_focused;
    row.quiet = tab_quiet(*tab, frame.now, app.settings.idle_after_min);
    row.id = id;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Minimized wins over any number. Positions 0 to 8 become ⌘1 to ⌘9, position 9 reads "10" without
// a chord, and a tab without a position gets a dot.
std::string tab_number_label(const SidebarRow& row) {
  if (row.minimized) return "▴";
  if (!row.number) return "·";
  if (*row.number <= 8) return chord_label(fmt::format("⌘{}", *row.number + 1));
  return std::to_string(*row.number + 1);
}

// Joins at most two parts, where the tab is and what it last did. Position 11 on a quiet tab gives
// "tile 12 · quiet for a while". Empty when neither applies, and the tooltip then leaves the line
// out.
std::optional<std::string> tab_row_state_line(const SidebarRow& row) {
  std::vector<std::string> parts;
  if (row.minimized) parts.emplace_back("in the tray — click to bring it back");
  else if (row.number && *row.number <= 8) parts.push_back(chord_label(fmt::format("⌘{} goes here", *row.number + 1)));
  else if (row.number) parts.push_back(fmt::format("tile {}", *row.number + 1));
  if (row.bell) parts.emplace_back("rang its bell");
  else if (row.quiet) parts.emplace_back("quiet for a while");
  if (parts.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(parts, " · "));
}

std::string closed_menu_label(std::string_view fitted_title, std::uint64_t minutes_left) {
  return fmt::format("↺ {}  · {} min left", fitted_title, minutes_left);
}

// The wording takes the count as rounded up: 1 means less than a full minute remains, and 0 that
// the time has run out.
std::string closed_time_text(std::uint64_t minutes_left) {
  if (minutes_left == 0) return "closing now";
  if (minutes_left == 1) return "under a minute left to bring it back";
  return fmt::format("{} min left to bring it back", minutes_left);
}

std::string tab_count_label(std::size_t open_tabs) {
  return fmt::format("// {} tab{}", open_tabs, open_tabs == 1 ? "" : "s");
}

// Meant for one tab or more; rail_body asks for it only when the closed list is not empty.
std::string closed_rail_hint(std::size_t n) {
  if (n == 1) return "1 closed tab can come back — click to pick it";
  return fmt::format("{} closed tabs can come back — click to pick one", n);
}

// Must run inside an open popup, which it closes on a pick. Returns the picked tab's id on that
// one frame and nothing otherwise; reopening is left to the caller.
std::optional<std::uint64_t> closed_tabs_menu(const std::vector<ClosedTabRow>& rows) {
  const ThemeHandle theme = current_theme();
  std::optional<std::uint64_t> chosen;
  // An empty item that sets the menu's least width to 240, however short the titles are.
  ImGui::Dummy(ImVec2(240.0f, 0.0f));
  mono_label(chord_label("// closed tabs, still running · ⌘⇧T reopens the newest"), 12.0f, theme->fg_muted);
  ImGui::Dummy(ImVec2(0.0f, 2.0f));
  for (const ClosedTabRow& row : rows) {
    // The part after "##" is not shown but counts towards the button's id, so two closed tabs with
    // the same title and minutes remain separate buttons.
    const std::string label =
        closed_menu_label(fit_text(row.title, 260.0f, ui_size(12.0f)), row.minutes_left) + fmt::format("##{}", row.id);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    const bool clicked = ImGui::Button(label.c_str());
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) closed_tab_tooltip(row);
    if (clicked) {
      chosen = row.id;
      ImGui::CloseCurrentPopup();
    }
  }
  return chosen;
}

// Carries out the fold or resize first, then the actions in the order they were queued. Must run
// after the panel is drawn, because it can change the tab list and drop the rename buffer the
// drawing uses.
void apply_sidebar_outputs(App& app, const FoldOutcome& fold, std::span<const SidebarAction> actions) {
  switch (fold.kind) {
    case FoldOutcome::Kind::None: break;
    case FoldOutcome::Kind::Fold:
      // The stored width is left alone, so folding does not lose it; unfolding and resizing write
      // the width the outcome brings.
      app.settings.tabs_collapsed = true;
      save_tabs_sidebar(app, "fold");
      break;
    case FoldOutcome::Kind::Unfold:
      app.settings.tabs_width = fold.width;
      app.settings.tabs_collapsed = false;
      save_tabs_sidebar(app, "fold");
      break;
    case FoldOutcome::Kind::Resize:
      app.settings.tabs_width = fold.width;
      save_tabs_sidebar(app, "width");
      break;
  }
  for (const SidebarAction& action : actions) {
    switch (action.kind) {
      case Kind::Focus: deck_find_tab(app, action.id); break;
      case Kind::BeginRename:
        begin_tab_rename(app, action.id);
        // If no rename is pending after the call, one is started with an empty text, so the field
        // opens in either case.
        if (!app.rename) app.rename = PendingRename{action.id, {}};
        break;
      case Kind::CommitRename: apply_tab_rename(app); break;
      case Kind::CancelRename: app.rename.reset(); break;
      case Kind::Close:
        // The id is turned into an index only now, since an earlier action in the list may have
        // moved the tabs. An id with no index is skipped.
        if (auto index = tab_index_of(app, action.id)) close_tab(app, *index);
        break;
      case Kind::Minimize: minimize_tab(app, action.id); break;
      case Kind::AddTab: new_tab(app, app.repaint); break;
      case Kind::OpenSwitcher: open_switcher(app); break;
      case Kind::Reopen: reopen_closed_tab(app, action.id); break;
      case Kind::SetFolded:
        app.settings.tabs_collapsed = action.flag;
        save_tabs_sidebar(app, "fold");
        break;
    }
  }
}

// The sidebar's step for one frame: follow the grip, build the rows, draw the rail or the full
// list, then apply what was asked. Returns the width it took from the free area.
float tabs_sidebar_panel(App& app, Frame& frame, const Rect& free) {
  if (app.tabs.size() < app.settings.sidebar_threshold) {
    // With too few tabs the panel takes no room. Dropping the grip state here keeps a drag that
    // was under way from carrying on when the sidebar returns.
    app.sidebar_grip_dragging = false;
    app.sidebar_live_width.reset();
    return 0.0f;
  }
  const bool collapsed = app.settings.tabs_collapsed;
  const float before = side_panel_width(collapsed, app.settings.tabs_width, app.sidebar_live_width, free.width);
  // The grip is the strip 6 wide inside the right edge, placed by the width before this frame's
  // input: a panel 240 wide at x 0 has it from 234 to 240.
  const GripPlace place{free.x, false, free.x + before - 6.0f, free.x + before, free.y, free.y + free.height};
  FoldOutcome fold = follow_fold_grip(frame.input, {app.sidebar_live_width, app.sidebar_grip_dragging}, place,
                                      collapsed, app.settings.tabs_width);
  // Worked out again after the grip step, so the panel is drawn with the live width as it stands
  // now.
  const float width = side_panel_width(collapsed, app.settings.tabs_width, app.sidebar_live_width, free.width);
  // Chosen by the width and not by the folded setting, so the layout can change in the middle of a
  // drag.
  const bool rail = width < panel_rail_below;

  const std::vector<std::uint64_t> order = sidebar_order(app);
  const std::vector<SidebarRow> rows = sidebar_rows_build(order, app, frame);
  const std::vector<ClosedTabRow> closed = reopenable_closed_tabs(app, frame.now);
  std::vector<SidebarAction> actions;
  const ImVec2 min(free.x, free.y), max(free.x + width, free.y + free.height);
  begin_frame_panel("tabs_sidebar", min, ImVec2(width, free.height), rail ? ImVec2(4.0f, 8.0f) : ImVec2(8.0f, 8.0f),
                    current_theme()->bg_panel, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  if (rail) rail_body(app, frame, rows, closed, actions);
  else full_body(app, frame, rows, closed, actions);
  const FoldOutcome clicked =
      draw_fold_grip("fold-grip", app.sidebar_grip_dragging, app.sidebar_live_width, collapsed, app.settings.tabs_width,
                     ImVec2(max.x - 6.0f, min.y), max, max.x - 1.0f, min, max);
  // An outcome from following the grip comes first; one from drawing it counts only when there was
  // none, so a single fold change is applied per frame.
  if (fold.kind == FoldOutcome::Kind::None) fold = clicked;
  ImGui::End();
  apply_sidebar_outputs(app, fold, actions);
  // The width used for this frame's drawing; a fold applied just above shows in the next one.
  return width;
}

}  // namespace tolvane::app
