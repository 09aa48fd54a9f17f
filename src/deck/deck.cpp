// The deck's operations: layout, pairwise resizing, stepping between
// tiles, presets, reconciling with the tab list, the tray and columns.
#include "deck/deck.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

namespace tolvane::deck {

namespace {

// Keeps tabs arranged as weighted rows of cells, with columns on either side and a tray of
// minimized tiles, and turns that arrangement into rectangles. Most operations first find a tab
// with deck_place_of and then edit the rows, columns or tray of the Deck passed in, which is the
// only state they share. Detaching a tile yields an Origin that deck_place_at_origin can later use
// to rebuild its spot. Places hold plain indices, so they must be used before anything else
// inserts or erases. deck_sync brings the whole deck back in line with the list of tabs, and
// deck_layout only reads.
bool row_has_cells(const DeckRow& row) { return !row.cells.empty(); }

bool body_has_cells(const Deck& deck) {
  return std::any_of(deck.rows.begin(), deck.rows.end(), row_has_cells);
}

float sane_sum_of_cells(const DeckRow& row) {
  float total = 0.0f;
  for (const DeckCell& cell : row.cells) total += sane_weight(cell.weight);
  return total;
}

// Adding finite weights can still overflow to infinity, and a zero total cannot be divided by, so
// callers check this before working out shares.
bool usable_total(float total) { return std::isfinite(total) && total > 0.0f; }

// The centre of a cell as a fraction of its row's width; none when the row's
// weights give no usable total.
std::optional<float> centre_fraction(const DeckRow& row, std::size_t index) {
  float before = 0.0f;
  for (std::size_t i = 0; i < index; ++i) before += sane_weight(row.cells[i].weight);
  const float total = sane_sum_of_cells(row);
  if (!usable_total(total)) return std::nullopt;
  // Half the cell's own weight is added to what stands before it: for sane weights 1, 1 and 2,
  // index 1 gives (1 + 0.5) / 4 = 0.375.
  const float f = (before + sane_weight(row.cells[index].weight) / 2.0f) / total;
  return std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
}

// The pair rule shared by the three nudges: the named weight and its
// partner's, or none when the change moves nothing.
std::optional<WeightPair> nudged_pair(float named, float partner, float change) {
  // A zero or non-finite change stops here, so the callers leave both stored weights untouched,
  // not even replacing them with their sane values.
  if (change == 0.0f || !std::isfinite(change)) return std::nullopt;
  return drag_weights(sane_weight(named), sane_weight(partner), change);
}

// List indices of the columns of one side, in list order.
std::vector<std::size_t> side_indices(const Deck& deck, Side side) {
  // The results are positions in deck.columns, not ranks within the side; they go stale as soon as
  // a column is inserted or erased.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < deck.columns.size(); ++i) {
    if (deck.columns[i].side == side) out.push_back(i);
  }
  return out;
}

// Columns in screen order: left ones, then right ones, each in list order.
std::vector<std::size_t> screen_order(const Deck& deck) {
  std::vector<std::size_t> order = side_indices(deck, Side::Left);
  std::vector<std::size_t> right = side_indices(deck, Side::Right);
  order.insert(order.end(), right.begin(), right.end());
  return order;
}

std::optional<std::size_t> tray_index(const Deck& deck, TabId tab) {
  for (std::size_t i = 0; i < deck.minimized.size(); ++i) {
    if (deck.minimized[i].tab == tab) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string_view preset_name(DeckPreset preset) {
  switch (preset) {
    case DeckPreset::Ops: return "ops";
    case DeckPreset::Focus: return "focus";
    case DeckPreset::Even: return "even";
  }
  // Reached only when the value matches none of the enumerators; it then counts as ops, as
  // next_preset's fallback also gives a valid preset.
  return "ops";
}

std::optional<DeckPreset> preset_from_name(std::string_view name) {
  for (DeckPreset p : {DeckPreset::Ops, DeckPreset::Focus, DeckPreset::Even}) {
    // Comparing against preset_name keeps one spelling for both directions. The match is exact, so
    // different case or extra spaces give none.
    if (preset_name(p) == name) return p;
  }
  return std::nullopt;
}

DeckPreset next_preset(DeckPreset preset) {
  switch (preset) {
    case DeckPreset::Ops: return DeckPreset::Focus;
    case DeckPreset::Focus: return DeckPreset::Even;
    case DeckPreset::Even: return DeckPreset::Ops;
  }
  return DeckPreset::Ops;
}

std::optional<DeckPlace> deck_place_of(const Deck& deck, TabId tab) {
  // Rows are searched before columns and the first hit wins, so a tab that occurs twice is
  // reported at its cell. The row index counts empty rows too.
  for (std::size_t r = 0; r < deck.rows.size(); ++r) {
    const auto& cells = deck.rows[r].cells;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (cells[i].tab == tab) return CellPlace{r, i};
    }
  }
  for (std::size_t c = 0; c < deck.columns.size(); ++c) {
    if (deck.columns[c].tab == tab) return ColumnPlace{c};
  }
  return std::nullopt;
}

bool deck_is_placed(const Deck& deck, TabId tab) { return deck_place_of(deck, tab).has_value(); }

bool deck_in_tray(const Deck& deck, TabId tab) { return tray_index(deck, tab).has_value(); }

std::size_t deck_placed_count(const Deck& deck) {
  std::size_t n = deck.columns.size();
  for (const DeckRow& row : deck.rows) n += row.cells.size();
  return n;
}

void drop_empty_rows(std::vector<DeckRow>& rows) { std::erase_if(rows, [](const DeckRow& r) { return r.cells.empty(); }); }

std::vector<TabId> deck_all_ids(const Deck& deck) {
  // Left columns, then rows from the top, then right columns: the same order in which deck_layout
  // emits its tiles. The tray is left out, and repeated ids are not filtered.
  std::vector<TabId> ids;
  for (const DeckColumn& c : deck.columns) {
    if (c.side == Side::Left) ids.push_back(c.tab);
  }
  for (const DeckRow& row : deck.rows) {
    for (const DeckCell& cell : row.cells) ids.push_back(cell.tab);
  }
  for (const DeckColumn& c : deck.columns) {
    if (c.side == Side::Right) ids.push_back(c.tab);
  }
  return ids;
}

std::vector<TabId> deck_tray_ids(const Deck& deck) {
  std::vector<TabId> ids;
  std::unordered_set<TabId> seen;
  for (const MinimizedTile& m : deck.minimized) {
    // A tab that already has a tile is not offered from the tray as well, and a repeated id is
    // listed once, at its first position.
    if (deck_is_placed(deck, m.tab) || !seen.insert(m.tab).second) continue;
    ids.push_back(m.tab);
  }
  return ids;
}

std::vector<Tile> deck_layout(const Deck& deck, const Rect& area) {
  std::vector<Tile> tiles;
  // One NaN or infinite edge would spread into the tile coordinates, so such an area yields no
  // tiles at all.
  if (!std::isfinite(area.left) || !std::isfinite(area.top) || !std::isfinite(area.right) ||
      !std::isfinite(area.bottom)) {
    return tiles;
  }
  const bool has_body = body_has_cells(deck);
  const std::vector<std::size_t> left = side_indices(deck, Side::Left);
  const std::vector<std::size_t> right = side_indices(deck, Side::Right);

  Rect body = area;
  std::vector<Span> bands;
  if (!deck.columns.empty()) {
    // Columns and body share the width as bands ordered left columns, body, right columns. With
    // two left columns, a body and one right column, the bands are 0 and 1, then 2, then 3; the
    // index arithmetic below depends on this order.
    std::vector<float> weights;
    for (std::size_t i : left) weights.push_back(deck.columns[i].weight);
    if (has_body) weights.push_back(deck.body_weight);
    for (std::size_t i : right) weights.push_back(deck.columns[i].weight);
    bands = weighted_spans(weights, area.left, area.right, tile_gap);
    // Without any columns there are no bands, and the body keeps the full area.
    if (has_body) {
      const Span& b = bands[left.size()];
      body.left = b.from;
      body.right = b.to;
    }
  }
  auto column_tile = [&](std::size_t list_index, std::size_t band) {
    const Span& s = bands[band];
    tiles.push_back({deck.columns[list_index].tab, {s.from, area.top, s.to, area.bottom}});
  };
  for (std::size_t k = 0; k < left.size(); ++k) column_tile(left[k], k);

  if (has_body) {
    std::vector<const DeckRow*> rows;
    std::vector<float> row_weights;
    for (const DeckRow& row : deck.rows) {
      // Empty rows take neither height nor a gap. From here on, r counts only the rows kept, so it
      // matches heights but not necessarily deck.rows.
      if (row.cells.empty()) continue;
      rows.push_back(&row);
      row_weights.push_back(row.weight);
    }
    const std::vector<Span> heights = weighted_spans(row_weights, body.top, body.bottom, tile_gap);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::vector<float> cell_weights;
      for (const DeckCell& cell : rows[r]->cells) cell_weights.push_back(cell.weight);
      const std::vector<Span> widths = weighted_spans(cell_weights, body.left, body.right, tile_gap);
      for (std::size_t i = 0; i < widths.size(); ++i) {
        tiles.push_back({rows[r]->cells[i].tab, {widths[i].from, heights[r].from, widths[i].to, heights[r].to}});
      }
    }
  }

  // The body's band exists only when some row has cells; without it the right columns follow
  // directly after the left ones.
  const std::size_t first_right = left.size() + (has_body ? 1 : 0);
  for (std::size_t k = 0; k < right.size(); ++k) column_tile(right[k], first_right + k);
  return tiles;
}

void deck_nudge_cell(std::vector<DeckRow>& rows, TabId tab, float change) {
  for (DeckRow& row : rows) {
    auto& cells = row.cells;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (cells[i].tab != tab) continue;
      if (cells.size() < 2) return;
      // The neighbour to the right gives or takes the weight, and the last cell uses the one to
      // its left. The size check above guarantees that i - 1 exists.
      const std::size_t partner = i + 1 < cells.size() ? i + 1 : i - 1;
      if (auto pair = nudged_pair(cells[i].weight, cells[partner].weight, change)) {
        cells[i].weight = pair->a;
        cells[partner].weight = pair->b;
      }
      // Only the first occurrence of the tab is resized, even when the pair rule gave no change.
      return;
    }
  }
}

