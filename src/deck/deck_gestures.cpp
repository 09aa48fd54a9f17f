// Divider and drag geometry over the frame's tile list, and the deck
// changes a finished Shift-drag makes.
#include "deck/deck_gestures.hpp"

#include "base/log.hpp"
#include "deck/deck_commands.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace tolvane::deck {

namespace {

const log::Target& logger() {
  static const log::Target target("tolvane::app::deck");
  return target;
}

// The pointer leads into the caller's span, so it lasts only as long as the groups do;
// apply_resize_drag also relies on this to tell the last row by address.
const RowGroup* group_of(std::span<const RowGroup> groups, TabId tab) {
  for (const RowGroup& g : groups) {
    for (const Tile& t : g.tiles) {
      if (t.tab == tab) return &g;
    }
  }
  return nullptr;
}

// The group's horizontal span: its last right edge less its first left edge.
float group_span(const RowGroup& g) { return g.tiles.back().rect.right - g.tiles.front().rect.left; }

bool has_body(const Deck& deck) {
  return std::any_of(deck.rows.begin(), deck.rows.end(), [](const DeckRow& r) { return !r.cells.empty(); });
}

// The weight sums the layout shares lengths by: every weight made sane,
// and only the rows that hold cells.
float cell_weight_sum(const DeckRow& row) {
  float sum = 0.0f;
  for (const DeckCell& c : row.cells) sum += sane_weight(c.weight);
  return sum;
}

float row_weight_sum(const Deck& deck) {
  float sum = 0.0f;
  for (const DeckRow& r : deck.rows) {
    // A row without cells gets no height in the layout, so its weight must not dilute the sum.
    if (!r.cells.empty()) sum += sane_weight(r.weight);
  }
  return sum;
}

std::size_t rows_with_cells(const Deck& deck) {
  return static_cast<std::size_t>(
      std::count_if(deck.rows.begin(), deck.rows.end(), [](const DeckRow& r) { return !r.cells.empty(); }));
}

// The bands across the deck's width: every column, and the body as one.
std::size_t column_bands(const Deck& deck) { return deck.columns.size() + (has_body(deck) ? 1 : 0); }

// The weight a divider between `parts` neighbours over `length` points
// must move for its edge to go `delta` points: the layout shares only the
// length less the gaps among weights summing to `sum`, so that is the
// length one weight unit is measured against. None when it moves nothing.
std::optional<float> weight_for_move(float delta, std::size_t parts, float length, float sum) {
  // Two parts over 1013 points leave 1000 to share after one gap of 13; moving 50 points with
  // weights summing to 2 then takes 50 / 1000 * 2 = 0.1.
  const float shared = fit_gaps(parts, length, tile_gap).shared;
  // Written as negated comparisons so that a NaN is turned away along with zero and negative
  // values.
  if (!(shared > 0.0f) || !(sum > 0.0f)) return std::nullopt;
  const float change = delta / shared * sum;
  if (!std::isfinite(change) || change == 0.0f) return std::nullopt;
  return change;
}

// Takes a cell out and returns it with its weight. The place must exist in the deck as it is now.
// A row emptied here stays in the list, so row indices held by the caller remain valid until it
// calls drop_empty_rows.
DeckCell take_cell(Deck& deck, const CellPlace& place) {
  auto& cells = deck.rows[place.row].cells;
  const DeckCell cell = cells[place.index];
  cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(place.index));
  return cell;
}

}  // namespace

std::vector<RowGroup> row_groups(const Deck& deck, std::span<const Tile> tiles) {
  // Keeps the list's order, which for deck_layout's tiles runs row by row; the split below counts
  // on that.
  std::vector<Tile> cells;
  for (const Tile& t : tiles) {
    const std::optional<DeckPlace> place = deck_place_of(deck, t.tab);
    if (place && std::holds_alternative<CellPlace>(*place)) cells.push_back(t);
  }
  std::vector<RowGroup> groups;
  std::size_t next = 0;
  // Hands out cells by each row's count, not by tab: rows of 2, 0 and 3 cells give groups for rows
  // 0 and 2. A list that is too short leaves the last group partial, but no group is ever empty,
  // which RowGroup's top() and bottom() need.
  for (std::size_t r = 0; r < deck.rows.size() && next < cells.size(); ++r) {
    const std::size_t n = deck.rows[r].cells.size();
    if (n == 0) continue;
    RowGroup g;
    g.row = r;
    const std::size_t end = std::min(next + n, cells.size());
    g.tiles.assign(cells.begin() + static_cast<std::ptrdiff_t>(next), cells.begin() + static_cast<std::ptrdiff_t>(end));
    next = end;
    groups.push_back(std::move(g));
  }
  return groups;
}

