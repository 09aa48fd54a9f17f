// Keyboard steering and resizing of the deck.
#include "deck_keys.hpp"

#include <algorithm>
#include <cmath>

namespace tolvane::deck {

namespace {

// Turns arrow keys into changes of the deck and into the tab that gets the focus next. Each
// operation on a given tile first looks up its place, which is either a cell in a row or a side
// column, and the two kinds follow different rules. Nudging and moving edit the deck in place,
// while steering and stepping only read it and return a tab. Double taps are told apart by a
// memory the caller keeps between presses.
std::vector<std::size_t> side_columns(const Deck& deck, Side side) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < deck.columns.size(); ++i) {
    if (deck.columns[i].side == side) out.push_back(i);
  }
  return out;
}

// The cell's centre as a fraction of its row; none when the row's total
// is unusable.
std::optional<float> centre_of(const DeckRow& row, std::size_t index) {
  // For weights 1 and 3, the second cell has 1 before it and a total of 4, so its centre is (1 +
  // 1.5) / 4 = 0.625. A row without cells totals 0 and gives none.
  float before = 0.0f;
  float total = 0.0f;
  for (std::size_t i = 0; i < row.cells.size(); ++i) {
    const float w = sane_weight(row.cells[i].weight);
    if (i < index) before += w;
    total += w;
  }
  if (!std::isfinite(total) || total <= 0.0f) return std::nullopt;
  return std::clamp((before + sane_weight(row.cells[index].weight) / 2.0f) / total, 0.0f, 1.0f);
}

}  // namespace

bool deck_key_nudge(Deck& deck, TabId tab, Direction direction) {
  const std::optional<DeckPlace> place = deck_place_of(deck, tab);
  if (!place) return false;
  const bool grow = direction == Direction::Right || direction == Direction::Down;
  const float change = grow ? key_nudge_step : -key_nudge_step;
  // The nudge calls' own results are not used; comparing with this copy tells whether anything
  // changed, so a tile already at its limit reports false.
  const Deck before = deck;
  if (const auto* cell = std::get_if<CellPlace>(&*place)) {
    if (direction == Direction::Left || direction == Direction::Right) {
      deck_nudge_cell(deck.rows, tab, change);
    } else {
      deck_nudge_row(deck.rows, cell->row, change);
    }
  } else {
    // A column is resized in width only, so up and down leave it alone.
    if (direction == Direction::Up || direction == Direction::Down) return false;
    const Side side = deck.columns[std::get<ColumnPlace>(*place).index].side;
    deck_nudge_column(deck, tab, side == Side::Right ? -change : change);
  }
  return !(deck == before);
}

bool deck_key_move(Deck& deck, TabId tab, Direction direction) {
  // Must come before the lookup: the place holds row indices, which dropping rows would shift. It
  // also keeps an empty row from counting as a neighbour or as the edge.
  drop_empty_rows(deck.rows);
  const std::optional<DeckPlace> place = deck_place_of(deck, tab);
  if (!place) return false;
  const auto* cell = std::get_if<CellPlace>(&*place);
  if (!cell) return false;
  auto& cells = deck.rows[cell->row].cells;

  switch (direction) {
    case Direction::Left:
      if (cell->index == 0) return false;
      std::swap(cells[cell->index], cells[cell->index - 1]);
      return true;
    case Direction::Right:
      if (cell->index + 1 >= cells.size()) return false;
      std::swap(cells[cell->index], cells[cell->index + 1]);
      return true;
    case Direction::Up:
    case Direction::Down: {
      const bool up = direction == Direction::Up;
      const bool at_edge = up ? cell->row == 0 : cell->row + 1 == deck.rows.size();
      // A lone cell at the edge already is its own row there; moving it would rebuild the same
      // grid.
      if (at_edge && cells.size() == 1) return false;
      // Copied before the erase, which shifts or destroys the element in the vector.
      const DeckCell moving = cells[cell->index];
      cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(cell->index));
      if (at_edge) {
        // Inserting can reallocate the rows, so the reference to the cells must not be used from
        // here on.
        deck.rows.insert(up ? deck.rows.begin() : deck.rows.end(), DeckRow{{moving}, 1.0f});
      } else {
        deck.rows[up ? cell->row - 1 : cell->row + 1].cells.push_back(moving);
      }
      // The emptied row goes last, because the target index above counts it. Moving a lone cell
      // down from row 0 targets row 1, which would become row 0 if the drop came first.
      drop_empty_rows(deck.rows);
      return true;
    }
  }
  return false;
}

