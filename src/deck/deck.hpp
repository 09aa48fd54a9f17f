// The deck: where every open tab's tile stands in the window. A tile is a
// cell of one of the body's rows, a full-height column beside the body, or
// an entry in the tray of minimized tiles; every operation here is a plain
// function of the deck, run on the UI thread, naming tabs by id.
#pragma once

#include "deck/deck_weights.hpp"
#include "state/session.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::deck {

// The session file stores places with the same records the deck keeps.
using Side = ColumnSide;
using tolvane::Origin;

// Points between neighbouring tiles, rows and columns.
inline constexpr float tile_gap = 13.0f;
// A new deck gives the body twice a column's share of the width.
inline constexpr float default_body_weight = 2.0f;

struct DeckColumn {
  TabId tab = 0;
  float weight = 1.0f;  // share of the deck's width against the body
  Side side = Side::Left;

  friend bool operator==(const DeckColumn&, const DeckColumn&) = default;
};

struct MinimizedTile {
  TabId tab = 0;
  Origin origin;  // where it goes back to

  friend bool operator==(const MinimizedTile&, const MinimizedTile&) = default;
};

struct Deck {
  std::vector<DeckRow> rows;             // top to bottom
  // All left columns (window edge towards the body), then all right ones
  // (body towards the window edge).
  std::vector<DeckColumn> columns;
  std::vector<MinimizedTile> minimized;  // the tray, oldest first
  float body_weight = default_body_weight;

  friend bool operator==(const Deck&, const Deck&) = default;
};

// Logical points: left, top, right, bottom.
struct Rect {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;

  bool contains(float x, float y) const { return x >= left && x <= right && y >= top && y <= bottom; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Tile {
  TabId tab = 0;
  Rect rect;

  friend bool operator==(const Tile&, const Tile&) = default;
};

enum class Direction { Left, Right, Up, Down };

enum class DeckPreset { Ops, Focus, Even };

// "ops", "focus", "even".
std::string_view preset_name(DeckPreset preset);
// The preset a setting text names; none for any other text.
std::optional<DeckPreset> preset_from_name(std::string_view name);
// ops → focus → even → ops.
DeckPreset next_preset(DeckPreset preset);

// A place a tile can be taken out of.
struct CellPlace {
  std::size_t row = 0;
  std::size_t index = 0;
};
struct ColumnPlace {
  std::size_t index = 0;  // in Deck::columns
};
using DeckPlace = std::variant<CellPlace, ColumnPlace>;

// Where the tab is placed (a cell or a column); none in the tray or unknown.
std::optional<DeckPlace> deck_place_of(const Deck& deck, TabId tab);
bool deck_is_placed(const Deck& deck, TabId tab);
bool deck_in_tray(const Deck& deck, TabId tab);
// Number of cells plus columns.
std::size_t deck_placed_count(const Deck& deck);
// Removes rows without cells, keeping the others' order.
void drop_empty_rows(std::vector<DeckRow>& rows);

// Left columns, then the cells row by row, then right columns; no tray.
std::vector<TabId> deck_all_ids(const Deck& deck);
// The tray's tabs in tray order, each once, leaving out any that is placed.
std::vector<TabId> deck_tray_ids(const Deck& deck);

// Every placed tile's rectangle inside `area`, in the order of
// `deck_all_ids`; empty when a coordinate of `area` is not finite.
std::vector<Tile> deck_layout(const Deck& deck, const Rect& area);

// Move weight between the named cell, row or column and its partner; a
// positive change grows the named one. Changes that are zero or not finite,
// and names without a partner, change nothing.
void deck_nudge_cell(std::vector<DeckRow>& rows, TabId tab, float change);
void deck_nudge_row(std::vector<DeckRow>& rows, std::size_t row, float change);
void deck_nudge_column(Deck& deck, TabId tab, float change);

// The tile one step from `tab` in a direction; none at the deck's edge, for
// a tile in the tray and for an unknown tab.
std::optional<TabId> deck_neighbor(const Deck& deck, TabId tab, Direction direction);
// The row holding the body's vertical middle, among rows with cells.
std::optional<std::size_t> deck_middle_row(std::span<const DeckRow> rows);
// The cell of a row under a fraction (0..1) of its width.
std::optional<TabId> row_cell_at_fraction(std::span<const DeckRow> rows, std::size_t row, float fraction);

// A fresh deck of the ids laid out by a preset: no columns, empty tray.
Deck deck_from_preset(DeckPreset preset, std::span<const TabId> ids);

// Reconciles the deck with the open tabs (in tab order): tiles of closed
// tabs and repeated ids leave, new tabs join the end of the last row, and a
// deck left with nothing placed gets its last minimized tile back.
void deck_sync(Deck& deck, std::span<const TabId> ids);

// Moves a placed tile to the end of the tray; false for the last placed
// tile, a tile already in the tray and an unknown tab.
bool deck_minimize(Deck& deck, TabId tab);
// Takes the tile at a place out (a row left empty goes with it) and says
// where it stood; none when the place does not exist.
std::optional<Origin> deck_detach(Deck& deck, const DeckPlace& place);
// Puts a tile back where an origin says, as near as the deck now allows.
void deck_place_at_origin(Deck& deck, TabId tab, const Origin& origin);
// Inserts a column before the side's column at `position`, else after the
// side's last column.
void deck_insert_column(Deck& deck, Side side, std::size_t position, DeckColumn column);
// Moves a tray tile back to its origin; false when it is placed or not in
// the tray.
bool deck_restore(Deck& deck, TabId tab);
// Restores the most recently minimized tile that is not placed; the tab
// that came back, none when there was none.
std::optional<TabId> deck_restore_last(Deck& deck);
// Two placed tiles trade slots; each slot keeps its weight (and side).
bool deck_swap(Deck& deck, TabId a, TabId b);
// Gives a row tile a whole column on its nearer side, or puts a column tile
// back into the middle row; false when nothing moved (a tray tile, an
// unknown tab, or the only placed tile).
bool deck_toggle_column(Deck& deck, TabId tab);

}  // namespace tolvane::deck