void deck_nudge_row(std::vector<DeckRow>& rows, std::size_t row, float change) {
  if (rows.size() < 2 || row >= rows.size()) return;
  // Works like the cell nudge: the row below is the partner, or the row above for the last one.
  // With at least two rows, row - 1 cannot wrap.
  const std::size_t partner = row + 1 < rows.size() ? row + 1 : row - 1;
  if (auto pair = nudged_pair(rows[row].weight, rows[partner].weight, change)) {
    rows[row].weight = pair->a;
    rows[partner].weight = pair->b;
  }
}

void deck_nudge_column(Deck& deck, TabId tab, float change) {
  auto it = std::find_if(deck.columns.begin(), deck.columns.end(), [tab](const DeckColumn& c) { return c.tab == tab; });
  if (it == deck.columns.end()) return;
  // While a body is shown, a column trades width with the body as a whole and not with the column
  // beside it.
  if (body_has_cells(deck)) {
    if (auto pair = nudged_pair(it->weight, deck.body_weight, change)) {
      it->weight = pair->a;
      deck.body_weight = pair->b;
    }
    return;
  }
  // With no body the columns touch each other, so the partner is chosen by screen position. If the
  // list holds a right column before a left one, the screen order is {1, 0}, and nudging the left
  // column pairs it with list index 0.
  const std::vector<std::size_t> order = screen_order(deck);
  const auto self = static_cast<std::size_t>(it - deck.columns.begin());
  const auto pos = static_cast<std::size_t>(std::find(order.begin(), order.end(), self) - order.begin());
  if (order.size() < 2) return;
  const std::size_t partner = order[pos + 1 < order.size() ? pos + 1 : pos - 1];
  if (auto pair = nudged_pair(it->weight, deck.columns[partner].weight, change)) {
    it->weight = pair->a;
    deck.columns[partner].weight = pair->b;
  }
}