std::vector<Divider> deck_dividers(const Deck& deck, std::span<const Tile> tiles, std::span<const RowGroup> groups) {
  std::vector<Divider> out;
  float rows_left = 0.0f;
  float rows_right = 0.0f;
  bool first = true;
  for (const RowGroup& g : groups) {
    for (const Tile& t : g.tiles) {
      // The first tile seeds both limits, so the initial zeros never count as an edge; row strips
      // then span the widest reach of all rows.
      rows_left = first ? t.rect.left : std::min(rows_left, t.rect.left);
      rows_right = first ? t.rect.right : std::max(rows_right, t.rect.right);
      first = false;
    }
  }
  for (const RowGroup& g : groups) {
    for (std::size_t i = 0; i + 1 < g.tiles.size(); ++i) {
      const Rect& a = g.tiles[i].rect;
      const Rect& b = g.tiles[i + 1].rect;
      // The strip fills the space actually left between the two tiles. It carries the left tile's
      // tab, so a positive change grows that tile and moves the strip to the right.
      out.push_back({DividerKind::Cell, {a.right, a.top, b.left, a.bottom}, g.tiles[i].tab, g.row, Side::Left});
    }
  }
  for (std::size_t k = 0; k + 1 < groups.size(); ++k) {
    const float bottom = groups[k].bottom();
    // A row strip is named by its row index alone; the tab 0 is only a filler that divider_change
    // and apply_divider_changes do not read for this kind.
    out.push_back({DividerKind::Row, {rows_left, bottom, rows_right, bottom + tile_gap}, 0, groups[k].row, Side::Left});
  }
  for (const DeckColumn& c : deck.columns) {
    auto it = std::find_if(tiles.begin(), tiles.end(), [&](const Tile& t) { return t.tab == c.tab; });
    if (it == tiles.end()) continue;
    const Rect& r = it->rect;
    // The border facing the body is the left edge of a right column and the right edge of a left
    // one.
    const Rect strip = c.side == Side::Right ? Rect{r.left - tile_gap, r.top, r.left, r.bottom}
                                              : Rect{r.right, r.top, r.right + tile_gap, r.bottom};
    out.push_back({DividerKind::Column, strip, c.tab, 0, c.side});
  }
  return out;
}

float column_total(const Deck& deck) {
  // The body counts once, as a single band with its own weight, and only while some row holds a
  // cell.
  float sum = has_body(deck) ? sane_weight(deck.body_weight) : 0.0f;
  for (const DeckColumn& c : deck.columns) sum += sane_weight(c.weight);
  // fmax keeps the total from falling under fallback_weight and also ignores a NaN sum.
  return std::fmax(sum, fallback_weight);
}

std::optional<float> divider_change(const Deck& deck, std::span<const RowGroup> groups, const Divider& divider,
                                    float delta, const Rect& body) {
  if (delta == 0.0f || !std::isfinite(delta)) return std::nullopt;
  switch (divider.kind) {
    case DividerKind::Cell: {
      const RowGroup* g = group_of(groups, divider.tab);
      // The groups are passed in apart from the deck, so a row index that the deck no longer has
      // is caught before it is used.
      if (!g || g->row >= deck.rows.size()) return std::nullopt;
      const DeckRow& row = deck.rows[g->row];
      // The length is the row's own laid-out span, since cells share weight only within their row.
      return weight_for_move(delta, row.cells.size(), group_span(*g), cell_weight_sum(row));
    }
    case DividerKind::Row:
      // The rows stand over the whole height of the deck's area.
      return weight_for_move(delta, rows_with_cells(deck), body.bottom - body.top, row_weight_sum(deck));
    case DividerKind::Column: {
      // Pulling a right column's border inward (leftward) widens it.
      const float dx = divider.side == Side::Right ? -delta : delta;
      return weight_for_move(dx, column_bands(deck), body.right - body.left, column_total(deck));
    }
  }
  return std::nullopt;
}

void apply_divider_changes(Deck& deck, std::span<const DividerChange> changes) {
  // The outer loop sets the order of kinds and the inner one keeps queue order. Nudges shift
  // weight without adding or removing rows, so the row indices stored in later entries still hold.
  for (DividerKind kind : {DividerKind::Cell, DividerKind::Row, DividerKind::Column}) {
    for (const DividerChange& c : changes) {
      if (c.divider.kind != kind) continue;
      switch (kind) {
        case DividerKind::Cell: deck_nudge_cell(deck.rows, c.divider.tab, c.change); break;
        case DividerKind::Row: deck_nudge_row(deck.rows, c.divider.row, c.change); break;
        case DividerKind::Column: deck_nudge_column(deck, c.divider.tab, c.change); break;
      }
    }
  }
}

