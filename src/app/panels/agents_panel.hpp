// The agents panel in the frame: the coding agents of this computer as the
// session watcher follows them, shown on the window's left edge while the
// `agents_panel` setting is on, each row with its state and latest steps,
// one click away from the tile it runs in.
#pragma once

#include "app/app.hpp"

#include <optional>

namespace tolvane::app {

// Starts the session watcher beside the window; a watcher that cannot start
// is logged and the program runs on without local sessions.
void start_agent_watchers(App& app);

// The tab whose shell runs the session (its own process or one of its
// ancestors); none when no open tab does.
std::optional<std::uint64_t> tab_for_session(const App& app, const agents::SessionRow& row);

// Keeps the panel's copy fresh, and draws the panel when it is on, taking
// its width from the left of the window's work area.
void agents_panel_step(App& app, Frame& frame);

}  // namespace tolvane::app
