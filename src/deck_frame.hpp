// What the deck drawing settles before it draws a frame: the deck brought in
// step with the tab list (or dealt afresh when it is empty), a zoom on a
// tab that is gone or minimized dropped, the active tile fetched back from
// the tray, the body left above the tray strip, and every tile's rectangle.
#pragma once

#include "deck.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tolvane::deck {

// The tray strip (24 points) and its gap to the tiles above.
inline constexpr float tray_strip_height = 30.5f;

struct DeckFramePlan {
  Rect area;                // the whole deck area
  Rect body;                // the area less the tray strip when it shows
  bool zoomed = false;      // one tile fills the body
  bool tray_shown = false;
  bool save = false;        // the deck changed in a way the session keeps
  std::vector<Tile> tiles;  // what to draw, in drawing order
};

// Settles the deck and the zoom for this frame. `tab_ids` are the open tabs
// in tab order and `active` an index into them.
DeckFramePlan deck_frame_plan(Deck& deck, std::optional<TabId>& zoomed, std::span<const TabId> tab_ids,
                              std::size_t active, DeckPreset preset, const Rect& area);

}  // namespace tolvane::deck
