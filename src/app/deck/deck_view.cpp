// Tiles, headers, header buttons and the order of the deck's requests.
#include "app/deck/deck_view.hpp"

#include "app/deck/close_tabs.hpp"
#include "app/deck/deck_actions.hpp"
#include "app/deck/deck_dividers.hpp"
#include "app/deck/deck_tray.hpp"
#include "app/deck/tab_body.hpp"
#include "app/kit/frame_panel.hpp"
#include "app/kit/ui_kit.hpp"
#include "app/window/look.hpp"
#include "config/theme.hpp"
#include "input/keys.hpp"
#include "shell/shell_session.hpp"
#include "shell/tab_tick.hpp"

#include <imgui.h>

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace tolvane::app {
namespace {

// Runs one frame of the deck inside the window that deck_panel opens. deck_ui brings the layout in
// step with the tabs, works out the tile rectangles, draws the tiles and the tray, and gathers
// clicks as requests that it applies only after the drawing. The layout, the areas and the running
// drag live in app.deck, which the grab areas, dividers and tray read as well. Requests name tabs
// by id, because an index can go stale once a tab is closed.
constexpr auto bell_flash = std::chrono::milliseconds(450);
// Narrower tiles show no header buttons.
constexpr float buttons_min_width = 170.0f;

enum class HeaderAction { Close, Zoom, Column, Minimize };

struct HeaderRequest {
  HeaderAction action = HeaderAction::Close;
  std::uint64_t tab = 0;
};

// `glyph` is not owned; header_buttons fills it with string literals.
struct HeaderButton {
  HeaderAction action;
  const char* glyph;
  std::string tooltip;
};

// The order is the order on screen from the right edge inwards, so Close keeps its place in both
// modes. While zoomed, the two buttons that move a tile within the deck are left out.
std::vector<HeaderButton> header_buttons(const App& app, const Tab& tab, bool zoomed) {
  std::vector<HeaderButton> buttons;
  buttons.push_back({HeaderAction::Close, "×", close_button_tooltip(tab, app.settings.reopen_window_min)});
  buttons.push_back({HeaderAction::Zoom, "□", zoomed ? "back to the deck (⌘↵)" : "zoom this tile (⌘↵)"});
  if (zoomed) return buttons;
  auto place = deck::deck_place_of(app.deck.layout, tab.id);
  // A tile without a place in the layout is treated as not being a column.
  const bool column = place && std::holds_alternative<deck::ColumnPlace>(*place);
  buttons.push_back({HeaderAction::Column, column ? "▮" : "▯",
                     column ? "back into the rows (⌘⇧↵)" : "take the whole column (⌘⇧↵)"});
  buttons.push_back({HeaderAction::Minimize, "–", "minimize into the tray (⌘M)"});
  return buttons;
}

// Draws the header buttons; returns the last one clicked.
std::optional<HeaderRequest> draw_header_buttons(const App& app, const Tab& tab, const deck::Rect& r, bool zoomed) {
  ThemeHandle theme = current_theme();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  ImFont* font = mono_font();
  std::optional<HeaderRequest> request;
  std::vector<HeaderButton> buttons = header_buttons(app, tab, zoomed);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const HeaderButton& button = buttons[i];
    // Steps of 21 points leave 3 between buttons 18 wide: with r.right at 500 the first spans 447
    // to 465 and the second 426 to 444.
    const float left = r.right - 32.0f - 21.0f * static_cast<float>(i + 1);
    const ImVec2 min(left, r.top - 7.0f), max(left + 18.0f, r.top + 7.0f);
    ImGui::PushID(static_cast<int>(tab.id));
    ImGui::PushID(static_cast<int>(i));
    ImGui::SetCursorScreenPos(min);
    ImGui::InvisibleButton("##header-button", ImVec2(18.0f, 14.0f));
    const bool hovered = ImGui::IsItemHovered();
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) request = HeaderRequest{button.action, tab.id};
    ImGui::PopID();
    ImGui::PopID();
    const bool close = button.action == HeaderAction::Close;
    // Covers what the tile's frame has already drawn here, so this must come before the outline
    // and the glyph.
    painter->AddRectFilled(ImVec2(min.x - 1.0f, min.y - 1.0f), ImVec2(max.x + 1.0f, max.y + 1.0f),
                           paint(theme->bg_deep), 2.0f);
    if (hovered) painter->AddRect(min, max, paint(close ? theme->danger : theme->neon), 2.0f, 0, 1.0f);
    Color ink = hovered ? (close ? theme->danger : theme->neon.lightened(0.35f)) : theme->neon.scaled(0.8f);
    ImVec2 size = font->CalcTextSizeA(11.0f, FLT_MAX, 0.0f, button.glyph);
    painter->AddText(font, 11.0f, ImVec2((min.x + max.x - size.x) / 2.0f, (min.y + max.y - size.y) / 2.0f),
                     paint(ink), button.glyph);
    if (hovered) ImGui::SetTooltip("%s", chord_label(button.tooltip).c_str());
  }
  return request;
}