void apply_resize_drag(Deck& deck, std::span<const Tile> tiles, std::span<const RowGroup> groups, TabId tab,
                       float dx, float dy) {
  const std::optional<DeckPlace> place = deck_place_of(deck, tab);
  if (!place) return;
  if (const auto* cell = std::get_if<CellPlace>(&*place)) {
    const RowGroup* g = group_of(groups, tab);
    if (!g) return;
    // The borders that follow the pointer are the right and the bottom one.
    // The last cell's right border and the last row's bottom are the deck's
    // own edge: they stay, rather than the nudge's fallback partner (the
    // cell or row before) moving the other border against the pointer.
    const bool last_cell = cell->index + 1 >= deck.rows[cell->row].cells.size();
    // Compares addresses, which works because group_of returned a pointer into this same span.
    const bool last_row = g == &groups.back();
    if (dx != 0.0f && !last_cell) {
      const DeckRow& row = deck.rows[cell->row];
      if (auto change = weight_for_move(dx, row.cells.size(), group_span(*g), cell_weight_sum(row)))
        deck_nudge_cell(deck.rows, tab, *change);
    }
    if (dy != 0.0f && !last_row) {
      // Not being the last row means there are at least two groups, and their outer edges give the
      // height that the rows share.
      const float height = groups.back().bottom() - groups.front().top();
      if (auto change = weight_for_move(dy, rows_with_cells(deck), height, row_weight_sum(deck)))
        deck_nudge_row(deck.rows, cell->row, *change);
    }
    return;
  }
  // A column stands at full height, so dy has nothing to move here.
  if (dx == 0.0f || tiles.empty()) return;
  float min_left = tiles.front().rect.left;
  float max_right = tiles.front().rect.right;
  for (const Tile& t : tiles) {
    min_left = std::min(min_left, t.rect.left);
    max_right = std::max(max_right, t.rect.right);
  }
  // The tiles stand over the deck's whole width, in one band per column
  // and one for the body.
  const float extent = max_right - min_left;
  const DeckColumn& column = deck.columns[std::get<ColumnPlace>(*place).index];
  // The inner border of a right column is on its left, so moving the pointer left by 20 points
  // must count as 20 points of growth.
  const float signed_dx = column.side == Side::Right ? -dx : dx;
  if (auto change = weight_for_move(signed_dx, column_bands(deck), extent, column_total(deck)))
    deck_nudge_column(deck, tab, *change);
}

std::string drop_text(const DeckDrop& drop) {
  if (const auto* s = std::get_if<DropSwap>(&drop)) return fmt::format("Swap({})", s->tab);
  if (const auto* i = std::get_if<DropInto>(&drop)) return fmt::format("Into {{ row: {}, index: {} }}", i->row, i->index);
  // With the other two alternatives ruled out, std::get cannot throw. The doubled braces print as
  // single ones.
  return fmt::format("NewRow {{ at: {} }}", std::get<DropNewRow>(drop).at);
}

// Finds the row by y first, then the tile by x, and splits that tile into thirds: the outer ones
// insert beside it and the middle one swaps. Points above, between or below the rows ask for a new
// row.
std::optional<DeckDrop> deck_drop_target(std::span<const RowGroup> groups, TabId dragged, float x, float y) {
  if (groups.empty()) return std::nullopt;
  for (const RowGroup& g : groups) {
    if (g.tiles.empty()) return std::nullopt;
    if (!(g.top() <= y && y <= g.bottom())) continue;
    // The tile count stands for "no tile under x" until a match is found.
    std::size_t under = g.tiles.size();
    for (std::size_t i = 0; i < g.tiles.size(); ++i) {
      if (g.tiles[i].rect.left <= x && x <= g.tiles[i].rect.right) {
        under = i;
        break;
      }
    }
    // In a gap or beyond the row's ends, the tile whose centre is nearest to x is taken; on a tie
    // the strict comparison keeps the left one.
    if (under == g.tiles.size()) {
      float best = 0.0f;
      for (std::size_t i = 0; i < g.tiles.size(); ++i) {
        const Rect& r = g.tiles[i].rect;
        const float distance = std::fabs((r.left + r.right) / 2.0f - x);
        if (i == 0 || distance < best) {
          best = distance;
          under = i;
        }
      }
    }
    const Tile& tile = g.tiles[under];
    if (tile.tab == dragged) return std::nullopt;
    const float width = tile.rect.right - tile.rect.left;
    // Beyond the tile's edges the fraction falls below 0 or above 1, which still reads as before
    // or after it. A tile without width counts as hit in the middle, avoiding a division by zero.
    const float f = width == 0.0f ? 0.5f : (x - tile.rect.left) / width;
    if (f > 1.0f / 3.0f && f < 2.0f / 3.0f) return DropSwap{tile.tab};
    // For a tile 300 points wide, 90 points in (0.3) inserts before it, 150 (0.5) swaps and 240
    // (0.8) inserts after it. The index still counts the dragged tile if it is in this row;
    // apply_deck_drop corrects for that.
    return DropInto{g.row, under + (f > 1.0f / 3.0f ? 1 : 0)};
  }
  if (y < groups.front().top()) return DropNewRow{groups.front().row};
  for (std::size_t k = 0; k + 1 < groups.size(); ++k) {
    // Uses the lower group's deck index, not k + 1, because groups skip rows without cells.
    if (y > groups[k].bottom() && y < groups[k + 1].top()) return DropNewRow{groups[k + 1].row};
  }
  if (y > groups.back().bottom()) return DropNewRow{DropNewRow::after_last};
  // A y that is NaN fails every comparison above and ends here.
  return std::nullopt;
}

