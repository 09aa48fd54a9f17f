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
  std::array<float, 2> at{};                   // where the button went up
  std::optional<std::array<float, 2>> press;  // where the button went down
};

// Takes this frame's last pointer place from the window's events.
void track_deck_pointer(DeckState& deck, const FrameInput& input);

// The tile gestures, following this frame's pointer events: a press inside a
// tile with Shift held starts a move, with Ctrl a resize, whose moves apply
// at once. Also the grab areas over the tiles, placed before the tiles' own
// bodies so a gesture wins the pointer over a terminal's selection, present
// only while Shift or Ctrl is held or a gesture runs.
std::optional<GestureEnd> deck_grab_areas(App& app, const FrameInput& input, std::span<const deck::Tile> tiles);

// The dividers between tiles and their weight changes, following this
// frame's pointer events; the drag overlay, and the drop of a gesture that
// ended.
void deck_dividers_and_drops(App& app, const FrameInput& input, std::span<const deck::Tile> tiles,
                             const std::optional<GestureEnd>& end);

}  // namespace tolvane::app