// toggle_zoom takes no tab id, so deck_find_tab, the call that also serves focus clicks, has to
// pick the tile first. If it finds no tab, nothing is toggled.
void apply_header_request(App& app, const HeaderRequest& request) {
  switch (request.action) {
    case HeaderAction::Close:
      if (auto index = tab_index_of(app, request.tab)) close_tab(app, *index);
      break;
    case HeaderAction::Zoom:
      if (deck_find_tab(app, request.tab)) toggle_zoom(app);
      break;
    case HeaderAction::Column:
      if (deck_find_tab(app, request.tab)) toggle_column(app, request.tab);
      break;
    case HeaderAction::Minimize: minimize_tab(app, request.tab); break;
  }
}

// True only in the frame of the press, so holding the button does not ask for focus again. The
// hover test rejects presses on a popup or another window lying over the tile; it must allow an
// active item, because the press may already have activated a widget in this window.
bool pressed_inside(const deck::Rect& r) {
  if (!ImGui::IsMouseClicked(ImGuiMouseButton_Left)) return false;
  // A body with a scroll area of its own (a viewer) is a child window.
  if (!ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem | ImGuiHoveredFlags_ChildWindows))
    return false;
  const ImVec2 at = ImGui::GetIO().MousePos;
  return r.contains(at.x, at.y);
}

}  // namespace

// The bell wins over the star. Output stamped ahead of `now` counts as zero quiet time, which also
// keeps the cast to unsigned below from wrapping.
std::string tile_marker(const Tab& tab, Instant now, std::uint64_t idle_after_min) {
  if (tab.bell_at && (*tab.bell_at > now || now - *tab.bell_at < bell_flash)) return std::string(bell_mark);
  const auto quiet = now > tab.last_output ? std::chrono::duration_cast<std::chrono::seconds>(now - tab.last_output)
                                           : std::chrono::seconds::zero();
  // Saturates where minutes times 60 would wrap round to a small limit. With 10 minutes the limit
  // is 600, and 599.9 s of quiet is cut to 599 and earns no star; with 0 minutes the star shows
  // whenever the bell mark does not.
  const std::uint64_t limit = idle_after_min > std::numeric_limits<std::uint64_t>::max() / 60
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : idle_after_min * 60;
  if (static_cast<std::uint64_t>(quiet.count()) >= limit) return "★ ";
  return {};
}

// Tile 2 titled "build" with the idle mark reads "// 2 ★ build"; the number is dropped while
// zoomed.
std::string tile_header(std::size_t number, const std::string& marker, const std::string& title, bool zoomed) {
  if (zoomed) return chord_label(fmt::format("// ⤢ {}{}  ·  ⌘↵ back to the deck", marker, title));
  return fmt::format("// {} {}{}", number, marker, title);
}