std::optional<std::size_t> deck_middle_row(std::span<const DeckRow> rows) {
  float total = 0.0f;
  std::optional<std::size_t> last;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].cells.empty()) continue;
    total += sane_weight(rows[r].weight);
    last = r;
  }
  // Gives none when no row has cells, and the last row with cells when the weights cannot be
  // turned into shares.
  if (!last || !usable_total(total)) return last;
  float running = 0.0f;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].cells.empty()) continue;
    running += sane_weight(rows[r].weight);
    // The row in which the running share reaches half is the middle. Sane weights 1, 1 and 2 give
    // 0.25 and then 0.5, so row 1 is chosen. The index returned counts empty rows, so it can be
    // used on the full list.
    if (running / total >= 0.5f) return r;
  }
  return last;
}

std::optional<TabId> row_cell_at_fraction(std::span<const DeckRow> rows, std::size_t row, float fraction) {
  if (row >= rows.size() || rows[row].cells.empty()) return std::nullopt;
  const auto& cells = rows[row].cells;
  const float total = sane_sum_of_cells(rows[row]);
  if (!usable_total(total)) return cells.back().tab;
  float running = 0.0f;
  for (const DeckCell& cell : cells) {
    running += sane_weight(cell.weight);
    // The comparison includes the boundary: with two equal cells, a fraction of 0.5 picks the
    // first one.
    if (running / total >= fraction) return cell.tab;
  }
  // Reached when the fraction lies above every running share, for instance through rounding or a
  // value over 1.
  return cells.back().tab;
}

