// The deck's per-frame settling before drawing.
#include "deck_frame.hpp"

#include "log.hpp"

#include <algorithm>

namespace tolvane::deck {

namespace {

// Settles the deck in a fixed order, since each step reads what the one before it left behind. The
// deck is built or synced first, then a zoom on a closed tab is dropped, then the active tab is
// restored from the tray. Only after that are the zoom, the tray strip and the tiles decided. The
// caller's deck and zoom are changed in place.
const log::Target& logger() {
  static const log::Target target("tolvane::app::deck");
  return target;
}

}  // namespace

DeckFramePlan deck_frame_plan(Deck& deck, std::optional<TabId>& zoomed, std::span<const TabId> tab_ids,
                              std::size_t active, DeckPreset preset, const Rect& area) {
  DeckFramePlan plan;
  plan.area = area;

  // The tray is checked too, so a deck whose tiles are all minimized is synced and not dealt
  // afresh.
  if (deck_placed_count(deck) == 0 && deck.minimized.empty()) {
    deck = deck_from_preset(preset, tab_ids);
    logger().info("deck :: built {} layout — {} tile(s) in {} row(s)", preset_name(preset), deck_placed_count(deck),
                  deck.rows.size());
  } else {
    deck_sync(deck, tab_ids);
  }

  if (zoomed && std::find(tab_ids.begin(), tab_ids.end(), *zoomed) == tab_ids.end()) {
    logger().info("deck :: zoomed tab {} is gone — back to the grid", *zoomed);
    zoomed.reset();
  }

  // The active tile never stays in the tray.
  if (active < tab_ids.size()) {
    const TabId hot = tab_ids[active];
    if (!deck_is_placed(deck, hot) && deck_in_tray(deck, hot)) plan.save = deck_restore(deck, hot);
  }

  // Runs after the restore above, so a zoomed tab that is also the active one can leave the tray
  // and keep its zoom.
  if (zoomed && deck_in_tray(deck, *zoomed) && !deck_is_placed(deck, *zoomed)) zoomed.reset();
  plan.zoomed = zoomed.has_value();

  plan.body = area;
  plan.tray_shown = !plan.zoomed && !deck.minimized.empty();
  if (plan.tray_shown) plan.body.bottom = area.bottom - tray_strip_height;

  if (plan.zoomed) {
    plan.tiles.push_back({*zoomed, plan.body});
  } else {
    plan.tiles = deck_layout(deck, plan.body);
  }
  return plan;
}

}  // namespace tolvane::deck
