// Divider strips, grab areas, the drag overlay and the drops.
#include "app/deck/deck_dividers.hpp"

#include "app/deck/close_tabs.hpp"
#include "app/deck/deck_actions.hpp"
#include "app/kit/ui_kit.hpp"
#include "base/ui_text.hpp"
#include "config/theme.hpp"
#include "deck/deck_commands.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tolvane::app {
namespace {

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

// The same strip in another frame: its place among the tiles, not its rect.
bool same_divider(const deck::Divider& a, const deck::Divider& b) {
  return a.kind == b.kind && a.tab == b.tab && a.row == b.row && a.side == b.side;
}

// The window's pointer events of this frame in order, which the deck's drags
// follow: the toolkit reads the pointer only at frame time, so a press and a
// move off its place in one frame would look to it like a press where the
// move ended. Moves go to `moved(x, y)`, the primary button's presses and
// releases to `button(event)`.
template <typename Moved, typename Button>
void walk_pointer(const FrameInput& input, Moved&& moved, Button&& button) {
  for (const InputEvent& event : input.events) {
    if (const auto* move = std::get_if<PointerMovedEvent>(&event)) moved(move->x, move->y);
    else if (const auto* press = std::get_if<PointerButtonEvent>(&event);
             press && press->button == PointerButton::Primary)
      button(*press);
  }
}

// Whether a press may start a deck drag: the deck, not a window, popup or
// modal above it, is under the pointer. Call within the deck's window.
bool deck_takes_press() {
  return ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem | ImGuiHoveredFlags_ChildWindows);
}

void draw_overlay(const App& app, std::span<const deck::Tile> tiles, std::span<const deck::RowGroup> groups) {
  if (app.deck.drag.kind == deck::DragKind::None || !app.deck.pointer) return;
  const ImVec2 pointer((*app.deck.pointer)[0], (*app.deck.pointer)[1]);
  ThemeHandle theme = current_theme();
  ImDrawList* painter = ImGui::GetForegroundDrawList();
  const deck::TabId dragged = app.deck.drag.tab;
  if (const deck::Tile* own = tile_of(tiles, dragged)) {
    const deck::Rect& r = own->rect;
    painter->AddRect(to_im(r.left + 2.0f, r.top + 2.0f), to_im(r.right - 2.0f, r.bottom - 2.0f),
                     paint(theme->neon.scaled(0.6f)), 4.0f, 0, 1.0f);
  }
  const float x = pointer.x, y = pointer.y;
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
  hint_box(painter, pointer, hint);
}

}  // namespace

void track_deck_pointer(DeckState& deck, const FrameInput& input) {
  for (const InputEvent& event : input.events) {
    if (const auto* moved = std::get_if<PointerMovedEvent>(&event)) deck.pointer = std::array{moved->x, moved->y};
    else if (const auto* button = std::get_if<PointerButtonEvent>(&event))
      deck.pointer = std::array{button->x, button->y};
  }
}

std::optional<GestureEnd> deck_grab_areas(App& app, const FrameInput& input, std::span<const deck::Tile> tiles) {
  std::optional<GestureEnd> end;
  DeckState& deck = app.deck;
  deck::DeckDrag& drag = deck.drag;

  // The gesture: a press inside a tile with Shift (move) or Ctrl (resize)
  // held starts it, moves resize at once, the release ends it.
  const bool takes_press = deck_takes_press();
  std::array<float, 2> at = deck.drag_at;
  const auto resize = [&] {
    const float dx = at[0] - deck.drag_at[0], dy = at[1] - deck.drag_at[1];
    deck.drag_at = at;
    if (drag.kind != deck::DragKind::Resize || (dx == 0.0f && dy == 0.0f)) return;
    if (!tile_of(tiles, drag.tab)) return;
    std::vector<deck::RowGroup> groups = deck::row_groups(deck.layout, tiles);
    deck::apply_resize_drag(deck.layout, tiles, groups, drag.tab, dx, dy);
    drag.moved = true;
  };
  walk_pointer(
      input, [&](float x, float y) { at = {x, y}; },
      [&](const PointerButtonEvent& button) {
        if (button.pressed) {
          if (drag.kind != deck::DragKind::None || end || deck.divider_grab || !takes_press) return;
          if (!button.modifiers.shift && !button.modifiers.ctrl) return;
          for (const deck::Tile& tile : tiles)
            if (tile.rect.contains(button.x, button.y)) {
              drag = {button.modifiers.shift ? deck::DragKind::Move : deck::DragKind::Resize, false, tile.tab};
              deck.drag_press = deck.drag_at = at = {button.x, button.y};
              break;
            }
        } else if (drag.kind != deck::DragKind::None) {
          at = {button.x, button.y};
          resize();
          end = GestureEnd{drag.kind, drag.tab, drag.moved, at, deck.drag_press};
          drag = {};
        }
      });
  if (drag.kind != deck::DragKind::None) resize();
  if (end) {
    // The overlay and the drop read the gesture as it ran.
    drag = {end->kind, end->moved, end->tab};
  } else if (drag.kind != deck::DragKind::None && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
    // A release the window never reported (it went to another program):
    // a resize keeps what it did, a move lands nowhere.
    if (drag.kind == deck::DragKind::Resize) end = GestureEnd{drag.kind, drag.tab, drag.moved, at, deck.drag_press};
    else drag = {};
  }

  // The grab areas keep the toolkit's press from the tiles' bodies while a
  // modifier is held or a gesture runs, and show the gesture's cursor.
  const ImGuiIO& io = ImGui::GetIO();
  if (!io.KeyShift && !io.KeyCtrl && drag.kind == deck::DragKind::None) return end;
  for (const deck::Tile& tile : tiles) {
    const deck::Rect& r = tile.rect;
    ImGui::PushID("deck-grab");
    ImGui::PushID(static_cast<int>(tile.tab));
    ImGui::SetCursorScreenPos(to_im(r.left, r.top));
    ImGui::InvisibleButton("##grab", ImVec2(std::max(r.right - r.left, 1.0f), std::max(r.bottom - r.top, 1.0f)));
    const bool mine = drag.kind != deck::DragKind::None && drag.tab == tile.tab;
    if (ImGui::IsItemHovered() || mine) {
      const bool moving = drag.kind == deck::DragKind::Move || (drag.kind == deck::DragKind::None && io.KeyShift);
      ImGui::SetMouseCursor(moving ? ImGuiMouseCursor_Hand : ImGuiMouseCursor_ResizeNWSE);
    }
    ImGui::PopID();
    ImGui::PopID();
  }
  return end;
}

