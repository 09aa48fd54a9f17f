// The frame's steps that belong to the deck, in the order the frame runs
// them: the close request, the tab upkeep with the empty-deck policy, and
// the panels (tab strip, command bar, the deck itself).
#pragma once

#include "app/app.hpp"
#include "app/frame/frame_tabs.hpp"

namespace tolvane::app {

// The window's close request: let through once the user chose to quit,
// otherwise it raises the quit dialog and the window stays.
void answer_close_request(App& app, Frame& frame);

// Exited shells, held closed tabs, the command bar's shell and the
// empty-deck policy. EndFrame: the rest of the frame is skipped.
EmptyDeck frame_tab_upkeep(App& app, Frame& frame);

// The tab strip, the command bar and the deck. `overlay` tells that a
// dialog held the keyboard at some point of this frame, so no key of it
// reaches a terminal.
void frame_panels(App& app, Frame& frame, bool overlay, float right_reserved = 0.0f);

}  // namespace tolvane::app
