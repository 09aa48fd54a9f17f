// The command palette's 37 entries, in the order it lists them, and the
// dispatcher that carries out one of them. Entries name their command by
// number; the dispatcher goes by that number, never by the entry's row.
#pragma once

#include "app/app.hpp"

#include <array>
#include <cstdint>
#include <vector>
#include <string_view>

namespace tolvane::app {

struct PaletteEntry {
  std::uint8_t command;
  std::string_view label;
  std::string_view shortcut;  // "—" when none; written with ⌘ ⇧ ⌥ ↵
  std::string_view group;
  std::string_view description;
};

inline constexpr std::size_t palette_entry_count = 37;
extern const std::array<PaletteEntry, palette_entry_count> palette_entries;

// Carries out command 0…36 on the application; `frame` is asked to close
// the window by the quit command. A command on the active tab does
// nothing while the active index is outside the tab list; 35 does nothing
// here (the palette shows its keyboard reference).
void run_palette_command(App& app, Frame& frame, std::uint8_t command);

// Moves the keyboard focus `step` tiles on in deck order, wrapping round
// (−1 from the first tile goes to the last).
void focus_adjacent_tile(App& app, int step);

// Puts the idle tiles in the tray (not the active one, not one whose coding
// agent works or waits on the user); saves and logs the count, which it
// answers, when any moved.
std::size_t deck_tidy_idle(App& app, Instant now);

}  // namespace tolvane::app
