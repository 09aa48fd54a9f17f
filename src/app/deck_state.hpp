// What the window keeps of the deck between frames beside the tabs: the
// layout itself, the drag gesture in progress, the areas the deck got this
// frame, the chosen preset and the memory of the last steering arrow.
#pragma once

#include "deck/deck.hpp"
#include "deck/deck_gestures.hpp"
#include "shell/tab.hpp"

#include <array>
#include <optional>

namespace tolvane::app {

// The last plain steering arrow, for telling a double tap from two presses.
struct LastArrow {
  deck::Direction direction = deck::Direction::Left;
  Instant at{};
};

// A divider held by the pointer: the divider as found under the press, the
// pointer where the drag last moved it and where the pointer is now.
struct DividerGrab {
  deck::Divider divider;
  std::array<float, 2> from{};
  std::array<float, 2> at{};
};

struct DeckState {
  deck::Deck layout;
  deck::DeckDrag drag;      // none while no pointer gesture runs
  deck::Rect rect;          // the whole area the deck got this frame
  deck::Rect body_rect;     // that area less the tray strip
  deck::DeckPreset preset = deck::DeckPreset::Ops;
  std::optional<LastArrow> last_arrow;
  // The pointer as the window's own events last placed it: the drag overlay
  // follows this, not the toolkit's reading, which is not refreshed on every
  // event while a button is held.
  std::optional<std::array<float, 2>> pointer;
  std::optional<DividerGrab> divider_grab;            // none while no divider is dragged
  // The tile gesture's press and the pointer its resize last applied.
  std::array<float, 2> drag_press{};
  std::array<float, 2> drag_at{};
};

}  // namespace tolvane::app
