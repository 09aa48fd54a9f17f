// The companion's tab: starting the companion from the window, opening its
// tile, and drawing the conversation with its face, status and input row.
#pragma once

#include "app/app.hpp"
#include "app/frame.hpp"
#include "shell/tab.hpp"

namespace tolvane::app {

// Draws the companion's tile in `area` for one frame.
void daemon_tab_ui(DaemonState& view, Frame& frame, std::uint64_t tab_id, const Rect& area);

// The companion's tab, made around the running companion.
Tab daemon_tab_new(std::uint64_t id, std::shared_ptr<daemon::DaemonHandle> handle, float font_size);

// Carries out what the companion's buttons queued for the window: tabs to
// open over a file or a text, and commands typed into the active shell
// without Enter. Runs once a frame.
void companion_requests_step(App& app);

// Tells the running companion whether the user is on its tile: the first
// companion tab is the one in front and no other tile is zoomed over the
// deck. Runs once a frame.
void companion_focus_step(App& app);

}  // namespace tolvane::app
