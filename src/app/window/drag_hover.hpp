// Whether files are being dragged over the window. The toolkit reports
// only the drop itself; on X11 the drag's enter, leave and drop messages
// (XDND) arrive as window-system events, which this reads.
#pragma once

#include <SDL.h>

#include <optional>

namespace tolvane::app {

// Asks the toolkit to hand on the window system's own events.
void enable_drag_hover_events();

// For a window-system event: true when a drag entered the window, false
// when it left or dropped; none for anything else.
std::optional<bool> drag_hover_change(const SDL_Event& event);

}  // namespace tolvane::app
