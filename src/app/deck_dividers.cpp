// Divider strips, grab areas, the drag overlay and the drops.
#include "app/deck_dividers.hpp"

#include "app/close_tabs.hpp"
#include "app/deck_actions.hpp"
#include "app/ui_kit.hpp"
#include "deck_commands.hpp"
#include "theme.hpp"
#include "ui_text.hpp"

#include <imgui.h>

#include <array>
#include <fmt/format.h>

namespace tolvane::app {
namespace {

// Turns pointer input into changes of the deck's layout, in two steps. deck_grab_areas lays
// invisible buttons over the tiles, records the gesture in app.deck.drag, applies resizes as the
// pointer moves and returns a GestureEnd on the frame of release. deck_dividers_and_drops takes
// that result, handles the gaps between tiles, draws the overlay and then carries out the drop.
// The drag record is what they share: the first step sets it, the overlay reads it and the second
// step clears it. The geometry comes from the deck functions; this code feeds them pointer
// positions and decides when to save.
ImVec2 to_im(float x, float y) { return ImVec2(x, y); }

void hint_box(ImDrawList* painter, ImVec2 pointer, const std::string& text) {
  ThemeHandle theme = current_theme();
  ImFont* font = mono_font();
  ImVec2 size = font->CalcTextSizeA(12.0f, FLT_MAX, 0.0f, text.c_str());
  ImVec2 min(pointer.x + 14.0f, pointer.y + 10.0f);
  ImVec2 max(min.x + size.x + 16.0f, min.y + size.y + 10.0f);
  painter->AddRectFilled(min, max, paint(theme->bg_modal), 4.0f);
  painter->AddRect(min, max, paint(theme->neon), 4.0f, 0, 1.0f);
  painter->AddText(font, 12.0f, ImVec2(min.x + 8.0f, min.y + 5.0f), paint(theme->neon), text.c_str());
}

// Null means the tab has no tile among those given, so callers test for it before drawing. The
// pointer goes into the span and is valid only as long as its tiles.
const deck::Tile* tile_of(std::span<const deck::Tile> tiles, deck::TabId tab) {
  for (const deck::Tile& tile : tiles)
    if (tile.tab == tab) return &tile;
  return nullptr;
}

void highlight(ImDrawList* painter, const deck::Rect& r) {
  ThemeHandle theme = current_theme();
  ImVec2 min(r.left + 2.0f, r.top + 2.0f), max(r.right - 2.0f, r.bottom - 2.0f);
  painter->AddRectFilled(min, max, paint(theme->magenta.scaled(0.1f)), 4.0f);
  painter->AddRect(min, max, paint(theme->magenta), 4.0f, 0, 2.0f);
}

// The cases are tried in order: a resize, a swap with a column, a drop target among the rows, and
// otherwise a release that only focuses. Nothing in the layout changes here.
void draw_overlay(const App& app, std::span<const deck::Tile> tiles, std::span<const deck::RowGroup> groups) {
  const ImGuiIO& io = ImGui::GetIO();
  if (app.deck.drag.kind == deck::DragKind::None || !ImGui::IsMousePosValid()) return;
  ThemeHandle theme = current_theme();
  ImDrawList* painter = ImGui::GetForegroundDrawList();
  const deck::TabId dragged = app.deck.drag.tab;
  if (const deck::Tile* own = tile_of(tiles, dragged)) {
    const deck::Rect& r = own->rect;
    painter->AddRect(to_im(r.left + 2.0f, r.top + 2.0f), to_im(r.right - 2.0f, r.bottom - 2.0f),
                     paint(theme->neon.scaled(0.6f)), 4.0f, 0, 1.0f);
  }
  const float x = io.MousePos.x, y = io.MousePos.y;
  std::string hint;
  if (app.deck.drag.kind == deck::DragKind::Resize) {
    hint = "⤡ resize";
  } else if (auto column = deck::column_at_point(app.deck.layout, app.deck.body_rect, dragged, x, y)) {
    if (const deck::Tile* target = tile_of(tiles, *column)) highlight(painter, target->rect);
    hint = "⇄ swap with the column";
  } else if (auto drop = deck::deck_drop_target(groups, dragged, x, y)) {
    if (const auto* swap = std::get_if<deck::DropSwap>(&*drop)) {
      if (const deck::Tile* target = tile_of(tiles, swap->tab)) highlight(painter, target->rect);
      std::string title;
      if (auto index = tab_index_of(app, swap->tab)) title = tab_title(app.tabs[*index]);
      hint = fmt::format("⇄ swap with {}", truncate_ellipsis(title, 24));
    } else if (const auto* into = std::get_if<deck::DropInto>(&*drop)) {
      for (const deck::RowGroup& group : groups) {
        if (group.row != into->row) continue;
        float line_x = into->index < group.tiles.size() ? group.tiles[into->index].rect.left - 6.5f
                                                        : group.tiles.back().rect.right + 6.5f;
        painter->AddLine(to_im(line_x, group.top()), to_im(line_x, group.bottom()), paint(theme->magenta), 3.0f);
      }
      hint = "▸ move here";
    } else if (const auto* row = std::get_if<deck::DropNewRow>(&*drop)) {
      float left = FLT_MAX, right = -FLT_MAX;
      for (const deck::RowGroup& group : groups)
        for (const deck::Tile& tile : group.tiles) {
          left = std::min(left, tile.rect.left);
          right = std::max(right, tile.rect.right);
        }
      // The starting value suits a new row after the last, which no group matches. With rows 0 and
      // 1, at = 1 moves the line to 6.5 above row 1, while at = 2 leaves it 6.5 below the last
      // row.
      float line_y = groups.empty() ? 0.0f : groups.back().bottom() + 6.5f;
      for (const deck::RowGroup& group : groups)
        if (group.row == row->at) {
          line_y = group.top() - 6.5f;
          break;
        }
      if (!groups.empty()) painter->AddLine(to_im(left, line_y), to_im(right, line_y), paint(theme->magenta), 3.0f);
      hint = "▤ new row";
    }
  } else {
    hint = "· release to focus";
  }
  hint_box(painter, io.MousePos, hint);
}

}  // namespace

std::optional<GestureEnd> deck_grab_areas(App& app, std::span<const deck::Tile> tiles) {
  std::optional<GestureEnd> end;
  const ImGuiIO& io = ImGui::GetIO();
  // The areas must stay while a gesture runs even if the key is let go, or the release would never
  // be seen on its button.
  if (!io.KeyShift && !io.KeyCtrl && app.deck.drag.kind == deck::DragKind::None) return end;
  for (const deck::Tile& tile : tiles) {
    const deck::Rect& r = tile.rect;
    ImGui::PushID("deck-grab");
    ImGui::PushID(static_cast<int>(tile.tab));
    ImGui::SetCursorScreenPos(to_im(r.left, r.top));
    ImGui::InvisibleButton("##grab", ImVec2(std::max(r.right - r.left, 1.0f), std::max(r.bottom - r.top, 1.0f)));
    // The key is read only at the press, so letting go of it later does not change the gesture.
    // With both keys held Shift wins and the tile moves.
    if (ImGui::IsItemActivated())
      app.deck.drag = {io.KeyShift ? deck::DragKind::Move : deck::DragKind::Resize, false, tile.tab};
    const bool mine = app.deck.drag.kind != deck::DragKind::None && app.deck.drag.tab == tile.tab;
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
      const bool moving = app.deck.drag.kind == deck::DragKind::Move || (app.deck.drag.kind == deck::DragKind::None && io.KeyShift);
      ImGui::SetMouseCursor(moving ? ImGuiMouseCursor_Hand : ImGuiMouseCursor_ResizeNWSE);
    }
    if (mine && ImGui::IsItemActive() && app.deck.drag.kind == deck::DragKind::Resize &&
        (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f)) {
      std::vector<deck::RowGroup> groups = deck::row_groups(app.deck.layout, tiles);
      deck::apply_resize_drag(app.deck.layout, tiles, groups, tile.tab, io.MouseDelta.x, io.MouseDelta.y);
      app.deck.drag.moved = true;
    }
    // app.deck.drag is left set here so that deck_dividers_and_drops can still draw the overlay
    // this frame before clearing it.
    if (mine && ImGui::IsItemDeactivated()) {
      GestureEnd drop{app.deck.drag.kind, tile.tab, app.deck.drag.moved, {}, std::nullopt};
      if (ImGui::IsMousePosValid()) drop.at = {io.MousePos.x, io.MousePos.y};
      else drop.at = {(r.left + r.right) / 2.0f, (r.top + r.bottom) / 2.0f};
      drop.press = std::array{io.MouseClickedPos[0].x, io.MouseClickedPos[0].y};
      end = drop;
    }
    ImGui::PopID();
    ImGui::PopID();
  }
  return end;
}