bool apply_deck_drop(Deck& deck, TabId dragged, const DeckDrop& drop) {
  if (const auto* swap = std::get_if<DropSwap>(&drop)) return deck_swap(deck, dragged, swap->tab);
  const std::optional<DeckPlace> place = deck_place_of(deck, dragged);
  if (!place) return false;

  if (const auto* into = std::get_if<DropInto>(&drop)) {
    if (into->row >= deck.rows.size()) return false;
    std::size_t index = into->index;
    // A tile coming from a column starts with weight 1, since a column's weight is measured
    // against the body and not against cells; a tile from a row keeps its own.
    DeckCell cell{dragged, 1.0f};
    if (const auto* from = std::get_if<CellPlace>(&*place)) {
      // Inserting before itself or before its right neighbour would leave the order as it is, so
      // this returns before anything is removed.
      if (from->row == into->row && (index == from->index || index == from->index + 1)) return false;
      cell = take_cell(deck, *from);
      // Removal shifts later cells left: in A, B, C, dropping A before index 2 becomes index 1 and
      // gives B, A, C.
      if (from->row == into->row && from->index < index) --index;
    } else {
      deck.columns.erase(deck.columns.begin() + static_cast<std::ptrdiff_t>(std::get<ColumnPlace>(*place).index));
    }
    auto& cells = deck.rows[into->row].cells;
    cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(std::min(index, cells.size())), cell);
    // Empty rows go only after the insertion; dropping them earlier could shift the row that
    // into->row names.
    drop_empty_rows(deck.rows);
    return true;
  }

  // Clamping turns after_last into an append at the end.
  const std::size_t at = std::min(std::get<DropNewRow>(drop).at, deck.rows.size());
  DeckCell cell{dragged, 1.0f};
  if (const auto* from = std::get_if<CellPlace>(&*place)) {
    // A tile alone in its row would only trade that row for an identical position, so nothing is
    // changed.
    if (deck.rows[from->row].cells.size() == 1 && (at == from->row || at == from->row + 1)) return false;
    cell = take_cell(deck, *from);
  } else {
    deck.columns.erase(deck.columns.begin() + static_cast<std::ptrdiff_t>(std::get<ColumnPlace>(*place).index));
  }
  // The emptied source row is still in place, so `at` needs no correction: moving A to 2 in rows
  // A, B, C gives an empty row, B, A, C, and the cleanup leaves B, A, C. The new row starts with
  // weight 1.
  deck.rows.insert(deck.rows.begin() + static_cast<std::ptrdiff_t>(at), DeckRow{{cell}, 1.0f});
  drop_empty_rows(deck.rows);
  return true;
}

bool finish_move(Deck& deck, const Rect& body, TabId dragged, std::optional<std::array<float, 2>> press,
                 std::array<float, 2> drop) {
  // Without a recorded press the distance is not checked; a distance of exactly click_slop already
  // counts as a move.
  if (press && std::hypot(drop[0] - (*press)[0], drop[1] - (*press)[1]) < click_slop) return false;
  // Columns are tried first because row_groups leaves them out: deck_drop_target would match a
  // point over a column to a row by its height and pick the nearest cell.
  if (const std::optional<TabId> column = column_at_point(deck, body, dragged, drop[0], drop[1])) {
    if (deck_swap(deck, dragged, *column)) {
      logger().info("deck :: ⇧-drag swapped tab {} with column {}", dragged, *column);
      return true;
    }
  }
  // Laid out afresh from the deck, so that the drop indices match the rows that apply_deck_drop is
  // about to change.
  const std::vector<Tile> tiles = deck_layout(deck, body);
  const std::vector<RowGroup> groups = row_groups(deck, tiles);
  const std::optional<DeckDrop> target = deck_drop_target(groups, dragged, drop[0], drop[1]);
  if (!target || !apply_deck_drop(deck, dragged, *target)) return false;
  logger().info("deck :: ⇧-drag moved tab {} → {}", dragged, drop_text(*target));
  return true;
}

}  // namespace tolvane::deck
