// Reading theme file texts into ThemeFile records and colour texts into
// colours.
#include "theme_file.hpp"

namespace tolvane {

std::expected<ThemeFile, std::string> read_theme_file(std::string_view) {
  return std::unexpected(std::string("not implemented"));
}

std::expected<Color, std::string> parse_theme_color(std::string_view) {
  return std::unexpected(std::string("not implemented"));
}

}  // namespace tolvane
