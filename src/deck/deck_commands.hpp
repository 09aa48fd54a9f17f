// The deck commands that the frame, the shortcut table and the palette
// share and that touch the members beside the deck (the zoomed tile and the
// active tab): zoom, minimize and column toggles, the column under a point
// and the tab list's number labels.
#pragma once

#include "deck/deck.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace tolvane::deck {

// The zoomed tab after the zoom is switched for the active tab: off when it
// was the zoomed one, else on it. Logs the change.
std::optional<TabId> toggle_zoom(TabId active, std::optional<TabId> zoomed);

struct MinimizeOutcome {
  bool done = false;
  std::optional<TabId> focus;  // the neighbour to make active
};

// Minimizes a tile into the tray: clears the zoom on it, and when it was
// the active tab names its neighbour in the deck (the next tile, or the one
// before the last) to focus. Logs when done; the caller then saves the
// session. `tab_ids` are the open tabs in order, `active` an index into them.
MinimizeOutcome minimize_tab(Deck& deck, std::optional<TabId>& zoomed, std::span<const TabId> tab_ids,
                             std::size_t active, TabId tab);

// Gives a row tile a whole column, or puts a column tile back in the rows;
// clears the zoom when it moved and returns true (the caller then saves).
bool toggle_tile_column(Deck& deck, std::optional<TabId>& zoomed, TabId tab);

// The column tile (not `leave_out`) whose rectangle, laid out over `body`,
// holds the point, edges included.
std::optional<TabId> column_at_point(const Deck& deck, const Rect& body, TabId leave_out, float x, float y);

// The tab list's row label: "▴" for a minimized tab, the chord of ⌘1..⌘9
// for numbers 0..8, the number plus one beyond, "·" without a number.
std::string tab_number_label(bool minimized, std::optional<std::size_t> number);

}  // namespace tolvane::deck