std::optional<TabId> deck_edge_tile(const Deck& deck, TabId tab, Direction direction) {
  const std::optional<DeckPlace> place = deck_place_of(deck, tab);
  if (!place) return std::nullopt;
  const std::vector<std::size_t> left = side_columns(deck, Side::Left);
  const std::vector<std::size_t> right = side_columns(deck, Side::Right);

  if (const auto* cell = std::get_if<CellPlace>(&*place)) {
    const DeckRow& row = deck.rows[cell->row];
    switch (direction) {
      case Direction::Left:
        if (!left.empty()) return deck.columns[left.front()].tab;
        return row.cells.front().tab;
      case Direction::Right:
        if (!right.empty()) return deck.columns[right.back()].tab;
        return row.cells.back().tab;
      case Direction::Up:
      case Direction::Down: {
        const std::optional<float> f = centre_of(row, cell->index);
        if (!f) return std::nullopt;
        std::optional<std::size_t> target;
        // Up stops at the first row with cells, while down keeps overwriting and ends on the last.
        // The tile's own row has cells, so a target is found.
        for (std::size_t r = 0; r < deck.rows.size(); ++r) {
          if (deck.rows[r].cells.empty()) continue;
          if (!target || direction == Direction::Down) target = r;
          if (direction == Direction::Up) break;
        }
        return row_cell_at_fraction(deck.rows, *target, *f);
      }
    }
    return std::nullopt;
  }

  // From a column, the search takes the outermost column on the side pressed, then the middle row,
  // then the columns opposite. The answer can be the starting tile itself.
  const std::optional<std::size_t> middle = deck_middle_row(deck.rows);
  switch (direction) {
    case Direction::Up:
    case Direction::Down: return std::nullopt;
    case Direction::Left:
      if (!left.empty()) return deck.columns[left.front()].tab;
      if (middle) return deck.rows[*middle].cells.front().tab;
      if (!right.empty()) return deck.columns[right.front()].tab;
      return std::nullopt;
    case Direction::Right:
      if (!right.empty()) return deck.columns[right.back()].tab;
      if (middle) return deck.rows[*middle].cells.back().tab;
      if (!left.empty()) return deck.columns[left.back()].tab;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<TabId> deck_steer(const Deck& deck, TabId tab, Direction direction, bool double_tap) {
  if (double_tap) {
    const std::optional<TabId> edge = deck_edge_tile(deck, tab, direction);
    // When the tile already is the edge, the double tap falls through and acts as a single press.
    if (edge && *edge != tab) return edge;
  }
  return deck_neighbor(deck, tab, direction);
}

bool arrow_double_tap(std::optional<ArrowMemory>& memory, Direction direction,
                      std::chrono::steady_clock::time_point now) {
  const bool double_tap =
      memory && memory->direction == direction && (now < memory->at || now - memory->at < double_tap_window);
  if (double_tap) {
    // Forgetting the press makes a third quick one single again: presses at 0, 100 and 200 ms read
    // as single, double, single. A gap of exactly 350 ms is already too long.
    memory.reset();
  } else {
    memory = ArrowMemory{direction, now};
  }
  return double_tap;
}

std::optional<TabId> focus_step(const Deck& deck, std::optional<TabId> active, int step) {
  const std::vector<TabId> ids = deck_all_ids(deck);
  if (ids.empty()) return std::nullopt;
  std::size_t pos = 0;
  if (active) {
    if (auto it = std::find(ids.begin(), ids.end(), *active); it != ids.end()) pos = static_cast<std::size_t>(it - ids.begin());
  }
  const auto n = static_cast<long long>(ids.size());
  // The remainder of a negative number is negative or zero in C++, so n is added and the remainder
  // taken again. With three tiles, stepping -1 from position 0 gives -1, then 2, the last tile.
  // Signed arithmetic is needed for this.
  const long long next = ((static_cast<long long>(pos) + step) % n + n) % n;
  return ids[static_cast<std::size_t>(next)];
}

}  // namespace tolvane::deck