void deck_dividers_and_drops(App& app, const FrameInput& input, std::span<const deck::Tile> tiles,
                             const std::optional<GestureEnd>& end) {
  deck::Deck& layout = app.deck.layout;
  std::vector<deck::RowGroup> groups = deck::row_groups(layout, tiles);
  std::vector<deck::Divider> dividers = deck::deck_dividers(layout, tiles, groups);
  std::vector<deck::DividerChange> changes;
  std::optional<DividerGrab>& grab = app.deck.divider_grab;
  bool ended = false;

  // The strips: the resize cursor on hover, and the press kept from the
  // panel behind them.
  for (const deck::Divider& divider : dividers) {
    const deck::Rect& r = divider.rect;
    ImGui::PushID("deck-divider");
    ImGui::PushID(static_cast<int>(divider.kind));
    ImGui::PushID(static_cast<int>(divider.kind == deck::DividerKind::Row ? divider.row : divider.tab));
    ImGui::SetCursorScreenPos(to_im(r.left, r.top));
    ImGui::InvisibleButton("##strip", ImVec2(std::max(r.right - r.left, 1.0f), std::max(r.bottom - r.top, 1.0f)));
    const bool held = grab && same_divider(grab->divider, divider);
    const bool vertical = divider.kind == deck::DividerKind::Row;
    if (ImGui::IsItemHovered() || held)
      ImGui::SetMouseCursor(vertical ? ImGuiMouseCursor_ResizeNS : ImGuiMouseCursor_ResizeEW);
    ImGui::PopID();
    ImGui::PopID();
    ImGui::PopID();
  }

  // The drag follows the window's own pointer events in order; what lies
  // above the deck (a window, a popup, a modal) keeps the press.
  const bool deck_hovered = deck_takes_press();
  const auto settle = [&] {
    DividerGrab& held = *grab;
    const bool vertical = held.divider.kind == deck::DividerKind::Row;
    const float delta = vertical ? held.at[1] - held.from[1] : held.at[0] - held.from[0];
    held.from = held.at;
    if (delta == 0.0f) return;
    auto now = std::find_if(dividers.begin(), dividers.end(),
                            [&](const deck::Divider& divider) { return same_divider(divider, held.divider); });
    if (now == dividers.end()) return;
    if (auto change = deck::divider_change(layout, groups, *now, delta, app.deck.body_rect))
      changes.push_back({*now, *change});
  };
  walk_pointer(
      input,
      [&](float x, float y) {
        if (grab) grab->at = {x, y};
      },
      [&](const PointerButtonEvent& button) {
        if (button.pressed && !grab && deck_hovered && app.deck.drag.kind == deck::DragKind::None) {
          for (const deck::Divider& divider : dividers)
            if (divider.rect.contains(button.x, button.y)) {
              grab = DividerGrab{divider, {button.x, button.y}, {button.x, button.y}};
              break;
            }
        } else if (!button.pressed && grab) {
          grab->at = {button.x, button.y};
          settle();
          grab.reset();
          ended = true;
        }
      });
  if (grab) {
    settle();
    // A release the window never reported (it went to another program).
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
      grab.reset();
      ended = true;
    }
  }
  deck::apply_divider_changes(layout, changes);
  if (ended) save_session_soon(app);

  draw_overlay(app, tiles, groups);

  if (end) {
    const GestureEnd& drop = *end;
    app.deck.drag = {};
    if (drop.kind == deck::DragKind::Resize) {
      if (drop.moved) save_session_soon(app);
      else deck_find_tab(app, drop.tab);
    } else {
      if (deck::finish_move(layout, app.deck.body_rect, drop.tab, drop.press, drop.at)) save_session_soon(app);
      deck_find_tab(app, drop.tab);
    }
  }
}

}  // namespace tolvane::app
