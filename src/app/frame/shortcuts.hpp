// The keyboard shortcut table: every chord the program answers, as data in
// the order they are tested, and its dispatch over one frame's input. Each
// chord takes its key events out of the input, so a matched chord never
// also reaches a terminal or a text field.
#pragma once

#include "app/app.hpp"
#include "input/input.hpp"

#include <span>
#include <string_view>

namespace tolvane::app {

enum class ShortcutAction {
  Swallow,            // consumed and ignored
  ToggleCommandBar,   // shows or hides the command bar
  ToggleColumn,       // the active tile takes a whole column, or goes back
  UnminimizeLast,     // the last minimized tile comes back
  Minimize,           // the active tile goes into the tray
  ReopenClosed,       // the newest closed tab comes back
  NewTab,
  CloseTab,           // the active tab
  FocusNext,          // next tile in reading order
  FocusPrevious,
  FocusCommandBar,    // shows the command bar and gives it the keyboard
  TextBigger,
  TextSmaller,
  TextReset,
  TogglePixelMode,
  ToggleActivity,     // shows or hides the dock's activity stream
  ToggleMeters,       // shows or hides the dock's meters
  ToggleAgentsPanel,  // shows or hides the agents panel on the left edge
  OpenAgentPicker,    // the agent platform's agents, to open one in a tab
  ToggleZoom,
  NextPreset,
  RedealPreset,
  OpenSettings,       // the settings window
  OpenVeskStore,
  OpenSwitcher,       // the tab switcher
  OpenPalette,        // the command palette
  TalkToCompanion,    // the companion's tab with the caret in its input
  CompanionTab,       // the companion's tab
};

// One chord: the glyph modifiers it is written with (⌘ always implied; the
// alt and shift flags stand for ⌥ and ⇧), its key and what it does.
struct Shortcut {
  Modifiers glyphs;
  Key key;
  ShortcutAction action;
  std::string_view label;  // as written in the program's texts
};

// The chords other than the arrow and digit families, in the order tested:
// the arrows come after the first part, the digits after them, then the
// rest (see `shortcut_table_tail`).
std::span<const Shortcut> shortcut_table_head();
std::span<const Shortcut> shortcut_table_tail();

// Runs the whole table once over the frame's input. `now` is the frame's
// monotonic time, used to tell a double tap of a steering arrow.
void run_shortcut_table(App& app, FrameInput& input, Instant now);

// The text size after a step (+1 / −1), kept within 8 … 40.
float stepped_font_size(float size, int step);

// Gives every terminal the new text size; their cells are measured again.
void set_terminal_font_size(App& app, float size);

}  // namespace tolvane::app
