// The pointer's ways of reshaping the deck: dragging the gaps between tiles,
// Shift-dragging a tile to another place and Ctrl-dragging a tile to resize
// it, with the overlay that shows where a moved tile would land.
#pragma once

#include "app/app.hpp"

#include <array>
#include <optional>
#include <span>

namespace tolvane::app {

// Where a tile gesture ended this frame.
struct GestureEnd {
  deck::DragKind kind = deck::DragKind::None;
  deck::TabId tab = 0;
  bool moved = false;
  std::array<float, 2> at{};                   // the pointer, else the tile's centre
  std::optional<std::array<float, 2>> press;  // where the button went down
};

// The grab areas over the tiles, placed before the tiles' own bodies so a
// gesture wins the pointer over a terminal's selection. Active only while
// Shift or Ctrl is held or a gesture runs. Resize moves apply at once.
std::optional<GestureEnd> deck_grab_areas(App& app, std::span<const deck::Tile> tiles);

// The dividers between tiles and their weight changes, the drag overlay,
// and the drop of a gesture that ended.
void deck_dividers_and_drops(App& app, std::span<const deck::Tile> tiles, const std::optional<GestureEnd>& end);

}  // namespace tolvane::app
