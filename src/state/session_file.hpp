// The file session.json itself: where it lives, the start-up load, the
// exit-time save and the saved window geometry read before the window opens.
#pragma once

#include "state/session.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tolvane {

// "session.json" in the configuration folder, creating the folder first;
// none (after the warning "session: failed to create {}: {}") when that
// fails or there is no configuration folder.
std::optional<std::filesystem::path> session_path();

// The saved window geometry, sanitized; none on any failure, silently.
// Does not create the configuration folder.
std::optional<WindowGeometry> load_saved_window();

// The local time now as RFC 3339 text with a numeric offset (never "Z"),
// for `saved_at`.
std::string session_timestamp_now();

// Start-up load: none when there is no file (silent) or it cannot be read
// or parsed (a warning, target "tolvane::session"); logs "session: restored
// {} tab(s) from {}" on success.
std::optional<SessionState> load_session_state();

// Exit-time save: sanitizes, writes session.json.tmp (0600, flushed to
// disk) and renames it over session.json. Logs each failure as a warning and
// returns false; the previous file then stays as it was.
bool save_session_state(const SessionState& state);

}  // namespace tolvane
