// The deck as the keyboard drives it: growing and shrinking the active tile
// in steps, moving it through the grid, steering to the neighbouring or the
// edge tile (a double tap of the same arrow), and stepping through the
// tiles in reading order.
#pragma once

#include "deck.hpp"

#include <chrono>
#include <optional>

namespace tolvane::deck {

// One keyboard resize step, in weight units.
inline constexpr float key_nudge_step = 0.1f;
// Two presses of one arrow closer than this are a double tap.
inline constexpr std::chrono::milliseconds double_tap_window{350};

// Grows (right, down) or shrinks (left, up) the tile by one step: a cell in
// its row's width or its row's height, a column in the deck's width (turned
// round for a right-side column). True when a weight changed.
bool deck_key_nudge(Deck& deck, TabId tab, Direction direction);

// Moves a row tile: left and right swap it with its row neighbour; up and
// down append it to the row above or below, or past the edge make it a row
// of its own there (unless it already is one). True when it moved.
bool deck_key_move(Deck& deck, TabId tab, Direction direction);

// The tile at the deck's edge in a direction, as a double tap reaches it;
// none where a double tap acts as a single press.
std::optional<TabId> deck_edge_tile(const Deck& deck, TabId tab, Direction direction);

// Where an arrow press steers the keyboard: the edge tile for a double tap
// when there is another one, else the neighbour; none when there is no tile
// that way.
std::optional<TabId> deck_steer(const Deck& deck, TabId tab, Direction direction, bool double_tap);

// The last plain arrow press, for telling double taps.
struct ArrowMemory {
  Direction direction = Direction::Left;
  std::chrono::steady_clock::time_point at;
};

// Whether this press is a double tap (same arrow within the window, or a
// clock that went backwards). A double tap forgets the memory; a single
// press is remembered.
bool arrow_double_tap(std::optional<ArrowMemory>& memory, Direction direction,
                      std::chrono::steady_clock::time_point now);

// The tile `step` places from the active one in reading order, wrapping
// around; from the first tile when the active one has no tile. None for a
// deck without tiles.
std::optional<TabId> focus_step(const Deck& deck, std::optional<TabId> active, int step);

}  // namespace tolvane::deck
