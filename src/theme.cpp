// The current theme store, theme lookup by name and switching.
#include "theme.hpp"

namespace tolvane {

// Answers the theme calls with fixed results: lookups give empty lists or views, calls that can
// fail return an error text, and setup and reset do nothing.
std::span<const BuiltinTheme> builtin_themes() { return {}; }
std::string_view builtin_theme_text(std::string_view) { return {}; }
std::expected<Theme, std::string> theme_from_toml(std::string_view) {
  return std::unexpected(std::string("not implemented"));
}
std::expected<Theme, std::string> load_theme(std::string_view) {
  return std::unexpected(std::string("not implemented"));
}
std::vector<std::string> available_theme_names() { return {}; }
ThemeHandle current_theme() {
  // Built on the first call and shared by later ones, so callers get a non-null handle to the same
  // default Theme.
  static const ThemeHandle placeholder = std::make_shared<const Theme>();
  return placeholder;
}
std::expected<void, std::string> switch_theme(std::string_view, const ThemeVisualsHook&) {
  return std::unexpected(std::string("not implemented"));
}
void init_theme(std::string_view) {}
void reset_current_theme_for_tests() {}

}  // namespace tolvane
