// Opening a web address in the desktop's browser without blocking.
#pragma once

#include <string_view>

namespace tolvane::hub {

// Hands an http:// or https:// address to "xdg-open" on a short detached
// thread and returns at once. Anything else is refused and logged, so a
// text from the network can never become an option or a local file for the
// opener. Failures are only logged.
void open_in_browser(std::string_view address);

// The check behind open_in_browser: true for addresses it will hand over.
bool is_openable_web_address(std::string_view address);

}  // namespace tolvane::hub