std::optional<TabId> deck_neighbor(const Deck& deck, TabId tab, Direction direction) {
  const std::optional<DeckPlace> place = deck_place_of(deck, tab);
  if (!place) return std::nullopt;
  const std::vector<std::size_t> left = side_indices(deck, Side::Left);
  const std::vector<std::size_t> right = side_indices(deck, Side::Right);

  if (const auto* cell = std::get_if<CellPlace>(&*place)) {
    const auto& cells = deck.rows[cell->row].cells;
    switch (direction) {
      case Direction::Left:
        if (cell->index > 0) return cells[cell->index - 1].tab;
        if (left.empty()) return std::nullopt;
        // Past the row's edge, the step goes to the column closest to the body: the last of the
        // left ones here, the first of the right ones below.
        return deck.columns[left.back()].tab;
      case Direction::Right:
        if (cell->index + 1 < cells.size()) return cells[cell->index + 1].tab;
        if (right.empty()) return std::nullopt;
        return deck.columns[right.front()].tab;
      case Direction::Up:
      case Direction::Down: {
        const bool up = direction == Direction::Up;
        if (up ? cell->row == 0 : cell->row + 1 >= deck.rows.size()) return std::nullopt;
        // Vertical steps keep the horizontal position. A centre at 0.375 over a row with weights 1
        // and 3 passes the first share, 0.25, and lands in the second cell. An unusable row counts
        // as fraction 0.
        const float f = centre_fraction(deck.rows[cell->row], cell->index).value_or(0.0f);
        return row_cell_at_fraction(deck.rows, up ? cell->row - 1 : cell->row + 1, f);
      }
    }
    return std::nullopt;
  }

  const std::size_t list_index = std::get<ColumnPlace>(*place).index;
  const Side side = deck.columns[list_index].side;
  const std::vector<std::size_t>& same = side == Side::Left ? left : right;
  // The column's rank on its own side, which tells whether another column of that side lies
  // further along. The search cannot fail, since list_index came from the same deck.
  const auto p = static_cast<std::size_t>(std::find(same.begin(), same.end(), list_index) - same.begin());
  const std::optional<std::size_t> middle = deck_middle_row(deck.rows);
  switch (direction) {
    case Direction::Up:
    // A column spans the full height, so nothing lies above or below it.
    case Direction::Down: return std::nullopt;
    case Direction::Left:
      if (side == Side::Left) {
        if (p == 0) return std::nullopt;
        return deck.columns[left[p - 1]].tab;
      }
      if (p > 0) return deck.columns[right[p - 1]].tab;
      // Stepping inwards from a column enters the middle row at the cell nearest to that column;
      // if no row has cells, it crosses straight to the other side's innermost column.
      if (middle) return deck.rows[*middle].cells.back().tab;
      if (!left.empty()) return deck.columns[left.back()].tab;
      return std::nullopt;
    case Direction::Right:
      if (side == Side::Right) {
        if (p + 1 >= right.size()) return std::nullopt;
        return deck.columns[right[p + 1]].tab;
      }
      if (p + 1 < left.size()) return deck.columns[left[p + 1]].tab;
      if (middle) return deck.rows[*middle].cells.front().tab;
      if (!right.empty()) return deck.columns[right.front()].tab;
      return std::nullopt;
  }
  return std::nullopt;
}

