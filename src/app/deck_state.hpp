// What the window keeps of the deck between frames beside the tabs: the
// layout itself, the drag gesture in progress, the areas the deck got this
// frame, the chosen preset and the memory of the last steering arrow.
#pragma once

#include "deck.hpp"
#include "deck_gestures.hpp"
#include "tab.hpp"

#include <optional>

namespace tolvane::app {

// The last plain steering arrow, for telling a double tap from two presses.
struct LastArrow {
  deck::Direction direction = deck::Direction::Left;
  Instant at{};
};

struct DeckState {
  deck::Deck layout;
  deck::DeckDrag drag;      // none while no pointer gesture runs
  deck::Rect rect;          // the whole area the deck got this frame
  deck::Rect body_rect;     // that area less the tray strip
  deck::DeckPreset preset = deck::DeckPreset::Ops;
  std::optional<LastArrow> last_arrow;
};

}  // namespace tolvane::app
