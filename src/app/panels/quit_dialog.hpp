// The quit dialog raised by the window's close request: how many tabs were
// active lately, and the choice to quit, to close only the idle tabs, or to
// cancel. Escape cancels it; its Escape never reaches a terminal.
#pragma once

#include "app/app.hpp"

#include <string>

namespace tolvane::app {

enum class QuitChoice { None, Quit, CloseIdle, Cancel };

// The dialog's width on a screen `screen_width` points wide.
float quit_dialog_width(float screen_width);

// "{} tab{} active in the last {} min." for the tabs with output within
// the idle limit.
std::string quit_dialog_activity_line(const App& app, Instant now);

// Carries a choice out: quit closes the window with the quit intent set,
// "close idle only" closes every tab quiet for longer than the idle limit,
// and every choice closes the dialog.
void apply_quit_choice(App& app, QuitChoice choice, Frame& frame, Instant now);

// Takes this frame's Escape presses out of the input; true when there was one.
bool take_escape(FrameInput& input);

// The frame's step: Escape closes the open dialog (both flags cleared and
// nothing drawn), otherwise the dialog is drawn over a dimmed screen and
// its answer carried out.
void quit_dialog_step(App& app, Frame& frame);

}  // namespace tolvane::app