Deck deck_from_preset(DeckPreset preset, std::span<const TabId> given) {
  Deck deck;
  const std::vector<TabId> ids = unique_ids(given);
  std::span<const TabId> rest(ids);
  // Each call consumes ids from the front, so the order of the take calls decides which tabs land
  // in which row. Asking for more than remain gives what is left: five ids under Ops are dealt out
  // as 3, 2 and 0.
  auto take = [&rest](std::size_t n) {
    const std::span<const TabId> head = rest.first(std::min(n, rest.size()));
    rest = rest.subspan(head.size());
    return head;
  };
  switch (preset) {
    case DeckPreset::Ops: {
      static constexpr std::array<float, 3> first{1.5f, 1.15f, 0.8f};
      static constexpr std::array<float, 3> second{0.85f, 1.4f, 1.0f};
      push_deck_row(deck.rows, take(3), first, 1.15f);
      push_deck_row(deck.rows, take(3), second, 1.0f);
      push_deck_row(deck.rows, take(rest.size()), {}, 0.55f);
      break;
    }
    case DeckPreset::Focus:
      push_deck_row(deck.rows, take(1), {}, 1.6f);
      push_deck_row(deck.rows, take(3), {}, 1.0f);
      push_deck_row(deck.rows, take(rest.size()), {}, 0.6f);
      break;
    case DeckPreset::Even: {
      // k becomes the smallest width whose square holds all the ids: five ids give k = 3, hence
      // one row of three and one of two. With no ids the fill loop does not run.
      std::size_t k = 1;
      while (k * k < ids.size()) ++k;
      while (!rest.empty()) push_deck_row(deck.rows, take(k), {}, 1.0f);
      break;
    }
  }
  return deck;
}

void deck_sync(Deck& deck, std::span<const TabId> given) {
  const std::vector<TabId> ids = unique_ids(given);
  const std::unordered_set<TabId> live(ids.begin(), ids.end());
  std::unordered_set<TabId> claimed;
  // The first place to claim a live tab keeps it. Because rows are cleaned before columns and
  // columns before the tray, a tab found in several of them stays in the earliest, and ids no
  // longer in the list go everywhere.
  auto keep = [&](TabId tab) { return live.contains(tab) && claimed.insert(tab).second; };

  for (DeckRow& row : deck.rows) std::erase_if(row.cells, [&](const DeckCell& c) { return !keep(c.tab); });
  std::erase_if(deck.columns, [&](const DeckColumn& c) { return !keep(c.tab); });
  std::erase_if(deck.minimized, [&](const MinimizedTile& m) { return !keep(m.tab); });
  drop_empty_rows(deck.rows);

  bool right_before_left = false;
  for (std::size_t i = 1; i < deck.columns.size(); ++i) {
    // Looking at adjacent pairs is enough: if any right column precedes a left one, somewhere a
    // right one stands directly before a left one.
    if (deck.columns[i - 1].side == Side::Right && deck.columns[i].side == Side::Left) right_before_left = true;
  }
  if (right_before_left) {
    // The partition must be stable, since list order within a side is the order on screen.
    std::stable_partition(deck.columns.begin(), deck.columns.end(),
                          [](const DeckColumn& c) { return c.side == Side::Left; });
  }

  for (TabId tab : ids) {
    // Tabs in the tray have claimed their ids too, so a minimized tab is not added again as a
    // tile. Only ids with no place at all go to the end of the last row.
    if (claimed.contains(tab)) continue;
    if (deck.rows.empty()) deck.rows.push_back({{}, 1.0f});
    deck.rows.back().cells.push_back({tab, 1.0f});
  }

  // If every surviving tab sits in the tray, one is brought back so that the deck shows something;
  // with no tabs the deck stays empty.
  if (deck_placed_count(deck) == 0) deck_restore_last(deck);
}

