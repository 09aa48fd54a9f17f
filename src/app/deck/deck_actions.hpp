// The deck commands that change the application record beside the layout:
// bringing a tab forward, the zoom, presets, minimizing and putting back,
// focus steps and moves, and keeping the layout in step with the tab list.
#pragma once

#include "app/app.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tolvane::app {

// The position of the open tab with the id.
std::optional<std::size_t> tab_index_of(const App& app, std::uint64_t id);

// Makes the tab active (out of the tray if it was there; the zoom follows);
// a tab that is not open is reopened when it is held. False when neither.
bool deck_find_tab(App& app, std::uint64_t id);

// The zoom on or off for the active tab; drops any drag and gives the
// keyboard back to the tiles. Nothing without an active tab.
void toggle_zoom(App& app);

// Deals the whole deck again with a preset (every tab in the rows, tray
// and columns emptied), remembers it in the settings and saves.
void apply_deck_preset(App& app, deck::DeckPreset preset);

// The tile goes into the tray; the focus moves to its neighbour when it
// was the active one. False when it did not move (the deck's last tile).
bool minimize_tab(App& app, std::uint64_t id);

// The most recently minimized tile comes back and to the front.
void unminimize_last(App& app);

// A row tile takes a whole column, or a column tile goes back to the rows.
void toggle_column(App& app, std::uint64_t id);

// Focus moves by `step` tiles in reading order, wrapping around.
void focus_step(App& app, int step);

// Brings the layout in step with the tab list: a deck with no tile at all
// is dealt afresh with the preset, otherwise closed tabs leave and new tabs
// join. A zoom on a tab that is gone is dropped.
void deck_sync_with_tabs(App& app);

// The id of the active tab, when the index is valid.
std::optional<std::uint64_t> active_tab_id(const App& app);

}  // namespace tolvane::app
