// The deck as the session file stores it: tiles named by their tab's
// position among the saved tabs instead of by id. Saving keeps only the
// saved tabs' tiles and restoring only those whose tab came back; tray
// origins are re-counted so that they point into the layout that remains.
#pragma once

#include "deck/deck.hpp"
#include "state/session.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace tolvane::deck {

// Which tiles of a layout remain: per row that has cells, a flag per cell;
// per side, a flag per column of that side in list order.
struct KeepFlags {
  std::vector<std::vector<bool>> rows;
  std::vector<bool> left;
  std::vector<bool> right;
};

// The origin re-counted against what remains: a column's index counts the
// kept columns before it on its side; a cell's row counts the rows before
// it that keep a cell, and its index the kept cells before it in its row
// (a row that keeps none makes the tile come back alone).
Origin origin_recount(const Origin& origin, const KeepFlags& keep);

// The deck record to save, given each saved tab's position among the saved
// tabs; none when no saved tab has a tile or a tray entry.
std::optional<DeckSnapshot> deck_snapshot(const Deck& deck,
                                          const std::unordered_map<TabId, std::uint64_t>& saved_positions);

// The deck a saved record gives back, given the new id of each saved
// position that came back (none for those that did not); none when no
// tile or tray entry came back. The caller reconciles it with the tab list.
std::optional<Deck> deck_from_snapshot(const DeckSnapshot& snapshot, std::span<const std::optional<TabId>> restored);

}  // namespace tolvane::deck