bool deck_minimize(Deck& deck, TabId tab) {
  // The last visible tile cannot be minimized.
  if (deck_placed_count(deck) < 2) return false;
  // This has to precede the lookup, because erasing rows afterwards would make the found row index
  // wrong.
  drop_empty_rows(deck.rows);
  const std::optional<DeckPlace> place = deck_place_of(deck, tab);
  if (!place) return false;
  std::optional<Origin> origin = deck_detach(deck, *place);
  if (!origin) return false;
  // New entries go to the end, which is where deck_restore_last starts looking.
  deck.minimized.push_back({tab, *origin});
  return true;
}

std::optional<Origin> deck_detach(Deck& deck, const DeckPlace& place) {
  if (const auto* cell = std::get_if<CellPlace>(&place)) {
    if (cell->row >= deck.rows.size() || cell->index >= deck.rows[cell->row].cells.size()) return std::nullopt;
    DeckRow& row = deck.rows[cell->row];
    const bool alone = row.cells.size() == 1;
    // The origin is captured before erasing. A cell that was alone takes its row with it, so the
    // row's weight and the alone flag are saved for rebuilding that row later.
    OriginCell origin{cell->row, cell->index, row.cells[cell->index].weight, row.weight, alone};
    row.cells.erase(row.cells.begin() + static_cast<std::ptrdiff_t>(cell->index));
    if (alone) deck.rows.erase(deck.rows.begin() + static_cast<std::ptrdiff_t>(cell->row));
    return Origin{origin};
  }
  const std::size_t c = std::get<ColumnPlace>(place).index;
  if (c >= deck.columns.size()) return std::nullopt;
  const DeckColumn column = deck.columns[c];
  // The saved index is the rank among columns of the same side, not the list position: detaching
  // list index 2 from left, right, right stores 1. Changes on the other side therefore do not
  // shift it.
  const auto before = static_cast<std::uint64_t>(
      std::count_if(deck.columns.begin(), deck.columns.begin() + static_cast<std::ptrdiff_t>(c),
                     [&](const DeckColumn& other) { return other.side == column.side; }));
  deck.columns.erase(deck.columns.begin() + static_cast<std::ptrdiff_t>(c));
  return Origin{OriginColumn{column.side, before, column.weight}};
}

void deck_place_at_origin(Deck& deck, TabId tab, const Origin& origin) {
  if (const auto* column = std::get_if<OriginColumn>(&origin.place)) {
    deck_insert_column(deck, column->side, static_cast<std::size_t>(column->index),
                       {tab, sane_weight(column->weight), column->side});
    return;
  }
  const auto& cell = std::get<OriginCell>(origin.place);
  const float w = sane_weight(cell.weight);
  const float rw = sane_weight(cell.row_weight);
  // Clamped while still 64 bits wide, before narrowing to size_t. A saved row past the end becomes
  // the end, where either branch below adds a new row.
  const std::size_t row = static_cast<std::size_t>(std::min<std::uint64_t>(cell.row, deck.rows.size()));
  if (cell.alone) {
    // The tile had a row to itself, so that row is recreated rather than the tile being squeezed
    // into whichever row now has that index.
    deck.rows.insert(deck.rows.begin() + static_cast<std::ptrdiff_t>(row), DeckRow{{{tab, w}}, rw});
  } else if (row < deck.rows.size()) {
    auto& cells = deck.rows[row].cells;
    const auto at = static_cast<std::size_t>(std::min<std::uint64_t>(cell.index, cells.size()));
    cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(at), {tab, w});
  } else {
    // The shared row's index no longer exists, so the tile gets a new last row with the old row's
    // weight.
    deck.rows.push_back(DeckRow{{{tab, w}}, rw});
  }
}

