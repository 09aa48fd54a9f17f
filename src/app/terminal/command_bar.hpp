// The command bar: a small shell in a strip along the bottom of the window,
// apart from the deck, eight terminal rows high. It takes the keyboard only
// while it is focused and no overlay holds the keyboard.
#pragma once

#include "app/app.hpp"

namespace tolvane::app {

// The strip's height for a terminal text size: eight rows and 36 points.
float command_bar_height(float row_height);

// Whether the bar reserves its strip this frame: shown, with a shell.
bool command_bar_reserved(const App& app);

// Draws the strip and its shell when reserved; returns the height taken
// from the bottom of the window (0 when nothing is reserved).
float command_bar_panel(App& app, Frame& frame, bool keys_allowed, float right_reserved = 0.0f,
                        float left_reserved = 0.0f);

}  // namespace tolvane::app
