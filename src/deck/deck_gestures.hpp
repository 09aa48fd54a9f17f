// The pointer's ways of reshaping the deck, as geometry over the frame's
// tile list: the dividers between tiles and how far a divider drag moves
// weight, the Ctrl-drag resize, and where a Shift-dragged tile would land
// and how the deck changes when it is dropped there.
#pragma once

#include "deck/deck.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tolvane::deck {

// A press and release closer than this many points is a click, not a move.
inline constexpr float click_slop = 6.0f;

enum class DragKind { None, Move, Resize };

// The drag gesture in progress; lives across frames while the button is held.
struct DeckDrag {
  DragKind kind = DragKind::None;
  bool moved = false;
  TabId tab = 0;

  friend bool operator==(const DeckDrag&, const DeckDrag&) = default;
};

// The tiles of one non-empty row, as laid out this frame.
struct RowGroup {
  std::size_t row = 0;  // index in Deck::rows
  std::vector<Tile> tiles;

  float top() const { return tiles.front().rect.top; }
  float bottom() const { return tiles.front().rect.bottom; }
};

// Splits the tile list's row cells by row, in list order.
std::vector<RowGroup> row_groups(const Deck& deck, std::span<const Tile> tiles);

enum class DividerKind { Cell, Row, Column };

// A strip between tiles that a drag resizes across.
struct Divider {
  DividerKind kind = DividerKind::Cell;
  Rect rect;
  TabId tab = 0;        // cell: the left tile; column: the column's tile
  std::size_t row = 0;  // row: the row above the strip
  Side side = Side::Left;
};

// Every divider of the frame: between neighbouring cells, below each row
// but the last, and on the body's side of each column.
std::vector<Divider> deck_dividers(const Deck& deck, std::span<const Tile> tiles, std::span<const RowGroup> groups);

// The column share's total that pointer movement is scaled by.
float column_total(const Deck& deck);

// The weight change that moves a divider by exactly `delta` points (dx, or
// dy for a row border) when the deck is laid out in `body`, the rectangle
// its columns and rows share; none when it moves nothing.
std::optional<float> divider_change(const Deck& deck, std::span<const RowGroup> groups, const Divider& divider,
                                    float delta, const Rect& body);

struct DividerChange {
  Divider divider;
  float change = 0.0f;
};

// Applies a frame's queued divider changes: cells first, then rows, then
// columns, each in queue order.
void apply_divider_changes(Deck& deck, std::span<const DividerChange> changes);

// A Ctrl-drag of a tile by (dx, dy) points moves its right and bottom
// borders with the pointer: a cell resizes against its right neighbour and
// its row against the next; the last cell of a row and the last row have
// the deck's edge there and stay. A column moves its inner border against
// its partner.
void apply_resize_drag(Deck& deck, std::span<const Tile> tiles, std::span<const RowGroup> groups, TabId tab,
                       float dx, float dy);

// Where a moved tile lands.
struct DropSwap {
  TabId tab = 0;
  friend bool operator==(const DropSwap&, const DropSwap&) = default;
};
struct DropInto {
  std::size_t row = 0;
  std::size_t index = 0;  // before this position
  friend bool operator==(const DropInto&, const DropInto&) = default;
};
struct DropNewRow {
  static constexpr std::size_t after_last = std::numeric_limits<std::size_t>::max();
  std::size_t at = 0;
  friend bool operator==(const DropNewRow&, const DropNewRow&) = default;
};
using DeckDrop = std::variant<DropSwap, DropInto, DropNewRow>;

// "Swap(7)", "Into { row: 1, index: 2 }", "NewRow { at: 0 }".
std::string drop_text(const DeckDrop& drop);

// The drop target under (x, y) for the dragged tab; none over the dragged
// tile itself and when there are no rows.
std::optional<DeckDrop> deck_drop_target(std::span<const RowGroup> groups, TabId dragged, float x, float y);

// Carries a drop out; true when the deck changed. A drop next to the tile's
// own place, onto a row that is gone, or of a tray tile changes nothing.
bool apply_deck_drop(Deck& deck, TabId dragged, const DeckDrop& drop);

// The end of a Shift-drag: a click when the pointer moved less than
// `click_slop`; otherwise a swap with a column under the pointer, else the
// drop target's move. True when the deck changed (the caller then saves the
// session); the dragged tab becomes the active one either way.
bool finish_move(Deck& deck, const Rect& body, TabId dragged, std::optional<std::array<float, 2>> press,
                 std::array<float, 2> drop);

}  // namespace tolvane::deck
