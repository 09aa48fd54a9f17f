// The window half of start-up: the start-up theme, the window options and
// the runner with the application creator.
#pragma once

#include <optional>
#include <string>

namespace tolvane::app {

// Installs the start-up theme (the --theme value first), builds and
// completes the window options and runs the window until it closes.
// Returns the exit status: 0 after a normal close; 1 after writing
// "Error: " and the runner's reason to standard error.
int start_window(const std::optional<std::string>& theme_flag);

}  // namespace tolvane::app