void deck_insert_column(Deck& deck, Side side, std::size_t position, DeckColumn column) {
  column.side = side;
  const std::vector<std::size_t> same = side_indices(deck, side);
  std::size_t at = 0;
  if (position < same.size()) {
    // The position is a rank within the side and is translated into a list index. In left, left,
    // right, inserting a right column at 0 gives list index 2, and a left column at 5 also gives
    // 2, after the last left one.
    at = same[position];
  } else if (!same.empty()) {
    at = same.back() + 1;
  } else {
    // The first column of a side goes to the front for left and to the end for right, which keeps
    // a list that has left before right in that order.
    at = side == Side::Left ? 0 : deck.columns.size();
  }
  deck.columns.insert(deck.columns.begin() + static_cast<std::ptrdiff_t>(at), column);
}

bool deck_restore(Deck& deck, TabId tab) {
  if (deck_is_placed(deck, tab)) return false;
  const std::optional<std::size_t> i = tray_index(deck, tab);
  if (!i) return false;
  // Copied, because the erase on the next line destroys or overwrites the entry it comes from.
  const Origin origin = deck.minimized[*i].origin;
  deck.minimized.erase(deck.minimized.begin() + static_cast<std::ptrdiff_t>(*i));
  // Saved row indices were taken from a deck without empty rows, so the deck must be in that form
  // again before the origin is applied.
  drop_empty_rows(deck.rows);
  deck_place_at_origin(deck, tab, origin);
  return true;
}

std::optional<TabId> deck_restore_last(Deck& deck) {
  // Walks from the newest entry to the oldest; testing before decrementing lets the unsigned index
  // stop at 0. Entries whose tab already has a tile are passed over.
  for (std::size_t i = deck.minimized.size(); i-- > 0;) {
    const TabId tab = deck.minimized[i].tab;
    if (deck_is_placed(deck, tab)) continue;
    if (deck_restore(deck, tab)) return tab;
    return std::nullopt;
  }
  return std::nullopt;
}

bool deck_swap(Deck& deck, TabId a, TabId b) {
  if (a == b) return false;
  const std::optional<DeckPlace> pa = deck_place_of(deck, a);
  const std::optional<DeckPlace> pb = deck_place_of(deck, b);
  if (!pa || !pb) return false;
  auto slot = [&deck](const DeckPlace& place) -> TabId& {
    if (const auto* cell = std::get_if<CellPlace>(&place)) return deck.rows[cell->row].cells[cell->index].tab;
    return deck.columns[std::get<ColumnPlace>(place).index].tab;
  };
  // Only the ids change places; the weights stay with the slots, so the layout keeps its shape.
  // Nothing is inserted or erased in between, so both references stay valid.
  std::swap(slot(*pa), slot(*pb));
  return true;
}

bool deck_toggle_column(Deck& deck, TabId tab) {
  const std::optional<DeckPlace> place = deck_place_of(deck, tab);
  if (!place) return false;

  if (const auto* cell = std::get_if<CellPlace>(&*place)) {
    const std::optional<float> f = centre_fraction(deck.rows[cell->row], cell->index);
    // The tile goes to the side its centre is nearer to, and to the right on a tie or without a
    // usable centre: of three equal cells, the middle one at 0.5 goes right.
    const Side side = !f || *f >= 0.5f ? Side::Right : Side::Left;
    if (deck_placed_count(deck) < 2) return false;
    auto& cells = deck.rows[cell->row].cells;
    cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(cell->index));
    drop_empty_rows(deck.rows);
    // The end of the left columns and the start of the right ones are both the spot next to the
    // body, so the new column appears beside the rows it came from.
    const std::size_t position = side == Side::Left ? side_indices(deck, Side::Left).size() : 0;
    deck_insert_column(deck, side, position, {tab, 1.0f, side});
    return true;
  }

  const std::size_t c = std::get<ColumnPlace>(*place).index;
  const Side side = deck.columns[c].side;
  deck.columns.erase(deck.columns.begin() + static_cast<std::ptrdiff_t>(c));
  drop_empty_rows(deck.rows);
  // The tile returns to the middle row at the end facing its old column, with a fresh weight of 1.
  // Without any rows it starts a new one.
  if (const std::optional<std::size_t> middle = deck_middle_row(deck.rows)) {
    auto& cells = deck.rows[*middle].cells;
    cells.insert(side == Side::Left ? cells.begin() : cells.end(), {tab, 1.0f});
  } else {
    deck.rows.push_back({{{tab, 1.0f}}, 1.0f});
  }
  return true;
}

}  // namespace tolvane::deck
