// Keeping the session on disk while the window runs: the save when the
// saved state changed (at most every 2 seconds), the agent-session refresh
// every 20 seconds, the scrollback spill every 30 seconds, and the writes
// at exit; plus bringing the saved session back at start.
#pragma once

#include "app/app.hpp"
#include "app/frame.hpp"
#include "session/session_save.hpp"

namespace tolvane::app {

// The application state the session file is made from.
SessionSource session_source(const App& app);

// Writes session.json now, whatever the spacing; afterwards the fingerprint
// of the state is the saved one and the next save waits 2 seconds.
void save_session(App& app, Clock::time_point now);

// The frame's last step: the window record, the agent sessions when due,
// the save when the state changed and the spacing allows, the spill when
// due, and a frame at least once a minute so all of it runs while idle.
void session_upkeep(App& app, Frame& frame);

// The window closes: agent sessions refreshed, the session saved and every
// terminal's scrollback spilled, changed or not.
void persist_at_exit(App& app, Clock::time_point now);

// The constructor's restore: the saved tabs, the focused tab and the deck;
// one fresh shell when nothing came back.
void restore_saved_session(App& app);

}  // namespace tolvane::app
