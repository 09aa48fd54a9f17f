// Saving and restoring the deck through the session record.
#include "deck/deck_snapshot.hpp"

#include <algorithm>

namespace tolvane::deck {

namespace {

// Translates a deck to its saved record and back, both ways in the same three passes: rows,
// columns, then minimized tiles. The first two passes swap each tab's id and position and note in
// KeepFlags whether the tile stayed. The last pass hands the finished flags to origin_recount, so
// it cannot run earlier. Results are built in local values and the inputs are left as they were.
std::uint64_t count_kept(const std::vector<bool>& flags, std::uint64_t before) {
  // An index past the end counts the whole list: for kept, dropped, kept, a before of 2 gives 1
  // and a before of 9 gives 2.
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(before, flags.size()));
  return static_cast<std::uint64_t>(std::count(flags.begin(), flags.begin() + static_cast<std::ptrdiff_t>(n), true));
}

bool any_kept(const std::vector<bool>& flags) { return std::find(flags.begin(), flags.end(), true) != flags.end(); }

}  // namespace

Origin origin_recount(const Origin& origin, const KeepFlags& keep) {
  if (const auto* column = std::get_if<OriginColumn>(&origin.place)) {
    OriginColumn out = *column;
    out.index = count_kept(column->side == Side::Left ? keep.left : keep.right, column->index);
    return Origin{out};
  }
  OriginCell cell = std::get<OriginCell>(origin.place);
  // The old row number is saved because cell.row is overwritten below, while keep.rows is still
  // indexed by the old numbering.
  const std::uint64_t row = cell.row;
  const auto rows_before = static_cast<std::size_t>(std::min<std::uint64_t>(row, keep.rows.size()));
  cell.row = static_cast<std::uint64_t>(
      std::count_if(keep.rows.begin(), keep.rows.begin() + static_cast<std::ptrdiff_t>(rows_before), any_kept));
  if (!cell.alone && row < keep.rows.size()) {
    const std::vector<bool>& flags = keep.rows[static_cast<std::size_t>(row)];
    if (any_kept(flags)) {
      cell.index = count_kept(flags, cell.index);
    } else {
      // No neighbour is left to stand beside, so the index loses its meaning; cell.row still tells
      // how many remaining rows come first.
      cell.index = 0;
      cell.alone = true;
    }
  }
  return Origin{cell};
}

std::optional<DeckSnapshot> deck_snapshot(const Deck& deck,
                                          const std::unordered_map<TabId, std::uint64_t>& saved_positions) {
  auto position = [&](TabId tab) -> std::optional<std::uint64_t> {
    auto it = saved_positions.find(tab);
    if (it == saved_positions.end()) return std::nullopt;
    return it->second;
  };
  KeepFlags keep;
  DeckSnapshot out;
  for (const DeckRow& row : deck.rows) {
    // Skipped rows get no flags entry, whereas a row that loses all its cells does, so its entry
    // still counts as a position when origins are re-counted.
    if (row.cells.empty()) continue;
    std::vector<bool>& flags = keep.rows.emplace_back();
    DeckRowSnapshot saved{row.weight, {}};
    for (const DeckCell& cell : row.cells) {
      const auto pos = position(cell.tab);
      // Dropped cells are flagged too, which keeps each flag at its cell's old index.
      flags.push_back(pos.has_value());
      if (pos) saved.cells.push_back({*pos, cell.weight});
    }
    if (!saved.cells.empty()) out.rows.push_back(std::move(saved));
  }
  for (const DeckColumn& column : deck.columns) {
    const auto pos = position(column.tab);
    (column.side == Side::Left ? keep.left : keep.right).push_back(pos.has_value());
    if (pos) out.columns.push_back({*pos, column.side, column.weight});
  }
  for (const MinimizedTile& tile : deck.minimized) {
    if (const auto pos = position(tile.tab)) out.minimized.push_back({*pos, origin_recount(tile.origin, keep)});
  }
  out.body_weight = deck.body_weight;
  // A body weight alone is not worth a record.
  if (out.rows.empty() && out.columns.empty() && out.minimized.empty()) return std::nullopt;
  return out;
}

std::optional<Deck> deck_from_snapshot(const DeckSnapshot& snapshot, std::span<const std::optional<TabId>> restored) {
  auto new_id = [&](std::uint64_t position) -> std::optional<TabId> {
    // A position beyond the list is treated like a tab that did not come back, so a record that
    // disagrees with the list loses tiles instead of reading out of range.
    if (position >= restored.size()) return std::nullopt;
    return restored[static_cast<std::size_t>(position)];
  };
  KeepFlags keep;
  Deck deck;
  for (const DeckRowSnapshot& row : snapshot.rows) {
    if (row.cells.empty()) continue;
    std::vector<bool>& flags = keep.rows.emplace_back();
    DeckRow back{{}, row.weight};
    for (const DeckCellSnapshot& cell : row.cells) {
      const auto id = new_id(cell.tab);
      flags.push_back(id.has_value());
      if (id) back.cells.push_back({*id, cell.weight});
    }
    if (!back.cells.empty()) deck.rows.push_back(std::move(back));
  }
  for (const DeckColumnSnapshot& column : snapshot.columns) {
    const auto id = new_id(column.tab);
    (column.side == Side::Left ? keep.left : keep.right).push_back(id.has_value());
    if (id) deck.columns.push_back({*id, column.weight, column.side});
  }
  for (const MinimizedSnapshot& tile : snapshot.minimized) {
    // Origins in the record are numbered by the saved layout, so they are re-counted again with
    // flags gathered from the snapshot's own rows and columns.
    if (const auto id = new_id(tile.tab)) deck.minimized.push_back({*id, origin_recount(tile.origin, keep)});
  }
  deck.body_weight = snapshot.body_weight.value_or(default_body_weight);
  if (deck.rows.empty() && deck.columns.empty() && deck.minimized.empty()) return std::nullopt;
  return deck;
}

}  // namespace tolvane::deck