void deck_dividers_and_drops(App& app, std::span<const deck::Tile> tiles, const std::optional<GestureEnd>& end) {
  const ImGuiIO& io = ImGui::GetIO();
  deck::Deck& layout = app.deck.layout;
  std::vector<deck::RowGroup> groups = deck::row_groups(layout, tiles);
  std::vector<deck::Divider> dividers = deck::deck_dividers(layout, tiles, groups);
  // Changes are collected and applied after the loop, so every divider is measured against the
  // same weights and not ones a neighbour has just altered.
  std::vector<deck::DividerChange> changes;
  bool ended = false;
  for (std::size_t i = 0; i < dividers.size(); ++i) {
    const deck::Divider& divider = dividers[i];
    const deck::Rect& r = divider.rect;
    ImGui::PushID("deck-divider");
    ImGui::PushID(static_cast<int>(divider.kind));
    // The id comes from the divider's kind and its row or tab, not its place in the list, so ImGui
    // keeps the held strip active when that place shifts.
    ImGui::PushID(static_cast<int>(divider.kind == deck::DividerKind::Row ? divider.row : divider.tab));
    ImGui::SetCursorScreenPos(to_im(r.left, r.top));
    ImGui::InvisibleButton("##strip", ImVec2(std::max(r.right - r.left, 1.0f), std::max(r.bottom - r.top, 1.0f)));
    const bool vertical = divider.kind == deck::DividerKind::Row;
    if (ImGui::IsItemHovered() || ImGui::IsItemActive())
      ImGui::SetMouseCursor(vertical ? ImGuiMouseCursor_ResizeNS : ImGuiMouseCursor_ResizeEW);
    if (ImGui::IsItemActive()) {
      const float delta = vertical ? io.MouseDelta.y : io.MouseDelta.x;
      if (delta != 0.0f) {
        if (auto change = deck::divider_change(layout, groups, divider, delta, app.deck.body_rect))
          changes.push_back({divider, *change});
      }
    }
    if (ImGui::IsItemDeactivated()) ended = true;
    ImGui::PopID();
    ImGui::PopID();
    ImGui::PopID();
  }
  deck::apply_divider_changes(layout, changes);
  // Weights change on each frame of a drag, but the session is saved only once the strip is
  // released.
  if (ended) save_session_soon(app);

  draw_overlay(app, tiles, groups);

  if (end) {
    const GestureEnd& drop = *end;
    app.deck.drag = {};
    // A resize gesture that never moved was a plain click, so it goes to the tile and saves
    // nothing.
    if (drop.kind == deck::DragKind::Resize) {
      if (drop.moved) save_session_soon(app);
      else deck_find_tab(app, drop.tab);
    } else {
      if (deck::finish_move(layout, app.deck.body_rect, drop.tab, drop.press, drop.at)) save_session_soon(app);
      deck_find_tab(app, drop.tab);
    }
  } else if (app.deck.drag.kind != deck::DragKind::None && !ImGui::IsAnyMouseDown()) {
    // Without this, a tile that vanished while held would leave the gesture running, with no
    // button left to report its release.
    app.deck.drag = {};  // released outside every grab area
  }
}

}  // namespace tolvane::app
