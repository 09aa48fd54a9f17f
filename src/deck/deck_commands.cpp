// Deck commands over the deck and the members beside it.
#include "deck/deck_commands.hpp"

#include "base/log.hpp"
#include "input/keys.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace tolvane::deck {

namespace {

const log::Target& deck_log() {
  static const log::Target target("tolvane::app::deck");
  return target;
}

const log::Target& tray_log() {
  static const log::Target target("tolvane::app::tray");
  return target;
}

}  // namespace

std::optional<TabId> toggle_zoom(TabId active, std::optional<TabId> zoomed) {
  // An empty `zoomed` never equals a tab, so with no zoom, or with another tab zoomed, the zoom
  // goes to the active tab.
  if (zoomed == active) {
    deck_log().info("deck :: zoom off");
    return std::nullopt;
  }
  deck_log().info("deck :: zoom on tab {}", active);
  return active;
}

MinimizeOutcome minimize_tab(Deck& deck, std::optional<TabId>& zoomed, std::span<const TabId> tab_ids,
                             std::size_t active, TabId tab) {
  // Taken before deck_minimize, because the deck's order no longer lists the tile once it is in
  // the tray.
  const std::vector<TabId> order = deck_all_ids(deck);
  std::optional<TabId> neighbour;
  if (auto it = std::find(order.begin(), order.end(), tab); it != order.end() && order.size() > 1) {
    // In the order 4, 7, 9, minimizing 7 names 9, and minimizing 9, the last, names 7. The size
    // check above makes sure that the step back has a tile to land on.
    neighbour = it + 1 != order.end() ? *(it + 1) : *(it - 1);
  }
  const bool hot = active < tab_ids.size() && tab_ids[active] == tab;
  // A refused minimize returns here, with the zoom still untouched and no focus named.
  if (!deck_minimize(deck, tab)) return {};
  if (zoomed == tab) zoomed.reset();
  MinimizeOutcome out{true, std::nullopt};
  if (hot) out.focus = neighbour;
  tray_log().info("deck :: minimized tab {}", tab);
  return out;
}

bool toggle_tile_column(Deck& deck, std::optional<TabId>& zoomed, TabId tab) {
  if (!deck_toggle_column(deck, tab)) return false;
  // Drops the zoom whichever tab holds it, not just when it is on the moved one.
  zoomed.reset();
  return true;
}

std::optional<TabId> column_at_point(const Deck& deck, const Rect& body, TabId leave_out, float x, float y) {
  for (const Tile& tile : deck_layout(deck, body)) {
    if (tile.tab == leave_out || deck_in_tray(deck, tile.tab)) continue;
    const std::optional<DeckPlace> place = deck_place_of(deck, tile.tab);
    if (!place || !std::holds_alternative<ColumnPlace>(*place)) continue;
    if (tile.rect.contains(x, y)) return tile.tab;
  }
  return std::nullopt;
}

std::string tab_number_label(bool minimized, std::optional<std::size_t> number) {
  if (minimized) return "▴";
  if (!number) return "·";
  // Numbers count from zero: 0 shows the chord for ⌘1, 8 the one for ⌘9, and 9 falls through to
  // plain "10".
  if (*number <= 8) return chord_label(fmt::format("⌘{}", *number + 1));
  return fmt::format("{}", *number + 1);
}

}  // namespace tolvane::deck
