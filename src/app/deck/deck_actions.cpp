// Deck commands over the application record.
#include "app/deck/deck_actions.hpp"

#include "app/deck/close_tabs.hpp"
#include "base/log.hpp"
#include "deck/deck_commands.hpp"

#include <algorithm>
#include <vector>

namespace tolvane::app {
namespace {

// Commands that keep four things in agreement: the tab list, the deck layout, the active index and
// the zoom. Most resolve a tab id, let the deck library change the layout, then ask for a session
// save. Focus changes by id go through deck_find_tab, which can also bring a held tab back.
// deck_sync_with_tabs then reconciles the layout with whatever the tab list has become.
const log::Target deck_log{"tolvane::app::deck"};

std::vector<deck::TabId> tab_ids(const App& app) {
  std::vector<deck::TabId> ids;
  ids.reserve(app.tabs.size());
  for (const Tab& tab : app.tabs) ids.push_back(tab.id);
  return ids;
}

}  // namespace

// The index holds only until a tab is inserted or erased; keep the id across such changes.
std::optional<std::size_t> tab_index_of(const App& app, std::uint64_t id) {
  for (std::size_t i = 0; i < app.tabs.size(); ++i)
    if (app.tabs[i].id == id) return i;
  return std::nullopt;
}

std::optional<std::uint64_t> active_tab_id(const App& app) {
  if (app.active >= app.tabs.size()) return std::nullopt;
  return app.tabs[app.active].id;
}

bool deck_find_tab(App& app, std::uint64_t id) {
  auto index = tab_index_of(app, id);
  // reopen_closed_tab sets the active index, zoom and keyboard focus itself, so nothing below is
  // needed on this path.
  if (!index) return reopen_closed_tab(app, id);
  deck::Deck& layout = app.deck.layout;
  // A tab with no tile in either place is still made active; its tile comes with
  // deck_sync_with_tabs.
  if (!deck::deck_is_placed(layout, id) && deck::deck_in_tray(layout, id)) {
    if (deck::deck_restore(layout, id)) save_session_soon(app);
  }
  // The index found above is still right, since restoring from the tray touches the layout and not
  // the tab list.
  app.active = *index;
  app.command_bar_focused = false;
  if (app.zoomed) app.zoomed = id;
  return true;
}

void toggle_zoom(App& app) {
  auto id = active_tab_id(app);
  if (!id) return;
  app.zoomed = deck::toggle_zoom(*id, app.zoomed);
  app.deck.drag = {};
  app.command_bar_focused = false;
}

void apply_deck_preset(App& app, deck::DeckPreset preset) {
  // Kept in the deck state too, because deck_sync_with_tabs deals an empty deck from it.
  app.deck.preset = preset;
  std::vector<deck::TabId> ids = tab_ids(app);
  app.deck.layout = deck::deck_from_preset(preset, ids);
  app.settings.deck_preset = std::string(deck::preset_name(preset));
  // A settings file that cannot be written keeps the preset for this run.
  if (auto saved = save_app_settings(app.settings); !saved)
    deck_log.warn("deck :: could not save the {} layout as the preset: {}", deck::preset_name(preset),
                saved.error().message);
  save_session_soon(app);
}

bool minimize_tab(App& app, std::uint64_t id) {
  std::vector<deck::TabId> ids = tab_ids(app);
  // `app.active` is an index into `ids`, so both must come from the same state of the tab list.
  deck::MinimizeOutcome outcome = deck::minimize_tab(app.deck.layout, app.zoomed, ids, app.active, id);
  if (!outcome.done) return false;
  if (outcome.focus) deck_find_tab(app, *outcome.focus);
  save_session_soon(app);
  return true;
}

void unminimize_last(App& app) {
  auto back = deck::deck_restore_last(app.deck.layout);
  if (!back) return;
  save_session_soon(app);
  // The tile is already back in the layout; this call makes its tab active and moves the zoom
  // along.
  deck_find_tab(app, *back);
}

void toggle_column(App& app, std::uint64_t id) {
  if (deck::toggle_tile_column(app.deck.layout, app.zoomed, id)) save_session_soon(app);
}

void focus_step(App& app, int step) {
  std::vector<deck::TabId> order = deck::deck_all_ids(app.deck.layout);
  if (order.empty()) return;
  // When there is no active tab or it is not in the order, stepping counts from the first tile.
  std::size_t at = 0;
  if (auto id = active_tab_id(app)) {
    auto it = std::find(order.begin(), order.end(), *id);
    if (it != order.end()) at = static_cast<std::size_t>(it - order.begin());
  }
  const auto n = static_cast<long>(order.size());
  // The remainder of a negative number is negative in C++, hence the second round: with 3 tiles,
  // step -1 from 0 gives -1, then 2, the last tile.
  long next = ((static_cast<long>(at) + step) % n + n) % n;
  deck_find_tab(app, order[static_cast<std::size_t>(next)]);
}

void deck_sync_with_tabs(App& app) {
  std::vector<deck::TabId> ids = tab_ids(app);
  deck::Deck& layout = app.deck.layout;
  // Rows without cells count as empty, but a single tile in the tray is enough to keep the layout
  // from being dealt again.
  const bool empty = layout.columns.empty() && layout.minimized.empty() &&
                     std::all_of(layout.rows.begin(), layout.rows.end(),
                                 [](const deck::DeckRow& row) { return row.cells.empty(); });
  if (empty) {
    layout = deck::deck_from_preset(app.deck.preset, ids);
    if (!ids.empty())
      deck_log.info("deck :: built {} layout — {} tile(s) in {} row(s)", deck::preset_name(app.deck.preset),
                    deck::deck_placed_count(layout), layout.rows.size());
  } else {
    deck::deck_sync(layout, ids);
  }
  // A held tab counts as gone here, since close_tab has taken it out of the tab list.
  if (app.zoomed && !tab_index_of(app, *app.zoomed)) {
    deck_log.info("deck :: zoomed tab {} is gone — back to the grid", *app.zoomed);
    app.zoomed.reset();
  }
}

}  // namespace tolvane::app