// The DaemonState text comes first, whatever the reopen setting. Bringing a tab back is offered
// only if the window is not 0 and the tab has not exited.
std::string close_button_tooltip(const Tab& tab, std::uint64_t reopen_window_min) {
  if (tab.holds<DaemonState>()) return "close this tab (⌘W) · ⌘E opens it again";
  if (reopen_window_min != 0 && !tab.exited) return "close this tab (⌘W) · ⌘⇧T brings it back";
  return "close this tab (⌘W)";
}

// The order matters: the layout is synced before it is read, and the zoom is settled before the
// tiles are built from it. Closing or moving tabs waits until the tile loop is over, because the
// loop holds references into app.tabs.
void deck_ui(App& app, Frame& frame, const deck::Rect& area, bool keys_to_tile) {
  track_deck_pointer(app.deck, frame.input);
  // 1–2. The layout follows the tab list.
  deck_sync_with_tabs(app);
  deck::Deck& layout = app.deck.layout;

  // 3. The active tile never stays in the tray.
  if (auto id = active_tab_id(app); id && !deck::deck_is_placed(layout, *id) && deck::deck_in_tray(layout, *id)) {
    if (deck::deck_restore(layout, *id)) save_session_soon(app);
  }
  // 4. Zoom on a tile in the tray is dropped.
  if (app.zoomed && deck::deck_in_tray(layout, *app.zoomed) && !deck::deck_is_placed(layout, *app.zoomed))
    app.zoomed.reset();
  // Read once, so the rest of the frame keeps to one mode even if app.zoomed changes before its
  // end.
  const bool zoomed = app.zoomed.has_value();

  // 5. Areas.
  app.deck.rect = area;
  app.deck.body_rect = area;
  const bool tray_shown = !zoomed && !layout.minimized.empty();
  // The tray takes its strip from the tiles: a bottom of 600 becomes 569.5. In an area lower than
  // the strip the body shrinks to zero height, not below.
  if (tray_shown) app.deck.body_rect.bottom = std::max(area.top, area.bottom - tray_reserve);

  // 6. Tiles.
  std::vector<deck::Tile> tiles;
  if (zoomed) tiles.push_back({*app.zoomed, app.deck.body_rect});
  else tiles = deck::deck_layout(layout, app.deck.body_rect);

  // 7. Tabs off the screen keep running.
  for (Tab& tab : app.tabs) {
    const bool shown = std::any_of(tiles.begin(), tiles.end(), [&](const deck::Tile& t) { return t.tab == tab.id; });
    // Tabs on the screen are left to tab_body_ui further down.
    if (!shown) tab_tick(tab);
  }

  // 8–9. Draw the tiles.
  ThemeHandle theme = current_theme();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // Read before any click is applied, so all tiles in this frame agree on one focus.
  const std::optional<std::uint64_t> focused_id = active_tab_id(app);
  std::optional<GestureEnd> gesture_end;
  if (!zoomed) gesture_end = deck_grab_areas(app, frame.input, tiles);
  std::optional<std::uint64_t> focus_request;
  std::optional<HeaderRequest> header_request;
  std::size_t number = 0;
  for (const deck::Tile& tile : tiles) {
    // Counted before the lookup, so a tile whose tab is missing still uses up its number.
    ++number;
    auto index = tab_index_of(app, tile.tab);
    if (!index) continue;
    Tab& tab = app.tabs[*index];
    const deck::Rect& r = tile.rect;
    const bool focused = focused_id == tab.id;
    tab.focused = focused;
    // A machine's console is told whether its tile has the focus.
    if (ShellSession* shell = tab.shell())
      if (auto* console = std::get_if<ConsoleLink>(&shell->link); console && console->backend)
        console->backend->set_focused(focused);

    // The bell mark goes away on time even when nothing else happens.
    if (tab.bell_at && frame.now >= *tab.bell_at && frame.now - *tab.bell_at < bell_flash)
      frame.request_repaint_after(bell_flash - (frame.now - *tab.bell_at));
    std::string header = tile_header(number, tile_marker(tab, frame.now, app.settings.idle_after_min), tab_title(tab), zoomed);
    HudStyle style = focused ? HudStyle{theme->neon, theme->magenta, theme->magenta, true}
                             : HudStyle{theme->border_idle.scaled(0.55f), theme->neon.scaled(0.65f), theme->neon.scaled(0.85f), false};
    painter->AddRectFilled(ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), paint(theme->term_bg));
    hud_box(painter, ImVec2(r.left, r.top), ImVec2(r.right, r.bottom), style, header);

    if (pressed_inside(r)) focus_request = tab.id;
    // Here the last two values are a width and a height, while deck::Rect holds edges. A tile of
    // 300 by 200 leaves 280 by 176 for the body, and a tiny one still gets 1 by 1.
    Rect content{r.left + 10.0f, r.top + 14.0f, std::max(r.right - r.left - 20.0f, 1.0f),
                 std::max(r.bottom - r.top - 24.0f, 1.0f)};
    TerminalViewResponse response = tab_body_ui(tab, frame, content, focused && keys_to_tile);
    if (response.clicked) focus_request = tab.id;
    // A body without a view of its own is ticked, which clears the flag.
    tab.focused = focused;

    // The test is geometric and not clipped to the window; the extra half point takes in the right
    // and bottom edges.
    const bool hovered = ImGui::IsMouseHoveringRect(ImVec2(r.left, r.top), ImVec2(r.right + 0.5f, r.bottom + 0.5f), false);
    // Hidden during a drag. Four buttons reach 116 points in from the right edge, which the
    // minimum width leaves room for.
    if (app.deck.drag.kind == deck::DragKind::None && r.right - r.left >= buttons_min_width && (focused || hovered)) {
      if (auto request = draw_header_buttons(app, tab, r, zoomed)) header_request = request;
    }
  }

  // 10. A click picks the focused tile; the last one drawn wins.
  if (focus_request) deck_find_tab(app, *focus_request);

  // 11. The tray.
  std::optional<TrayRequest> tray_request;
  if (tray_shown) tray_request = draw_tray(app, frame.now);

  // 12–13. Dividers and drops, then the header's and the tray's requests.
  if (!zoomed) {
    deck_dividers_and_drops(app, frame.input, tiles, gesture_end);
  } else {
    // Drops a gesture begun before the zoom, so it cannot carry on when the deck returns.
    app.deck.drag = {};
    app.deck.divider_grab.reset();
  }
  // The header's request goes first; the tray's looks its tab up afresh afterwards.
  if (header_request) apply_header_request(app, *header_request);
  if (tray_request) apply_tray_request(app, *tray_request);
}

