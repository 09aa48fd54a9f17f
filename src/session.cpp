// session.json: reader, writer, window sanitizing, load and save.
#include "session.hpp"

namespace tolvane {

// Gives the session functions fixed answers, an error text, an empty value or false, except that
// sanitized_for_saving returns its argument and window_snapshot copies a geometry's fields.
std::expected<SessionState, std::string> read_session_state(std::string_view) {
  return std::unexpected(std::string("not implemented"));
}
void write_session_state(const SessionState&, std::string&) {}
SessionState sanitized_for_saving(SessionState state) { return state; }
std::optional<WindowGeometry> sanitize_window(const WindowSnapshot&) { return std::nullopt; }
// The values are matched by position, not by name, so their order must follow WindowSnapshot's
// own.
WindowSnapshot window_snapshot(const WindowGeometry& g) {
  return WindowSnapshot{g.size, g.pos, g.maximized, g.fullscreen, g.pixels_per_point};
}
std::optional<std::filesystem::path> session_path() { return std::nullopt; }
std::optional<WindowGeometry> load_saved_window() { return std::nullopt; }
std::string session_timestamp_now() { return {}; }
std::optional<SessionState> load_session_state() { return std::nullopt; }
bool save_session_state(const SessionState&) { return false; }

}  // namespace tolvane
