// A tile's body: what each kind of tab draws inside its tile. Tiles that
// are not drawn in a frame are ticked instead (tab_tick).
#pragma once

#include "app/frame.hpp"
#include "app/terminal/terminal_view.hpp"
#include "shell/tab.hpp"

namespace tolvane::app {

// Draws the tab's body in `area` with the keyboard focus flag; shells get
// the terminal view. Kinds whose views are not built yet draw nothing and
// are ticked so they stay current. UI thread only.
TerminalViewResponse tab_body_ui(Tab& tab, Frame& frame, const Rect& area, bool focused);

}  // namespace tolvane::app