void deck_panel(App& app, Frame& frame, float top_reserved, float bottom_reserved, bool keys_to_tile,
                float right_reserved, float left_reserved) {
  // The panel's inner margins, left/right and top/bottom, in points.
  constexpr float margin_x = 14.0f;
  constexpr float margin_y = 12.0f;
  ThemeHandle theme = current_theme();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // Strips taller than the window would give a negative height, so at least 1 point is kept. A
  // work area of 900 with 40 and 30 reserved leaves 830.
  const float height = std::max(viewport->WorkSize.y - top_reserved - bottom_reserved, 1.0f);
  begin_frame_panel("##central", ImVec2(viewport->WorkPos.x + left_reserved, viewport->WorkPos.y + top_reserved),
                    ImVec2(std::max(viewport->WorkSize.x - right_reserved - left_reserved, 1.0f), height), ImVec2(margin_x, margin_y), theme->bg_deep,
                    ImGuiWindowFlags_NoScrollWithMouse);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Measured inside the margins. The area starts 7 points down and ends at least 8 down, so it
  // stays at least 1 point high.
  const ImVec2 room = ImGui::GetContentRegionAvail();
  // Tile headers and their buttons stand 7 points above a tile's top edge.
  const deck::Rect area{at.x, at.y + 7.0f, at.x + std::max(room.x, 1.0f), at.y + std::max(room.y, 8.0f)};
  deck_ui(app, frame, area, keys_to_tile);
  ImGui::End();
}

}  // namespace tolvane::app
