// Switching the companion on and off while the program runs, and its
// ambient behaviour; each switch writes its choice into `[daemon]` of
// config.toml, so the next start follows it.
#pragma once

#include "app/app.hpp"

namespace tolvane::app {

// Starts the companion from the settings and keeps its handle in the
// record; the shells' observation channel when it runs, none when it is
// switched off in the settings.
ObserverHandle daemon_worker(App& app);

// Turns the companion on: saves `enabled = true` when it was false, starts
// it and hands every shell tab its handle. True when it runs afterwards; a
// failed start logs "assistant :: boot failed — check [daemon] provider
// config" and leaves the saved true in place.
bool daemon_turn_on(App& app);

// Turns it off: saves `enabled = false` when it was true, closes its tab,
// takes the handle from every shell and forgets the watched folders.
void daemon_turn_off(App& app);

// Saves `ambient_enabled`; an unchanged value writes and logs nothing.
void set_ambient_enabled(bool value);

}  // namespace tolvane::app
