// The frame's tab upkeep: tabs whose shell ended are closed, held closed
// tabs are kept running until their wait is over, the command bar gets a
// fresh shell when its own ends, and the window never stays open without a
// tab (it opens a fresh shell, or closes when the user asked to quit).
#pragma once

#include "app/app.hpp"

namespace tolvane::app {

// Closes every tab whose shell has ended, the last one first.
void close_exited_tabs(App& app);

// Keeps the held closed tabs running, ends the ones that are done, and
// asks for a frame at the next one's deadline.
void closed_tabs_upkeep(App& app, Frame& frame);

// Asks for a frame when a restored tab's last command is due to be typed,
// since a shell that went quiet wakes no frame by itself.
void replay_upkeep(App& app, Frame& frame);

// A command bar whose shell ended gets a new one titled "command bar"; when
// that cannot start, the bar goes without a shell.
void respawn_command_bar(App& app);

// What the empty-deck policy decided.
enum class EmptyDeck { Continue, EndFrame };

// With no tab left: closes the window when the user asked to quit, else
// opens a fresh shell, and closes the window when even that fails (so a
// broken shell is not retried every frame). EndFrame: nothing after this
// step runs in this frame.
EmptyDeck empty_deck_policy(App& app, Frame& frame);

// True while a dialog, a rename field, the stream's filter field or another
// overlay holds the keyboard instead of a terminal.
bool overlay_active(const App& app);

}  // namespace tolvane::app
