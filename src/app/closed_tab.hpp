// A tab the user closed while its shell still ran: held whole, still
// running, with where it stood in the tab list and the deck, so it can come
// back exactly there for a few minutes.
#pragma once

#include "session.hpp"
#include "tab.hpp"

#include <cstddef>
#include <cstdint>
#include <variant>

namespace tolvane::app {

// Where the closed tab's tile stood.
struct ClosedInTile {
  Origin origin;
};
struct ClosedInTray {
  Origin origin;
  std::size_t position = 0;  // in the tray
};
struct ClosedNowhere {};
using ClosedPlace = std::variant<ClosedNowhere, ClosedInTile, ClosedInTray>;

struct ClosedTab {
  Tab tab;
  ClosedPlace place;
  std::size_t former_position = 0;  // in the tab list
  Instant closed_at{};              // never earlier than the entry before it
  std::uint64_t id = 0;
};

}  // namespace tolvane::app
