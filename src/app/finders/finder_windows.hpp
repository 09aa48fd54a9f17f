// The frame's finders: the command palette with its keyboard reference
// (⌘K) and the tab switcher (⌘P). Each is drawn while its flag is set; keys
// are read from the frame's input, and the Enter or Escape that answers
// one is taken out so it never reaches the focused terminal.
#pragma once

#include "app/app.hpp"
#include "app/finders/picker_score.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::app {

// ⌘K: the palette opens on its list with an empty query.
void open_palette(App& app);

// ⌘P and the palette's "Switch tab…": the switcher opens empty.
void open_switcher(App& app);

// The keyboard-only chords of the reference, written with ⌘ ⌥ ⇧ glyphs.
std::span<const std::pair<std::string_view, std::string_view>> keyboard_only_chords();

// The switcher's entries this frame: the open tabs in tab order ("★ " when
// idle, "n: title"), then the closed tabs still running, newest first.
std::vector<SwitcherEntry> switcher_entries(const App& app, Instant now);

// The closed tab with the id, ended at once (its shell with it); logs
// "closed :: ended tab {} early". False when no live one has the id.
bool end_closed_tab_early(App& app, std::uint64_t id, Instant now);

// The palette (or its reference) and then the switcher, while open.
void finders_step(App& app, Frame& frame);

}  // namespace tolvane::app
