// For the deck's tests: a deck's rows as the tab ids of their cells, which
// compare and print in one expectation.
#pragma once

#include "deck/deck.hpp"

#include <vector>

namespace tolvane::deck {

using Shape = std::vector<std::vector<TabId>>;

inline Shape shape(const Deck& deck) {
  Shape out;
  for (const DeckRow& r : deck.rows) {
    std::vector<TabId> ids;
    for (const DeckCell& c : r.cells) ids.push_back(c.tab);
    out.push_back(ids);
  }
  return out;
}

}  // namespace tolvane::deck
