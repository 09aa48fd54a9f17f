// Adding shell tabs to the application's tab list and renaming tabs: every
// new tab takes the next id, is appended at the end and comes to the front.
#pragma once

#include "app/app.hpp"
#include "app/window/waker.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::app {

// The repaint request a tab's threads make: one handle on the window.
Waker waker_for(const RepaintHandle& repaint);

// Spawns a shell in `cwd` (when it is a folder) that gets `command` typed
// on its prompt line once it is up; appends it and makes it active, or
// logs "failed to spawn tab: {}" and changes nothing.
void open_shell_tab(App& app, const RepaintHandle& repaint, std::optional<std::string> cwd,
                    std::optional<std::string> command);

// A shell in the active tab's folder.
void new_tab(App& app, const RepaintHandle& repaint);

// Opens the rename field on a tab with its current title.
void begin_tab_rename(App& app, std::uint64_t tab_id);

// Applies and clears the rename field: blank text clears the user title.
void apply_tab_rename(App& app);

}  // namespace tolvane::app
